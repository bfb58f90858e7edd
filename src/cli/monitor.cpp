// `quillfen monitor`: repeated health, error-log and event checks with de-duplicated alerts.
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/connect.h"
#include "observe/monitoring.h"

namespace quillfen::cli {

namespace {

base::Result<void> runMonitor(Run& run, const observe::MonitorOptions& o) {
  // Zero and negative intervals are refused before connect, so a bad flag is reported without
  // contacting a cluster: 0s fails here, 1s passes.
  if (o.interval <= base::Duration::zero()) {
    return base::fail("invalid --interval " + base::formatDuration(o.interval) +
                      ": the monitoring interval must be greater than zero");
  }
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  base::Reporter& out = run.out();
  out.line("🔍 Starting Quillfen monitoring...");
  out.line(fmt::format("   Namespace: {}", c->ns.c_str()));
  out.line(fmt::format("   Interval: {}", base::formatDuration(o.interval)));
  out.line(fmt::format("   Log Level: {}", o.logLevel.c_str()));
  out.line("   Press Ctrl+C to stop\n");
  auto ticker = run.ticker(o.interval);
  // The loop gets the run's own context with no deadline added, so it can go on until the operator
  // interrupts. endOfWatch then turns the error of an interrupted loop into success, while a
  // failure without an interrupt still comes back as one.
  return endOfWatch(run,
                    observe::startMonitoring(run.ctx(), *c->client, c->ns, o, ticker, run.out()));
}

}  // namespace

std::unique_ptr<Command> monitorCommand() {
  auto cmd = std::make_unique<Command>(
      "monitor", "Comprehensive monitoring dashboard for Quillfen",
      "Comprehensive monitoring dashboard that provides real-time health status,\nerror "
      "detection, and alert notifications for Quillfen deployment.\n\nThis command combines:\n- "
      "Component health monitoring\n- Error log detection\n- Critical event alerting\n- Resource "
      "utilization overview\n- Automatic issue detection and recommendations\n\nThe monitor runs "
      "continuously and provides alerts when issues are detected.");
  // The flags write into this object through raw pointers during parsing, and the action reads it
  // afterwards. The action's copy of the shared_ptr keeps it alive once this function has
  // returned.
  auto o = std::make_shared<observe::MonitorOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to monitor (uses config default if not set)");
  cmd->durationFlag("interval", "", &o->interval, std::chrono::seconds(30), "Monitoring interval");
  cmd->boolFlag("alerts", "", &o->alerts, true, "Enable alerting for critical issues");
  cmd->boolFlag("quiet", "", &o->quiet, false, "Quiet mode - only show alerts and errors");
  cmd->stringFlag("log-level", "", &o->logLevel, "WARN",
                  "Minimum log level to monitor (ERROR, WARN, INFO)");
  cmd->boolFlag("health-only", "", &o->healthOnly, false,
                "Monitor health status only (no logs/events)");
  cmd->action([o](Run& run) { return runMonitor(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
