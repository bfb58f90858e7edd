// `quillfen deploy status`: a strict health gate over everything in the deployment namespace.
#include "observe/deploy_status.h"
#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/run.h"

namespace quillfen::cli {

namespace {

// Connects to the target namespace, proves the cluster answers and then either watches the status
// or shows it once. A single display, as text or JSON, yields a healthy flag that decides the
// command's result, so a script can rely on the exit status. The options object is filled by the
// flags and read when the action runs.
struct DeployStatusOptions {
  bool verbose = false;
  bool watch = false;
  bool json = false;
};

base::Result<void> runDeployStatus(Run& run, const DeployStatusOptions& o) {
  auto c = connect(run, "", false);
  if (!c) return base::fail(c.error());
  const std::string& ns = c->ns;
  // Tested before the modes part, so an unreachable cluster gives one clear error instead of a
  // failing watch or report.
  if (auto r = c->client->testConnection(run.ctx()); !r) {
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  }
  // The watch returns its own result and skips the health verdict below. It is not given verbose,
  // so that flag has no effect here.
  if (o.watch) {
    auto ticker = run.ticker(std::chrono::seconds(5));
    return observe::runStatusWatch(run.ctx(), *c->client, run.out(), ns, ticker);
  }
  auto healthy =
      o.json ? observe::showDeploymentStatusJson(run.ctx(), *c->client, run.out(), ns)
             : observe::displayDeploymentStatus(run.ctx(), *c->client, run.out(), ns, o.verbose);
  if (!healthy) return base::fail(healthy.error());
  // An unhealthy deployment is not an error of the check: the display has already shown it, so
  // only the failure is passed on.
  if (!*healthy) return base::fail(reported());
  return {};
}

}  // namespace

std::unique_ptr<Command> deployStatusCommand() {
  auto cmd = std::make_unique<Command>(
      "status", "Check the status of Quillfen deployment",
      "Display the current status and health of Quillfen deployment.\n\nThis command shows:\n- "
      "Overall deployment health and readiness\n- Pod status and container health\n- Service "
      "connectivity and endpoints\n- Recent events and error messages\n- Storage and persistent "
      "volume status\n- Performance metrics (if available)\n\nExample:\n  quillfen deploy "
      "status\n  quillfen deploy status --verbose\n  quillfen deploy status --watch");
  cmd->aliases({"health", "check"});
  auto o = std::make_shared<DeployStatusOptions>();
  cmd->boolFlag("verbose", "v", &o->verbose, false, "Show detailed status information");
  cmd->boolFlag("watch", "w", &o->watch, false, "Watch for status changes (press Ctrl+C to stop)");
  cmd->boolFlag("json", "", &o->json, false, "Output status in JSON format");
  // A document refreshed in place would be no document a script could read.
  cmd->app()->get_option("--json")->excludes("--watch");
  cmd->action([o](Run& run) { return runDeployStatus(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
