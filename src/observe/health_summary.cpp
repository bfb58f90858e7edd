/*
 * Builds the health summary from a list of components and derives the counts, the verdict and the
 * JSON document from it. summarizeHealth has to run first, since the other functions read what it
 * filled in.
 */
#include "observe/health_summary.h"

namespace quillfen::observe {

int HealthSummary::count(HealthStatus s) const {
  auto it = counts.find(s);
  return it == counts.end() ? 0 : it->second;
}

HealthVerdict HealthSummary::verdict() const {
  // The worst status present decides: one unhealthy component outweighs any number of warnings or
  // pending ones.
  if (count(HealthStatus::Unhealthy) > 0) return HealthVerdict::Unhealthy;
  if (count(HealthStatus::Warning) > 0) return HealthVerdict::Warnings;
  if (count(HealthStatus::Pending) > 0) return HealthVerdict::InProgress;
  return HealthVerdict::Healthy;
}

HealthSummary summarizeHealth(std::vector<ComponentHealth> components) {
  HealthSummary s;
  s.components = std::move(components);
  for (const auto& c : s.components) ++s.counts[c.status];
  for (const k8s::KindInfo* kind : k8s::rankedKinds(&k8s::KindInfo::statusRank)) {
    HealthGroup g{kind, {}};
    for (size_t i = 0; i < s.components.size(); ++i) {
      // Stores positions, not pointers, so they stay valid when the summary is moved or copied.
      if (s.components[i].kind == kind->kind) g.members.push_back(i);
    }
    if (!g.members.empty()) s.groups.push_back(std::move(g));
  }
  return s;
}

base::Json toJson(const HealthSummary& s, base::TimePoint at) {
  // Stays null when there are no components, while `summary` below is then an empty object.
  base::Json components = nullptr;
  if (!s.components.empty()) {
    components = base::Json::array();
    for (const auto& c : s.components) components.push_back(toJson(c));
  }
  std::map<std::string, int> byText;
  for (const auto& c : s.components) ++byText[healthText(c.status)];
  base::Json summary = base::Json::object();
  for (const auto& [k, v] : byText) summary[k] = v;
  return {{"timestamp", base::formatRFC3339(at)}, {"components", components}, {"summary", summary}};
}

}  // namespace quillfen::observe
