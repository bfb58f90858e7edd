// `quillfen deploy status`: a strict health gate over everything in the deployment namespace.
#include "observe/deploy_status.h"
#include "cli/connect.h"
#include "cli/deploy.h"

namespace quillfen::cli {

namespace {

struct DeployStatusOptions {
  bool verbose = false;
  bool watch = false;
};

base::Result<void> runDeployStatus(const DeployStatusOptions& o) {
  auto c = connect("", false);
  if (!c) return base::fail(c.error());
  const std::string& ns = c->ns;
  if (auto r = c->client.TestConnection(base::Context()); !r) {
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  }
  if (o.watch) return observe::runStatusWatch(base::Context(), c->client, ns);
  return observe::displayDeploymentStatus(base::Context(), c->client, ns, o.verbose, true);
}

}  // namespace

std::unique_ptr<Command> newDeployStatusCommand() {
  auto cmd = std::make_unique<Command>(
      "status", "Check the status of Quillfen deployment",
      "Display the current status and health of Quillfen deployment.\n\nThis command shows:\n- "
      "Overall deployment health and readiness\n- Pod status and container health\n- Service "
      "connectivity and endpoints\n- Recent events and error messages\n- Storage and persistent "
      "volume status\n- Performance metrics (if available)\n\nExample:\n  quillfen deploy "
      "status\n  quillfen deploy status --verbose\n  quillfen deploy status --watch");
  cmd->aliases({"health", "check"});
  static DeployStatusOptions o;
  cmd->boolFlag("verbose", "v", &o.verbose, false, "Show detailed status information");
  cmd->boolFlag("watch", "w", &o.watch, false, "Watch for status changes (press Ctrl+C to stop)");
  cmd->action([] { return runDeployStatus(o); });
  return cmd;
}

}  // namespace quillfen::cli
