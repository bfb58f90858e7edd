/*
 * Repeats a health check and reports what changed between passes. Each pass gathers component
 * verdicts, error logs and warning events into one list of issue texts, alerting as it goes, then
 * prints a status, the differences from the previous pass and some advice. MonitoringCheck holds
 * the findings of a single pass, while MonitoringState outlives it and carries alert times and the
 * last issue list. The judging steps have to run before the printing ones, and finish() last,
 * since it moves the issue list away.
 */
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

// The comparison is strict: a key alerted at 12:00:00 is still silent at 12:04:59 and may alert
// again at 12:05:00.
constexpr auto kAlertQuietPeriod = std::chrono::minutes(5);

bool listed(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// A key that never alerted is not recent. A `now` before the stored time gives a negative
// difference, which counts as recent.
bool wasRecentlyAlerted(const MonitoringState& st, const std::string& key, base::TimePoint now) {
  auto it = st.alerted.find(key);
  return it != st.alerted.end() && now - it->second < kAlertQuietPeriod;
}

// Issues match by their whole text. The result keeps the order and the repeats of `current`: {A,
// B, B} against {A} gives {B, B}.
std::vector<std::string> findNewIssues(const std::vector<std::string>& current,
                                       const std::vector<std::string>& previous) {
  std::vector<std::string> out;
  for (const auto& i : current) {
    if (!listed(previous, i)) out.push_back(i);
  }
  return out;
}

// The same difference with the lists swapped: what was there before and is gone now. An issue
// whose text changes, say from 3 error logs to 4, therefore appears once as new and once as
// resolved.
std::vector<std::string> findResolvedIssues(const std::vector<std::string>& current,
                                            const std::vector<std::string>& previous) {
  return findNewIssues(previous, current);
}

namespace {

// One check's findings as they build up: the components by verdict, the issues, and the alerts
// printed (each key at most once in the quiet period).
class MonitoringCheck {
 public:
  MonitoringCheck(const MonitorOptions& o, MonitoringState& st, base::TimePoint start,
                  base::Reporter& reporter)
      : o_(o), st_(st), start_(start), out_(reporter) {}

  // Every verdict is counted, Pending and Unknown too, but just Unhealthy and Warning become
  // issues. The issue is stored first because the alert prints the stored text.
  void judgeComponents(const std::vector<ComponentHealth>& comps) {
    for (const auto& c : comps) {
      ++counts_[c.status];
      if (c.status == HealthStatus::Unhealthy) {
        issues_.push_back(c.kind + "/" + c.name + " is unhealthy: " + c.message);
        alert(c.name, "🚨 ALERT: ", issues_.back());
      } else if (c.status == HealthStatus::Warning) {
        issues_.push_back(c.kind + "/" + c.name + " has warnings: " + c.message);
        alert(c.name, "⚠️  WARNING: ", issues_.back());
      }
    }
  }

  // A failed read is printed and the check goes on without log issues. Error lines bypass alert(),
  // so the quiet period does not hold them back.
  void checkErrorLogs(const base::Result<LogLines>& logs) {
    if (!logs) {
      out_.line(fmt::format("⚠️  Failed to get logs: {}", logs.error().text()));
      return;
    }
    int errors = 0;
    for (const auto& e : *logs) {
      // The collector's filter takes its level from the options, WARN by default, so the level is
      // tested again here.
      if (e.level != "ERROR") continue;
      ++errors;
      if (o_.alerts) {
        out_.line(fmt::format("🔥 ERROR LOG [{}/{}]: {}", e.pod, e.container, e.message));
      }
    }
    // All error lines together make one issue that carries their count, however many were printed
    // above.
    if (errors >= 1) {
      issues_.push_back("Found " + std::to_string(errors) + " error logs in the last " +
                        base::formatDuration(o_.interval));
    }
  }

  // Each warning event is an issue of its own, but alerts are keyed by reason: ten events with one
  // reason add ten issues and print at most one alert.
  void checkCriticalEvents(const base::Result<std::vector<Event>>& events) {
    if (!events) {
      out_.line(fmt::format("⚠️  Failed to get events: {}", events.error().text()));
      return;
    }
    for (const auto& e : *events) {
      if (e.type != k8s::EventType::Warning) continue;
      issues_.push_back("Critical event: " + e.reason + " - " + e.message);
      alert(e.reason, "🚨 CRITICAL EVENT: ", issues_.back());
    }
  }

  void printStatus(size_t components) {
    if (o_.quiet && issues_.empty()) return;
    out_.progress("   Status: ");
    // Compared with the total rather than judged by the absence of failures, so a Pending or
    // Unknown component also prevents the all-healthy text.
    if (counts_[HealthStatus::Healthy] == static_cast<int>(components)) {
      out_.progress(fmt::format("✅ All {} components healthy", components));
    } else {
      if (counts_[HealthStatus::Unhealthy] > 0)
        out_.progress(fmt::format("❌ {} unhealthy", counts_[HealthStatus::Unhealthy]));
      if (counts_[HealthStatus::Warning] > 0)
        out_.progress(fmt::format(" ⚠️ {} warnings", counts_[HealthStatus::Warning]));
      if (counts_[HealthStatus::Healthy] > 0)
        out_.progress(fmt::format(" ✅ {} healthy", counts_[HealthStatus::Healthy]));
    }
    out_.line();
  }

  // On the first check the previous list is empty, so every issue shows as new.
  void printIssueChanges() {
    auto added = findNewIssues(issues_, st_.previousIssues);
    if (!added.empty()) {
      out_.line("🔄 NEW ISSUES DETECTED:");
      for (const auto& i : added) out_.line(fmt::format("   • {}", i));
    }
    auto resolved = findResolvedIssues(issues_, st_.previousIssues);
    if (!resolved.empty()) {
      out_.line("✅ ISSUES RESOLVED:");
      for (const auto& i : resolved) out_.line(fmt::format("   • {}", i));
    }
  }

  // The advice follows the verdict counts. When just logs or events raised issues, both counts are
  // zero and the upgrade hint stands alone.
  void printRecommendations() {
    if (issues_.empty() || !o_.alerts) return;
    out_.line();
    out_.line("💡 RECOMMENDATIONS:");
    if (counts_[HealthStatus::Unhealthy] > 0) {
      out_.line("   • Run 'quillfen status --verbose' for detailed component status");
      out_.line("   • Run 'quillfen logs --errors --since 5m' to see recent errors");
    }
    if (counts_[HealthStatus::Warning] > 0) {
      out_.line("   • Run 'quillfen events --critical --since 10m' to see critical events");
    }
    out_.line("   • Consider running 'quillfen deploy upgrade' if issues persist");
  }

  // The issues become the previous ones of the next check.
  void finish() { st_.previousIssues = std::move(issues_); }

 private:
  // The key decides, not the text. A second alert with the same key in one check finds the time
  // just stored, a difference of zero, and is not printed, though its issue stays in the list.
  void alert(const std::string& key, const char* prefix, const std::string& text) {
    if (!o_.alerts || wasRecentlyAlerted(st_, key, start_)) return;
    out_.line(prefix + text);
    st_.alerted[key] = start_;
  }

  // Options and state are borrowed from the caller and must outlive the check.
  const MonitorOptions& o_;
  MonitoringState& st_;
  base::TimePoint start_;
  base::Reporter& out_;
  std::map<HealthStatus, int> counts_;
  std::vector<std::string> issues_;
};

}  // namespace

// Only a failed component read makes the check fail, and it returns before the state is touched,
// so the next check compares with the last completed one.
base::Result<void> performMonitoringCheck(const base::Context& ctx, const k8s::Client& client,
                                          const std::string& ns, const MonitorOptions& o,
                                          MonitoringState& st, base::TimePoint start,
                                          base::Reporter& reporter) {
  if (!o.quiet) reporter.line(fmt::format("[{}] Checking Quillfen health...", clockText(start)));
  auto comps = Monitor(client).getQuillfenHealth(ctx, ns);
  if (!comps) return base::fail(comps.error(), "health check failed");

  MonitoringCheck check(o, st, start, reporter);
  check.judgeComponents(*comps);
  if (!o.healthOnly) {
    LogCollector collector(client, reporter);
    // The window is one interval long: with 30 seconds, a check started at 12:00:30 asks for logs
    // since 12:00:00.
    LogFilter f{.level = o.logLevel, .since = start - o.interval, .maxLines = 50};
    // Shows the component alerts before the log and event reads, which may take a while.
    reporter.flush();
    check.checkErrorLogs(collector.getQuillfenLogs(ctx, ns, f));
    check.checkCriticalEvents(collector.getCriticalEvents(ctx, ns, o.interval));
  }
  check.printStatus(comps->size());
  check.printIssueChanges();
  check.printRecommendations();
  check.finish();
  if (!o.quiet) reporter.line();
  return {};
}

// The state lives for one run, so quiet periods and known issues start afresh with the next. A
// failed check is printed and the loop carries on; the result is a failure even after an ordinary
// stop, with the context's error as the reason.
base::Result<void> startMonitoring(const base::Context& ctx, const k8s::Client& client,
                                   const std::string& ns, const MonitorOptions& o, Ticker& ticker,
                                   base::Reporter& reporter) {
  MonitoringState st;
  if (auto r = performMonitoringCheck(ctx, client, ns, o, st, base::now(), reporter);
      !r && !ctx.canceled()) {
    reporter.line(fmt::format("❌ Initial monitoring check failed: {}", r.error().text()));
  }
  reporter.flush();
  while (ticker.wait(ctx)) {
    if (auto r = performMonitoringCheck(ctx, client, ns, o, st, base::now(), reporter); !r) {
      if (ctx.canceled()) break;  // interrupted mid-check: nothing went wrong
      reporter.line(fmt::format("❌ Monitoring check failed: {}", r.error().text()));
    }
    reporter.flush();
  }
  reporter.line();
  reporter.line("🛑 Monitoring stopped");
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
