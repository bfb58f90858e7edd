// `quillfen status`: component health of the deployment, once or refreshed.
#include "cli/commands.h"
#include "cli/connect.h"
#include "cli/run.h"
#include "observe/health_report.h"

namespace quillfen::cli {

namespace {

struct StatusOptions {
  std::string ns;
  bool json = false;
  bool watch = false;
  bool verbose = false;
};

// Tests the connection first in both modes, so an unreachable cluster is reported before any
// health output. --json and --verbose travel in the view, so they reach the watching mode too.
base::Result<void> runStatus(Run& run, const StatusOptions& o) {
  auto c = connect(run, o.ns, true);
  if (!c) return base::fail(c.error());
  const observe::HealthView view{.json = o.json, .verbose = o.verbose};
  if (o.watch) {
    // The watch takes the run's context without a deadline, since a time limit would end it. An
    // interrupt is its expected end, hence endOfWatch.
    auto ticker = run.ticker(std::chrono::seconds(5));
    return endOfWatch(run,
                      observe::watchHealth(run.ctx(), *c->client, run.out(), c->ns, view, ticker));
  }
  // The 30 seconds start after the connection is made, so connecting does not use them up. The
  // result skips endOfWatch, so an error from an interrupted single check is still returned as a
  // failure.
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  return observe::showHealth(ctx, *c->client, run.out(), c->ns, view);
}

}  // namespace

std::unique_ptr<Command> statusCommand() {
  auto cmd = std::make_unique<Command>(
      "status", "Check the status and health of Quillfen deployment",
      "Check the comprehensive status and health of all Quillfen components.\n\nThis command "
      "provides detailed information about:\n- Deployment health and replica status\n- Pod "
      "health and readiness\n- Service endpoints and connectivity\n- Configuration resources "
      "(ConfigMaps, Secrets)\n- Storage (PersistentVolumeClaims)\n- Recent events and issues");
  // Parsing fills these options through the raw pointers given to the flags; the action holds a
  // shared_ptr copy, so they live as long as the command can run.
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
