#include "observe/monitoring.h"
#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "observe/clock.h"
#include "observe/logs.h"
#include "observe/monitor.h"

namespace quillfen::observe {

namespace {

constexpr auto kAlertQuietPeriod = std::chrono::minutes(5);

bool listed(const std::vector<std::string>& v, const std::string& s) {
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
    if (!listed(previous, i)) out.push_back(i);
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
                                          base::Reporter& reporter) {
  if (!o.quiet) reporter.line(fmt::format("[{}] Checking Quillfen health...", clockText(start)));
  auto comps = Monitor(client).getQuillfenHealth(ctx, ns);
  if (!comps) return base::fail(comps.error(), "health check failed");

  std::map<HealthStatus, int> counts;
  std::vector<std::string> issues;
  auto alert = [&](const std::string& key, const char* prefix, const std::string& text) {
    if (!o.alerts || wasRecentlyAlerted(st, key, start)) return;
    reporter.line(prefix + text);
    st.alerted[key] = start;
  };
  for (const auto& c : *comps) {
    ++counts[c.status];
    if (c.status == HealthStatus::Unhealthy) {
      issues.push_back(c.kind + "/" + c.name + " is unhealthy: " + c.message);
      alert(c.name, "🚨 ALERT: ", issues.back());
    } else if (c.status == HealthStatus::Warning) {
      issues.push_back(c.kind + "/" + c.name + " has warnings: " + c.message);
      alert(c.name, "⚠️  WARNING: ", issues.back());
    }
  }

  if (!o.healthOnly) {
    LogCollector collector(client, reporter);
    LogFilter f{.level = o.logLevel, .since = start - o.interval, .maxLines = 50};
    reporter.flush();
    auto logs = collector.getQuillfenLogs(ctx, ns, f);
    if (!logs) {
      reporter.line(fmt::format("⚠️  Failed to get logs: {}", logs.error().text()));
    } else {
      int errors = 0;
      for (const auto& e : *logs) {
        if (e.level != "ERROR") continue;
        ++errors;
        if (o.alerts) {
          reporter.line(fmt::format("🔥 ERROR LOG [{}/{}]: {}", e.pod, e.container, e.message));
        }
      }
      if (errors >= 1) {
        issues.push_back("Found " + std::to_string(errors) + " error logs in the last " +
                         base::formatDuration(o.interval));
      }
    }
    auto events = collector.getCriticalEvents(ctx, ns, o.interval);
    if (!events) {
      reporter.line(fmt::format("⚠️  Failed to get events: {}", events.error().text()));
    } else {
      for (const auto& e : *events) {
        if (e.type != "Warning") continue;
        issues.push_back("Critical event: " + e.reason + " - " + e.message);
        alert(e.reason, "🚨 CRITICAL EVENT: ", issues.back());
      }
    }
  }

  if (!o.quiet || !issues.empty()) {
    reporter.progress("   Status: ");
    if (counts[HealthStatus::Healthy] == static_cast<int>(comps->size())) {
      reporter.progress(fmt::format("✅ All {} components healthy", comps->size()));
    } else {
      if (counts[HealthStatus::Unhealthy] > 0)
        reporter.progress(fmt::format("❌ {} unhealthy", counts[HealthStatus::Unhealthy]));
      if (counts[HealthStatus::Warning] > 0)
        reporter.progress(fmt::format(" ⚠️ {} warnings", counts[HealthStatus::Warning]));
      if (counts[HealthStatus::Healthy] > 0)
        reporter.progress(fmt::format(" ✅ {} healthy", counts[HealthStatus::Healthy]));
    }
    reporter.line();
  }

  auto added = findNewIssues(issues, st.previousIssues);
  if (!added.empty()) {
    reporter.line("🔄 NEW ISSUES DETECTED:");
    for (const auto& i : added) reporter.line(fmt::format("   • {}", i));
  }
  auto resolved = findResolvedIssues(issues, st.previousIssues);
  if (!resolved.empty()) {
    reporter.line("✅ ISSUES RESOLVED:");
    for (const auto& i : resolved) reporter.line(fmt::format("   • {}", i));
  }

  if (!issues.empty() && o.alerts) {
    reporter.line();
    reporter.line("💡 RECOMMENDATIONS:");
    if (counts[HealthStatus::Unhealthy] > 0) {
      reporter.line("   • Run 'quillfen status --verbose' for detailed component status");
      reporter.line("   • Run 'quillfen logs --errors --since 5m' to see recent errors");
    }
    if (counts[HealthStatus::Warning] > 0) {
      reporter.line("   • Run 'quillfen events --critical --since 10m' to see critical events");
    }
    reporter.line("   • Consider running 'quillfen deploy upgrade' if issues persist");
  }
  st.previousIssues = std::move(issues);
  if (!o.quiet) reporter.line();
  return {};
}

base::Result<void> startMonitoring(const base::Context& ctx, const k8s::Client& client,
                                   const std::string& ns, const MonitorOptions& o, Ticker& ticker,
                                   base::Reporter& reporter) {
  MonitoringState st;
  if (auto r = performMonitoringCheck(ctx, client, ns, o, st, base::now(), reporter); !r) {
    reporter.line(fmt::format("❌ Initial monitoring check failed: {}", r.error().text()));
  }
  reporter.flush();
  while (ticker.wait(ctx)) {
    if (auto r = performMonitoringCheck(ctx, client, ns, o, st, base::now(), reporter); !r) {
      reporter.line(fmt::format("❌ Monitoring check failed: {}", r.error().text()));
    }
    reporter.flush();
  }
  reporter.line();
  reporter.line("🛑 Monitoring stopped");
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
