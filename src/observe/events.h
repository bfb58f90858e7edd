#pragma once
// The events of the deployment's namespace as `quillfen events` reads them: every event of a
// time window, and new ones as they come.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "k8s/client.h"
#include "observe/clock.h"
#include "observe/monitor.h"

namespace quillfen::observe {

// Every event of the window, warnings and the rest, in the server's order. An event the
// server recorded without a last timestamp (the newer event API fills only eventTime) counts
// at the time it was recorded.
base::Result<std::vector<Event>> getAllEvents(const base::Context& ctx, const k8s::Client& client,
                                              const std::string& ns, base::Duration window);

// At every tick, the events seen since the last look (the first look goes back `window`), each
// once. Runs until the context ends and returns its error.
base::Result<void> followEvents(const base::Context& ctx, const k8s::Client& client,
                                const std::string& ns, base::Duration window, Ticker& ticker,
                                const std::function<void(const Event&)>& onEvent,
                                const std::function<void(const base::Error&)>& onError);

}  // namespace quillfen::observe
