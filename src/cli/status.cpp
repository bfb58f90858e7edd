// `quillfen status`: component health of the deployment, once or refreshed.
#include <cstdio>
#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/connect.h"
#include "observe/clock.h"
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

base::Result<void> outputStatusJSON(const std::vector<observe::ComponentHealth>& comps) {
  base::Json components = nullptr;
  std::map<std::string, int> counts;
  if (!comps.empty()) {
    components = base::Json::array();
    for (const auto& c : comps) components.push_back(observe::toJson(c));
  }
  for (const auto& c : comps) ++counts[observe::healthText(c.status)];
  base::Json summary = base::Json::object();
  for (const auto& [k, v] : counts) summary[k] = v;
  base::Json doc = {{"timestamp", base::formatRFC3339(base::now())},
                    {"components", components},
                    {"summary", summary}};
  std::printf("%s\n", base::toJsonIndent(doc).c_str());
  return {};
}

void outputStatusHuman(const std::vector<observe::ComponentHealth>& comps, bool verbose) {
  if (comps.empty()) {
    std::printf("❌ No Quillfen components found\n");
    std::printf("   Run 'quillfen deploy install' to deploy Quillfen\n");
    return;
  }
  std::map<observe::HealthStatus, int> counts;
  for (const auto& c : comps) ++counts[c.status];
  std::printf("Quillfen Status Summary\n%s\n", std::string(24, '=').c_str());
  std::printf("Total Components: %zu\n", comps.size());
  using observe::HealthStatus;
  const std::pair<HealthStatus, const char*> lines[] = {
      {HealthStatus::Healthy, "✅ Healthy: %d\n"},
      {HealthStatus::Warning, "⚠️  Warning: %d\n"},
      {HealthStatus::Unhealthy, "❌ Unhealthy: %d\n"},
      {HealthStatus::Pending, "⏳ Pending: %d\n"},
      {HealthStatus::Unknown, "❓ Unknown: %d\n"}};
  for (const auto& [status, fmt] : lines) {
    if (counts[status] > 0) std::printf(fmt, counts[status]);
  }
  std::printf("\n");

  for (const char* kind :
       {"Deployment", "StatefulSet", "Service", "ConfigMap", "Secret", "PersistentVolumeClaim"}) {
    std::vector<const observe::ComponentHealth*> group;
    for (const auto& c : comps) {
      if (c.kind == kind) group.push_back(&c);
    }
    if (group.empty()) continue;
    std::string k = kind;
    std::printf("%s (%zu)\n%s\n", kind, group.size(), std::string(k.size() + 10, '-').c_str());
    for (const auto* c : group) {
      std::printf("  %s %s", getStatusIcon(c->status), c->name.c_str());
      if (!c->message.empty()) std::printf(" - %s", c->message.c_str());
      if (verbose && !c->details.empty()) {
        std::printf("\n");
        for (const auto& [dk, dv] : c->details) std::printf("    %s: %s\n", dk.c_str(), dv.c_str());
      }
      if (verbose && !c->pods.empty()) {
        std::printf("\n    Pods:\n");
        for (const auto& p : c->pods) {
          std::printf("      %s %s (%s) - Ready: %s, Restarts: %d, Age: %s\n",
                      getStatusIcon(p.status), p.name.c_str(), p.phase.c_str(), p.ready.c_str(),
                      p.restarts, p.age.c_str());
          if (!p.message.empty()) std::printf("        %s\n", p.message.c_str());
          if (!p.containers.empty()) {
            std::printf("        Containers:\n");
            for (const auto& ct : p.containers) {
              std::printf("          %s %s (Ready: %s, Restarts: %d)\n", getStatusIcon(ct.status),
                          ct.name.c_str(), ct.ready ? "true" : "false", ct.restartCount);
              if (!ct.message.empty()) std::printf("            %s\n", ct.message.c_str());
            }
          }
          if (!p.events.empty()) {
            std::printf("        Recent Events:\n");
            for (size_t i = 0; i < p.events.size() && i < 3; ++i) {
              const auto& e = p.events[i];
              std::printf("          %s [%s] %s (%s ago)\n",
                          e.type == "Warning" ? "⚠️" : "ℹ️", e.reason.c_str(),
                          e.message.c_str(),
                          observe::since(e.lastTime.value_or(base::TimePoint{})).c_str());
            }
          }
        }
      }
      std::printf("\n");
    }
    std::printf("\n");
  }

  if (counts[observe::HealthStatus::Unhealthy] > 0) {
    std::printf("🚨 Quillfen has unhealthy components that need attention!\n");
    std::printf("   Run 'quillfen logs --errors' to see recent error logs\n");
    std::printf("   Run 'quillfen events --critical' to see critical events\n");
  } else if (counts[observe::HealthStatus::Warning] > 0) {
    std::printf("⚠️  Quillfen has warnings that should be investigated\n");
    std::printf("   Run 'quillfen status --verbose' for detailed information\n");
  } else if (counts[observe::HealthStatus::Pending] == 0) {
    std::printf("✅ Quillfen is healthy and all components are running normally\n");
  } else {
    std::printf("⏳ Quillfen deployment is still in progress\n");
    std::printf("   Run 'quillfen status --watch' to monitor progress\n");
  }
}

base::Result<void> showStatus(const base::Context& ctx, const Connection& c,
                              const StatusOptions& o) {
  auto comps = observe::Monitor(*c.client).getQuillfenHealth(ctx, c.ns);
  if (!comps) return base::fail(comps.error(), "failed to get Quillfen health");
  if (o.json) return outputStatusJSON(*comps);
  outputStatusHuman(*comps, o.verbose);
  return {};
}

base::Result<void> watchStatus(Run& run, const Connection& c, const StatusOptions& o) {
  std::printf("Watching Quillfen status in namespace '%s' (press Ctrl+C to stop)...\n\n",
              c.ns.c_str());
  const auto& ctx = run.ctx();
  auto ticker = run.ticker(std::chrono::seconds(5));
  if (auto r = showStatus(ctx, c, o); !r) return r;
  std::fflush(stdout);
  while (ticker.wait(ctx)) {
    clearScreen();
    std::printf("Quillfen Status - %s (watching every 5s)\n",
                observe::clockText(base::now()).c_str());
    std::printf("Namespace: %s\n\n", c.ns.c_str());
    if (auto r = showStatus(ctx, c, o); !r) {
      std::printf("Error getting status: %s\n", r.error().text().c_str());
    }
    std::fflush(stdout);
  }
  return base::fail(ctx.err());
}

base::Result<void> runStatus(Run& run, const StatusOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  if (o.watch) return watchStatus(run, *c, o);
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  return showStatus(ctx, *c, o);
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
