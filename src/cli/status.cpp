// `quillfen status`: component health of the deployment, once or refreshed.
#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/run.h"
#include "observe/clock.h"
#include "observe/health_summary.h"
#include "observe/monitor.h"

namespace quillfen::cli {

namespace {

struct StatusOptions {
  std::string ns;
  bool json = false;
  bool watch = false;
  bool verbose = false;
};

const char* getStatusIcon(observe::HealthStatus s) {
  switch (s) {
    case observe::HealthStatus::Healthy:
      return "✅";
    case observe::HealthStatus::Warning:
      return "⚠️";
    case observe::HealthStatus::Unhealthy:
      return "❌";
    case observe::HealthStatus::Pending:
      return "⏳";
    case observe::HealthStatus::Unknown:
      break;
  }
  return "❓";
}

void showPod(base::Reporter& out, const observe::PodHealth& p) {
  out.line(fmt::format("      {} {} ({}) - Ready: {}, Restarts: {}, Age: {}",
                       getStatusIcon(p.status), p.name, p.phase, p.ready, p.restarts, p.age));
  if (!p.message.empty()) out.line("        " + p.message);
  if (!p.containers.empty()) {
    out.line("        Containers:");
    for (const auto& ct : p.containers) {
      out.line(fmt::format("          {} {} (Ready: {}, Restarts: {})", getStatusIcon(ct.status),
                           ct.name, ct.ready ? "true" : "false", ct.restartCount));
      if (!ct.message.empty()) out.line("            " + ct.message);
    }
  }
  if (!p.events.empty()) {
    out.line("        Recent Events:");
    for (size_t i = 0; i < p.events.size() && i < 3; ++i) {
      const auto& e = p.events[i];
      out.line(fmt::format("          {} [{}] {} ({} ago)",
                           e.type == "Warning" ? "⚠️" : "ℹ️", e.reason, e.message,
                           observe::since(e.lastTime.value_or(base::TimePoint{}))));
    }
  }
}

// A component's line; verbose, its details and pods below it, then a blank line.
void showComponent(base::Reporter& out, const observe::ComponentHealth& c, bool verbose) {
  std::string head = fmt::format("  {} {}", getStatusIcon(c.status), c.name);
  if (!c.message.empty()) head += " - " + c.message;
  bool ended = false;  // the head's line is written
  if (verbose && !c.details.empty()) {
    out.line(head);
    ended = true;
    for (const auto& [dk, dv] : c.details) out.line("    " + dk + ": " + dv);
  }
  if (verbose && !c.pods.empty()) {
    out.line(ended ? "" : head);
    ended = true;
    out.line("    Pods:");
    for (const auto& p : c.pods) showPod(out, p);
  }
  out.line(ended ? "" : head);
}

void showStatusText(base::Reporter& out, const observe::HealthSummary& s, bool verbose) {
  if (s.components.empty()) {
    out.line("❌ No Quillfen components found");
    out.line("   Run 'quillfen deploy install' to deploy Quillfen");
    return;
  }
  using observe::HealthStatus;
  out.line("Quillfen Status Summary");
  out.line(std::string(24, '='));
  out.line(fmt::format("Total Components: {}", s.components.size()));
  const std::pair<HealthStatus, const char*> lines[] = {
      {HealthStatus::Healthy, "✅ Healthy: {}"},
      {HealthStatus::Warning, "⚠️  Warning: {}"},
      {HealthStatus::Unhealthy, "❌ Unhealthy: {}"},
      {HealthStatus::Pending, "⏳ Pending: {}"},
      {HealthStatus::Unknown, "❓ Unknown: {}"}};
  for (const auto& [status, text] : lines) {
    if (s.count(status) > 0) out.line(fmt::format(fmt::runtime(text), s.count(status)));
  }
  out.line();

  for (const auto& g : s.groups) {
    out.line(fmt::format("{} ({})", g.kind->kind, g.members.size()));
    out.line(std::string(g.kind->kind.size() + 10, '-'));
    for (size_t i : g.members) showComponent(out, s.components[i], verbose);
    out.line();
  }

  switch (s.verdict()) {
    case observe::HealthVerdict::Unhealthy:
      out.line("🚨 Quillfen has unhealthy components that need attention!");
      out.line("   Run 'quillfen logs --errors' to see recent error logs");
      out.line("   Run 'quillfen events --critical' to see critical events");
      break;
    case observe::HealthVerdict::Warnings:
      out.line("⚠️  Quillfen has warnings that should be investigated");
      out.line("   Run 'quillfen status --verbose' for detailed information");
      break;
    case observe::HealthVerdict::Healthy:
      out.line("✅ Quillfen is healthy and all components are running normally");
      break;
    case observe::HealthVerdict::InProgress:
      out.line("⏳ Quillfen deployment is still in progress");
      out.line("   Run 'quillfen status --watch' to monitor progress");
      break;
  }
}

base::Result<void> showStatus(const base::Context& ctx, base::Reporter& out, const Connection& c,
                              const StatusOptions& o) {
  auto comps = observe::Monitor(*c.client).getQuillfenHealth(ctx, c.ns);
  if (!comps) return base::fail(comps.error(), "failed to get Quillfen health");
  auto summary = observe::summarizeHealth(std::move(*comps));
  if (o.json) {
    out.line(base::toJsonIndent(observe::toJson(summary, base::now())));
    return {};
  }
  showStatusText(out, summary, o.verbose);
  return {};
}

base::Result<void> watchStatus(Run& run, const Connection& c, const StatusOptions& o) {
  base::Reporter& out = run.out();
  out.line(
      fmt::format("Watching Quillfen status in namespace '{}' (press Ctrl+C to stop)...", c.ns));
  out.line();
  const auto& ctx = run.ctx();
  auto ticker = run.ticker(std::chrono::seconds(5));
  if (auto r = showStatus(ctx, out, c, o); !r) return r;
  out.flush();
  while (ticker.wait(ctx)) {
    out.progress("\033[2J\033[H");
    out.line(
        fmt::format("Quillfen Status - {} (watching every 5s)", observe::clockText(base::now())));
    out.line("Namespace: " + c.ns);
    out.line();
    if (auto r = showStatus(ctx, out, c, o); !r) {
      out.line("Error getting status: " + r.error().text());
    }
    out.flush();
  }
  return base::fail(ctx.err());
}

base::Result<void> runStatus(Run& run, const StatusOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  if (o.watch) return watchStatus(run, *c, o);
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  return showStatus(ctx, run.out(), *c, o);
}

}  // namespace

std::unique_ptr<Command> newStatusCommand() {
  auto cmd = std::make_unique<Command>(
      "status", "Check the status and health of Quillfen deployment",
      "Check the comprehensive status and health of all Quillfen components.\n\nThis command "
      "provides detailed information about:\n- Deployment health and replica status\n- Pod "
      "health and readiness\n- Service endpoints and connectivity\n- Configuration resources "
      "(ConfigMaps, Secrets)\n- Storage (PersistentVolumeClaims)\n- Recent events and issues");
  auto o = std::make_shared<StatusOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to check (uses config default if not set)");
  cmd->boolFlag("json", "", &o->json, false, "Output status in JSON format");
  cmd->boolFlag("watch", "w", &o->watch, false, "Watch status continuously");
  cmd->boolFlag("verbose", "v", &o->verbose, false,
                "Show detailed information including pod details");
  cmd->action([o](Run& run) { return runStatus(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
