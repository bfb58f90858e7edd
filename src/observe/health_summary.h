#pragma once
// `status`: the components' health summed up for the operator — counts by status, the kinds'
// groups in the kind table's status order, and the verdict — and its JSON form.
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "k8s/kinds.h"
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

}  // namespace quillfen::observe
