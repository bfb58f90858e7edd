// `deploy restart`: a rolling restart of the namespace's workloads, as `kubectl rollout
// restart` does it. With --wait it waits for the controller; else `deploy status` shows the
// progress.
#include <fmt/format.h>

#include <memory>

#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/recovery.h"
#include "deploy/revisions.h"
#include "deploy/wait.h"
#include "k8s/client.h"

namespace quillfen::cli {

namespace {

// Restarts StatefulSets, then Deployments, in the target namespace and turns the number of
// workloads that failed into the command's result. The flags fill one shared options object, which
// the action hands to runDeployRestart when the command runs. That function resolves the target,
// connects, lets the revision recorder check the namespace, restarts the chosen kinds and, with
// --wait, passes the same client on to waitForRestart. A dry run takes the same path without the
// recorder check and ends before the wait.
struct RestartOptions {
  bool statefulSets = false;
  bool deployments = false;
  bool wait = false;
  base::Duration timeout{};
  bool force = false;
};

// Tells two failures apart. A canceled wait is printed here as one line and returned as
// reported(), which stands for an error already shown; other errors go back wrapped and unprinted,
// for the caller to show.
base::Result<void> waitForRestart(Run& run, const RestartOptions& o, const std::string& ns,
                                  const k8s::Client& client) {
  run.out().line("\nWaiting for deployments to be ready...");
  run.out().flush();
  deploy::WaitOptions w{.timeout = o.timeout, .terminal = run.out().terminal()};
  // The interval is set only when a test supplies one; otherwise the default of WaitOptions stays
  // in force.
  if (run.test().waitInterval) w.interval = *run.test().waitInterval;
  if (auto r = deploy::waitForController(run.ctx(), client, run.out(), ns, w); !r) {
    if (!r.error().is<base::Canceled>()) {
      return base::fail(r.error(), "controller did not become ready");
    }
    run.out().line("✗ " + r.error().text());
    return base::fail(reported());
  }
  run.out().line("✓ All deployments are ready!");
  return {};
}

base::Result<void> runDeployRestart(Run& run, const RestartOptions& o, bool dryRun) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const std::string& ns = target->ns;
  base::Reporter& out = run.out();
  if (dryRun) {
    out.line(fmt::format("[DRY RUN] Workloads that would be restarted in namespace '{}':\n",
                         ns.c_str()));
  } else {
    out.line(fmt::format("Restarting Quillfen workloads in namespace '{}'...\n", ns.c_str()));
  }
  auto client = run.kube(ns);
  if (!client) return base::fail(client.error());
  // The recorder's check comes before the first restart, so a refusal leaves the workloads
  // untouched. A dry run skips it, which means --force changes nothing there.
  if (!dryRun) {
    reportTarget(out, **client);
    deploy::RevisionRecorder history(**client, out, ns, {.tenant = target->config->tenant});
    if (auto r = history.prepare(run.ctx(), {.force = o.force, .markUnfinished = false}); !r)
      return r;
  }
  // Neither filter or both: every kind.
  bool all = o.statefulSets == o.deployments;
  const auto& ctx = run.ctx();
  int failed = 0;
  // An error from either call ends the command at once, so a failure here leaves the Deployments
  // untried. A returned count does not: with 1 failed StatefulSet and 2 failed Deployments, both
  // kinds are tried and failed ends at 3.
  if (all || o.statefulSets) {
    auto r = deploy::restartStatefulSets(ctx, **client, run.out(), ns, dryRun);
    if (!r) return base::fail(r.error(), "failed to restart StatefulSets");
    failed += *r;
  }
  if (all || o.deployments) {
    auto r = deploy::restartDeployments(ctx, **client, run.out(), ns, dryRun);
    if (!r) return base::fail(r.error(), "failed to restart Deployments");
    failed += *r;
  }
  // A workload that was not restarted is no success: its lines above say why.
  if (failed > 0) {
    out.line(fmt::format("\n[ERROR] {} workload(s) could not be restarted", failed));
    return base::fail(reported());
  }
  // Comes after the failure check, so a dry run that counted failures also ends in an error.
  if (dryRun) {
    out.line("\n[DRY RUN] Nothing was restarted.");
    return {};
  }
  out.line("\n[SUCCESS] All workloads restart initiated successfully!");
  // Reached only when no restart failed; --wait never waits on a partly restarted namespace.
  if (o.wait) return waitForRestart(run, o, ns, **client);
  out.line("Use 'quillfen deploy status' to monitor the restart progress.");
  return {};
}

}  // namespace

std::unique_ptr<Command> deployRestartCommand(SharedDeployFlags flags) {
  auto cmd = std::make_unique<Command>(
      "restart", "Restart Quillfen workloads",
      "Restart Quillfen workloads to pick up configuration changes.\n\nThis command will:\n- "
      "Restart StatefulSets with rolling restart\n- Restart Deployments with rolling restart\n- "
      "Force pods to pick up updated secrets and configmaps\n\nWith --wait the command waits "
      "for the controller; else use 'quillfen deploy status' to follow the restart.\n\nExamples:\n "
      " quillfen deploy restart          "
      "          # Restart all workloads\n  quillfen deploy restart --statefulsets    # Restart "
      "only StatefulSets\n  quillfen deploy restart --deployments     # Restart only "
      "Deployments");
  cmd->aliases({"rollout"});
  // The flags write through pointers into this object after the function has returned, so the
  // action's copy of the shared pointer has to keep it alive.
  auto opts = std::make_shared<RestartOptions>();
  cmd->boolFlag("statefulsets", "", &opts->statefulSets, false, "Restart only StatefulSets");
  cmd->boolFlag("deployments", "", &opts->deployments, false, "Restart only Deployments");
  cmd->boolFlag("wait", "", &opts->wait, false, "Wait for the controller to be ready again");
  cmd->durationFlag("timeout", "", &opts->timeout, std::chrono::minutes(10),
                    "How long --wait waits for the controller to become ready");
  cmd->boolFlag("force", "", &opts->force, false,
                "Go on although the namespace holds another tenant's installation");
  // dryRun is read through the shared group flags when the action runs. Copied out here, it would
  // still hold its value from before parsing.
  cmd->action([opts, flags](Run& run) { return runDeployRestart(run, *opts, flags->dryRun); });
  return cmd;
}

}  // namespace quillfen::cli
