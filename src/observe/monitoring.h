#pragma once
// `quillfen monitor`: repeated health, error-log and event checks with de-duplicated alerts. One
// check is apart from the loop so that alert de-duplication can be driven with chosen times.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "base/text.h"
#include "k8s/client.h"
#include "observe/clock.h"

namespace quillfen::observe {

struct MonitorOptions {
  std::string ns;
  base::Duration interval = std::chrono::seconds(30);
  bool alerts = true;
  bool quiet = false;
  std::string logLevel = "WARN";
  bool healthOnly = false;
};

struct MonitoringState {
  std::vector<std::string> previousIssues;
  // Alert key (component name or event reason) to the check time of its last alert.
  std::map<std::string, base::TimePoint> alerted;
};

bool wasRecentlyAlerted(const MonitoringState& st, const std::string& key, base::TimePoint now);
std::vector<std::string> findNewIssues(const std::vector<std::string>& current,
                                       const std::vector<std::string>& previous);
std::vector<std::string> findResolvedIssues(const std::vector<std::string>& current,
                                            const std::vector<std::string>& previous);

// One check started at `start`.
base::Result<void> performMonitoringCheck(const base::Context& ctx, const k8s::Client& client,
                                          const std::string& ns, const MonitorOptions& o,
                                          MonitoringState& st, base::TimePoint start,
                                          base::Reporter& reporter);

// The first check at once, then one per tick until the context ends (the error says why).
base::Result<void> startMonitoring(const base::Context& ctx, const k8s::Client& client,
                                   const std::string& ns, const MonitorOptions& o, Ticker& ticker,
                                   base::Reporter& reporter);

}  // namespace quillfen::observe
