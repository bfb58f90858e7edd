#pragma once
// `status`: the components' health summed up for the operator — counts by status, the kinds'
// groups in the kind table's status order, and the verdict — as text and as JSON.
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "k8s/kinds.h"
#include "observe/clock.h"
#include "observe/monitor.h"

namespace quillfen::observe {

struct HealthGroup {
  const k8s::KindInfo* kind = nullptr;
  std::vector<size_t> members;  // indexes into the summary's components
};

enum class HealthVerdict {
  Unhealthy,   // something needs attention
  Warnings,    // something should be investigated
  InProgress,  // something is still pending
  Healthy,
};

struct HealthSummary {
  std::vector<ComponentHealth> components;  // ordered by kind then name
  std::map<HealthStatus, int> counts;
  std::vector<HealthGroup> groups;  // kinds with components, in status order

  int count(HealthStatus s) const;
  HealthVerdict verdict() const;
};

HealthSummary summarizeHealth(std::vector<ComponentHealth> components);
// timestamp, components (null when there are none) and summary (count by status text).
base::Json toJson(const HealthSummary& s, base::TimePoint at);
// The summary as `status` shows it: counts, then each kind's group (with `verbose`, each
// component's details and pods), then the verdict.
void reportHealth(base::Reporter& out, const HealthSummary& s, bool verbose);

struct HealthView {
  bool json = false;
  bool verbose = false;
};
// Reads the components' health once and shows it.
base::Result<void> showHealth(const base::Context& ctx, const k8s::Client& client,
                              base::Reporter& out, const std::string& ns, HealthView view);
// Shows it, then again at every tick on a cleared screen until the context ends (the
// context's error); a later failed read is shown and the watch goes on.
base::Result<void> watchHealth(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& out, const std::string& ns, HealthView view,
                               Ticker& ticker);

}  // namespace quillfen::observe
