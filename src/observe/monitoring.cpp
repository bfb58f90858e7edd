#include "observe/monitoring.h"

#include <algorithm>
#include <map>

#include "observe/clock.h"
#include "observe/logs.h"
#include "observe/monitor.h"

namespace quillfen::observe {

namespace {

constexpr auto kAlertQuietPeriod = std::chrono::minutes(5);

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

bool wasRecentlyAlerted(const MonitoringState& st, const std::string& key, base::TimePoint now) {
  auto it = st.alerted.find(key);
  return it != st.alerted.end() && now - it->second < kAlertQuietPeriod;
}

std::vector<std::string> findNewIssues(const std::vector<std::string>& current,
                                       const std::vector<std::string>& previous) {
  std::vector<std::string> out;
  for (const auto& i : current) {
    if (!contains(previous, i)) out.push_back(i);
  }
  return out;
}

std::vector<std::string> findResolvedIssues(const std::vector<std::string>& current,
                                            const std::vector<std::string>& previous) {
  return findNewIssues(previous, current);
}

base::Result<void> performMonitoringCheck(const base::Context& ctx, const k8s::Client& client,
                                          const std::string& ns, const MonitorOptions& o,
                                          MonitoringState& st, base::TimePoint start,
                                          std::FILE* out) {
  if (!o.quiet) std::fprintf(out, "[%s] Checking Quillfen health...\n", clockText(start).c_str());
  auto comps = NewMonitor(client).GetQuillfenHealth(ctx, ns);
  if (!comps) return base::fail(comps.error(), "health check failed");

  std::map<std::string, int> counts;
  std::vector<std::string> issues;
  auto alert = [&](const std::string& key, const char* fmt, const std::string& text) {
    if (!o.alerts || wasRecentlyAlerted(st, key, start)) return;
    std::fprintf(out, fmt, text.c_str());
    st.alerted[key] = start;
  };
  for (const auto& c : *comps) {
    ++counts[c.Status];
    if (c.Status == kUnhealthy) {
      issues.push_back(c.Kind + "/" + c.Name + " is unhealthy: " + c.Message);
      alert(c.Name, "🚨 ALERT: %s\n", issues.back());
    } else if (c.Status == kWarning) {
      issues.push_back(c.Kind + "/" + c.Name + " has warnings: " + c.Message);
      alert(c.Name, "⚠️  WARNING: %s\n", issues.back());
    }
  }

  if (!o.healthOnly) {
    auto collector = NewLogCollector(client);
    LogFilter f{.Level = o.logLevel, .Since = start - o.interval, .MaxLines = 50};
    std::fflush(out);
    auto logs = collector.GetQuillfenLogs(ctx, ns, f);
    if (!logs) {
      std::fprintf(out, "⚠️  Failed to get logs: %s\n", logs.error().text().c_str());
    } else {
      int errors = 0;
      for (const auto& e : *logs) {
        if (e.Level != "ERROR") continue;
        ++errors;
        if (o.alerts) {
          std::fprintf(out, "🔥 ERROR LOG [%s/%s]: %s\n", e.Pod.c_str(), e.Container.c_str(),
                       e.Message.c_str());
        }
      }
      if (errors >= 1) {
        issues.push_back("Found " + std::to_string(errors) + " error logs in the last " +
                         base::formatDuration(o.interval));
      }
    }
    auto events = collector.GetCriticalEvents(ctx, ns, o.interval);
    if (!events) {
      std::fprintf(out, "⚠️  Failed to get events: %s\n", events.error().text().c_str());
    } else {
      for (const auto& e : *events) {
        if (e.Type != "Warning") continue;
        issues.push_back("Critical event: " + e.Reason + " - " + e.Message);
        alert(e.Reason, "🚨 CRITICAL EVENT: %s\n", issues.back());
      }
    }
  }

  if (!o.quiet || !issues.empty()) {
    std::fprintf(out, "   Status: ");
    if (counts[kHealthy] == static_cast<int>(comps->size())) {
      std::fprintf(out, "✅ All %zu components healthy", comps->size());
    } else {
      if (counts[kUnhealthy] > 0) std::fprintf(out, "❌ %d unhealthy", counts[kUnhealthy]);
      if (counts[kWarning] > 0) std::fprintf(out, " ⚠️ %d warnings", counts[kWarning]);
      if (counts[kHealthy] > 0) std::fprintf(out, " ✅ %d healthy", counts[kHealthy]);
    }
    std::fprintf(out, "\n");
  }

  auto added = findNewIssues(issues, st.previousIssues);
  if (!added.empty()) {
    std::fprintf(out, "🔄 NEW ISSUES DETECTED:\n");
    for (const auto& i : added) std::fprintf(out, "   • %s\n", i.c_str());
  }
  auto resolved = findResolvedIssues(issues, st.previousIssues);
  if (!resolved.empty()) {
    std::fprintf(out, "✅ ISSUES RESOLVED:\n");
    for (const auto& i : resolved) std::fprintf(out, "   • %s\n", i.c_str());
  }

  if (!issues.empty() && o.alerts) {
    std::fprintf(out, "\n💡 RECOMMENDATIONS:\n");
    if (counts[kUnhealthy] > 0) {
      std::fprintf(out, "   • Run 'quillfen status --verbose' for detailed component status\n");
      std::fprintf(out, "   • Run 'quillfen logs --errors --since 5m' to see recent errors\n");
    }
    if (counts[kWarning] > 0) {
      std::fprintf(out,
                   "   • Run 'quillfen events --critical --since 10m' to see critical events\n");
    }
    std::fprintf(out, "   • Consider running 'quillfen deploy upgrade' if issues persist\n");
  }
  st.previousIssues = std::move(issues);
  if (!o.quiet) std::fprintf(out, "\n");
  return {};
}

base::Result<void> startMonitoring(const base::Context& ctx, const k8s::Client& client,
                                   const std::string& ns, const MonitorOptions& o, Ticker& ticker) {
  MonitoringState st;
  if (auto r = performMonitoringCheck(ctx, client, ns, o, st, now(), stdout); !r) {
    std::printf("❌ Initial monitoring check failed: %s\n", r.error().text().c_str());
  }
  std::fflush(stdout);
  while (ticker.wait(ctx)) {
    if (auto r = performMonitoringCheck(ctx, client, ns, o, st, now(), stdout); !r) {
      std::printf("❌ Monitoring check failed: %s\n", r.error().text().c_str());
    }
    std::fflush(stdout);
  }
  std::printf("\n🛑 Monitoring stopped\n");
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
