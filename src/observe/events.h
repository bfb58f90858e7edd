#pragma once
// The events of the deployment's namespace as `quillfen events` reads them: every event of a
// time window, and new ones as they come.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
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

// The events of the window `quillfen events` shows: every one, or with `criticalOnly` the
// critical ones only (as LogCollector::getCriticalEvents tells them).
base::Result<std::vector<Event>> readEvents(const base::Context& ctx, const k8s::Client& client,
                                            base::Reporter& reporter, const std::string& ns,
                                            base::Duration window, bool criticalOnly);

// The events as the report groups them: warnings apart from the rest, each in the server's
// order.
struct EventGroups {
  std::vector<const Event*> warnings, others;
};
EventGroups groupEvents(const std::vector<Event>& events);

// The JSON document of the events read at `at`: timestamp, count, events.
base::Json eventsDocument(const std::vector<Event>& events, base::TimePoint at);

// At every tick, the events seen since the last look (the first look goes back `window`), each
// once. Runs until the context ends and returns its error.
base::Result<void> followEvents(const base::Context& ctx, const k8s::Client& client,
                                const std::string& ns, base::Duration window, Ticker& ticker,
                                const std::function<void(const Event&)>& onEvent,
                                const std::function<void(const base::Error&)>& onError);

}  // namespace quillfen::observe
