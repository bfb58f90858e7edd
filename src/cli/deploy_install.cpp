// `deploy install` and `deploy upgrade`: settle the configuration, fill it from the tenant's
// document, process the bundle, then show it (dry run) or apply it, set up Redis, and
// optionally wait for the controller.
#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>

#include "base/logger.h"
#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/deploy_rollback.h"
#include "cli/run.h"
#include "config/config.h"
#include "deploy/controller_workload.h"
#include "deploy/diff.h"
#include "deploy/install.h"
#include "deploy/redis.h"
#include "deploy/revisions.h"
#include "deploy/settings.h"
#include "deploy/wait.h"

namespace quillfen::cli {

namespace {

// Makes the logger of the install command. In CI mode the level is set to Info outright; otherwise
// the logger's default level stays.
base::Logger initializeLogger(Run& run) {
  base::Logger log;
  if (config::isCiMode(run.env())) {
    log = base::Logger::withOptions({base::withCiMode(true), base::withComponent("deploy"),
                                     base::withLevel(base::LogLevel::Info)});
  } else {
    log = base::Logger::withOptions({base::withCiMode(false), base::withComponent("deploy")});
  }
  // A plain pointer into run, so the logger must not outlive it. Log lines and normal output
  // thereby go through the same reporter and keep their order.
  log.output = &run.out();
  return log;
}

// The flags install and upgrade register, each command on its own copy.
struct InstallFlags {
  // Install takes 1 from here and from its flag; upgrade registers 0 and puts its own value in
  // when the flag is absent.
  int controllerReplicas = 1;
  std::string storageClass;
  std::string controllerMode;
  bool skipCRDs = false;
  bool wait = false;
  bool showManifests = false;
  bool validate = true;
  bool skipPermissionChecks = false;
  // Bounds two waits, as installRequest shows: the wait for the controller and the one for the
  // namespace.
  base::Duration waitTimeout{};
  int historyMax = deploy::kDefaultHistoryMax;
  bool force = false;              // past the tenant check
  bool rollbackOnFailure = false;  // upgrade only
  bool prune = false;              // upgrade only
};

// Translates flags into the request that planning and applying share. The replica count and mode
// come as arguments because the callers have already settled them: upgrade replaces an unset
// count, and the mode has been parsed from its text. replicasChosen tells a number the user gave
// from a default; install leaves it false.
deploy::InstallRequest installRequest(const DeployGroupFlags& group, const InstallFlags& f,
                                      int controllerReplicas, deploy::ControllerMode mode,
                                      bool replicasChosen = false) {
  return {.valuesFile = group.values,
          .dryRun = group.dryRun,
          .controllerReplicas = controllerReplicas,
          .storageClass = f.storageClass,
          .showManifests = f.showManifests,
          .apply = {.skipPermissionChecks = f.skipPermissionChecks,
                    .validate = f.validate,
                    .skipCRDs = f.skipCRDs,
                    .controllerMode = mode,
                    .replicasChosen = replicasChosen,
                    .namespaceWait = f.waitTimeout},
          .wait = f.wait,
          .waitTimeout = f.waitTimeout};
}

}  // namespace

// The closure holds run by reference and raw as a plain pointer, so both must outlive every call
// to it. raw may be null when the caller has no use for the unparsed document.
deploy::DocumentFetcher documentFetcher(Run& run, std::optional<base::Json>* raw) {
  return [&run, raw]() -> base::Result<manifests::TenantDocument> {
    auto doc = run.api().fetchCLIConfig(run.ctx());
    if (!doc) return base::fail(doc.error());
    // Kept before the document is parsed, so the caller has the exact JSON for the revision's
    // version and hash.
    if (raw) *raw = *doc;
    return manifests::readTenantDocument(*doc);
  };
}

// Ends a command that was interrupted: prints the reason itself and returns a Reported error, so
// the same text is not printed again further up. Upgrade also relies on that type to tell a stop
// from a failure and skip its rollback.
base::Result<void> stopped(Run& run, const base::Error& why) {
  std::string text = why.text();
  // An interrupt often surfaces as some other error. "connection closed" becomes "interrupted:
  // connection closed", while a cancellation that already says "interrupted" is left alone.
  if (!why.is<base::Canceled>() || text.find("interrupted") == std::string::npos) {
    text = "interrupted: " + text;
  }
  run.out().line("✗ " + text);
  return base::fail(reported());
}

// Adds the handling of an interrupt to the library call. Without --wait it runs straight after the
// apply; with --wait only once the new controller is ready, so the old one is not taken away
// before its successor works.
base::Result<void> removeReplacedController(Run& run, const deploy::InstallRequest& request,
                                            const std::string& ns, const k8s::Client& client) {
  if (auto r = deploy::removeReplacedController(run.ctx(), client, run.out(), ns,
                                                request.apply.controllerMode);
      !r) {
    // Asks the context and not the error's type, because a request cut off by an interrupt may
    // fail with an ordinary error.
    if (run.ctx().canceled()) return stopped(run, r.error());
    return r;
  }
  return {};
}

// Waits for the controller, then removes the one it replaces. The order matters: if the wait
// fails, the function returns before the removal and the former controller is left in place.
base::Result<void> waitForReady(Run& run, const deploy::InstallRequest& request,
                                const std::string& ns, const k8s::Client& client) {
  run.out().line("\nWaiting for deployments to be ready...");
  // The wait can last minutes, so the line is pushed out first; buffered, it would show only when
  // the wait is over.
  run.out().flush();
  deploy::WaitOptions o{.timeout = request.waitTimeout, .terminal = run.out().terminal()};
  // Tests shorten the polling interval through this; in other runs the default of WaitOptions
  // holds.
  if (run.test().waitInterval) o.interval = *run.test().waitInterval;
  // Names the workload only when the mode was explicit. With Auto the kind stays at its default,
  // since the request does not tell which of the two was applied.
  if (request.apply.controllerMode == deploy::ControllerMode::StatefulSet) o.kind = "StatefulSet";
  if (request.apply.controllerMode == deploy::ControllerMode::Deployment) o.kind = "Deployment";
  if (auto r = deploy::waitForController(run.ctx(), client, run.out(), ns, o); !r) {
    if (r.error().is<base::Canceled>()) return stopped(run, r.error());
    return base::fail(r.error(), "controller did not become ready");
  }
  // Its error may already be a Reported one from stopped(), so it is passed on without added text.
  if (auto r = removeReplacedController(run, request, ns, client); !r) return r;
  run.out().line("✓ All deployments are ready!");
  return {};
}

// Collects what a revision records about its origin. Without a document both its version and its
// hash stay unset. A document that was fetched but not applied leaves its version and no hash, so
// a hash in the history means that the document's content went into the set.
deploy::RevisionFacts revisionFacts(deploy::RevisionAction action, const std::string& tenant,
                                    const std::optional<base::Json>& document, bool documentApplied,
                                    const k8s::Client& client, int historyMax) {
  deploy::RevisionFacts f{.action = action,
                          .tenant = tenant,
                          .clusterUser = client.config.userName,
                          .historyMax = historyMax};
  if (document) {
    f.documentVersion = deploy::documentVersionOf(*document);
    // Hashes the JSON as dump() serialises it, not the bytes the API sent, so a change in
    // whitespace alone gives the same hash.
    if (documentApplied) f.documentHash = deploy::sha256Hex(document->dump());
  }
  return f;
}

// Makes the one-line description for the history. The context is asked before the error is read,
// because stopped() has by then replaced the real cause with a Reported error.
std::string failureDescription(const Run& run, const std::string& what, const base::Error& err) {
  if (run.ctx().canceled()) return "Interrupted";
  // A wait's failure goes on with the pod's events and logs: the history keeps its first line.
  constexpr size_t kLongest = 300;
  std::string text = err.text();
  // With no newline find() gives npos and the whole text stays. "Upgrade failed" and an error of
  // "not ready\nevents" give "Upgrade failed: not ready".
  text = text.substr(0, text.find('\n'));
  // A text of exactly 300 bytes is kept whole; a longer one is cut to 300 and gets three dots.
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text.empty() ? what : what + ": " + text;
}

namespace {

// Objects of ours that the applied set no longer holds (what `deploy diff` lists as removed).
// Only once the set is applied and, with --wait, running: a failed upgrade takes nothing away.
base::Result<void> pruneRemoved(Run& run, const k8s::Client& client, const std::string& ns,
                                const deploy::Plan& plan, const manifests::ManifestSet& applied) {
  // Must match the options in computeDiff of deploy_diff.cpp, so that what is deleted here is what
  // the diff announced.
  deploy::DiffOptions options{.writtenBeside = {"controller-secrets"},
                              .secretsKept = !plan.documentApplied};
  if (plan.config.tenant.redis.mode == manifests::RedisMode::Manual) {
    options.writtenBeside.insert(deploy::kRedisSecretName);
  }
  // The search and all the deletions share this one deadline.
  const auto ctx = run.ctx().withTimeout(deploy::kApplyTimeout);
  auto gone = deploy::objectsNotInSet(ctx, client, applied, ns, options);
  if (!gone) return base::fail(gone.error(), "failed to look for objects to prune");
  // Stops at the first deletion that fails. Objects pruned before it stay deleted, and each has
  // had its own line in the output.
  for (const auto& o : *gone) {
    std::string what = o.kind + "/" + o.name;
    // An object that is already gone counts as pruned, since someone else may delete it between
    // the search and this call.
    if (auto r = client.rest->remove(ctx, k8s::kindInfo(o.kind).gvr(), ns, o.name);
        !r && !k8s::isNotFound(r.error())) {
      return base::fail(r.error(), "failed to prune " + what);
    }
    run.out().line("Pruned " + what);
  }
  return {};
}

}  // namespace

// Applies a plan and keeps the revision in step with it: begun during the apply, then closed as
// either failed or deployed. Call revision.prepare() first, as install and upgrade do. The steps
// run in the order apply, removal of the replaced controller or wait, prune, deployed; a failure
// in any of them marks the revision failed and skips the rest.
base::Result<void> applyRecorded(Run& run, const k8s::Client& client, const std::string& ns,
                                 const deploy::Plan& plan, const deploy::InstallRequest& request,
                                 deploy::RevisionRecorder& revision, const RecordedApply& how) {
  // Each failing step returns through this, so no failure leaves the revision pending. The error
  // itself is passed back unchanged.
  auto failed = [&](base::Result<void> r) {
    revision.failed(failureDescription(run, how.failedWhat, r.error()));
    return r;
  };
  // Stays empty without --prune, and the prune step below is then skipped.
  std::optional<manifests::ManifestSet> applied;
  if (auto r = deploy::applyPlan(run.ctx(), client, run.out(), plan, ns, how.mode, request,
                                 [&](const manifests::ManifestSet& set) {
                                   // Copied because the callback only gets a reference, while
                                   // pruning needs the set after applyPlan has returned.
                                   if (how.prune) applied = set;
                                   // The revision begins only when applyPlan hands over the final
                                   // set. A failure before that leaves its number at 0, which
                                   // rollBackFailedUpgrade reads as nothing written.
                                   revision.begin(run.ctx(), set);
                                 });
      !r) {
    return failed(std::move(r));
  }
  // With --wait this step belongs to waitForReady, which does it once the new controller is ready.
  if (!request.wait) {
    if (auto r = removeReplacedController(run, request, ns, client); !r) return failed(r);
  }
  // The caller's success message comes once the objects are applied, ahead of the wait, so a
  // failed wait is reported below it.
  how.done();
  if (request.wait) {
    if (auto r = waitForReady(run, request, ns, client); !r) return failed(r);
  }
  // Comes last because deleting is the step that cannot be taken back. A failure here still fails
  // the revision, and with --rollback-on-failure it leads to a rollback.
  if (applied) {
    if (auto r = pruneRemoved(run, client, ns, plan, *applied); !r) return failed(r);
  }
  revision.deployed(how.deployed);
  return {};
}

namespace {

// The heading both commands start with, and the controller mode of the flag.
base::Result<deploy::ControllerMode> startDeploy(base::Reporter& out, const char* verb,
                                                 const std::string& ns, const config::Config& local,
                                                 const InstallFlags& f) {
  // The heading is printed before the mode is parsed, so a mistyped --controller-mode shows its
  // error below these lines.
  out.line(fmt::format("{} Quillfen...", verb));
  out.line(fmt::format("Namespace: {}", ns.c_str()));
  out.line(fmt::format("Tenant ID: {}", local.tenant.c_str()));
  auto mode = deploy::parseControllerMode(f.controllerMode);
  if (!mode) return base::fail(mode.error());
  // Auto is not announced, as nothing was chosen by the user.
  if (*mode != deploy::ControllerMode::Auto) {
    out.line(fmt::format("Controller Mode: {}", deploy::modeText(*mode)));
  }
  return *mode;
}

// Plans, then either shows the plan or applies it under a new revision. Unlike upgrade, it needs a
// client even for a dry run, so a failed connection ends the command before planning.
base::Result<void> runDeployInstall(Run& run, const DeployGroupFlags& group,
                                    const InstallFlags& f) {
  auto log = initializeLogger(run);
  auto target = run.target({}, "set QUILLFEN_TENANT env var or run 'quillfen init' first");
  if (!target) {
    log.error("Failed to load configuration", {{"error", run.config().error().text()}});
    return base::fail(target.error());
  }
  const config::Config* local = target->config;
  const std::string& ns = target->ns;
  auto mode = startDeploy(run.out(), "Installing", ns, *local, f);
  if (!mode) return base::fail(mode.error());

  auto client = run.kube(ns);
  if (!client) return base::fail(client.error());
  const auto request = installRequest(group, f, f.controllerReplicas, *mode);
  // Filled by the fetcher while the plan is made and read by revisionFacts afterwards, so it has
  // to live out here.
  std::optional<base::Json> document;
  auto plan = deploy::planInstall(run.ctx(), **client, run.out(), *local, ns, request,
                                  documentFetcher(run, &document));
  if (!plan) return base::fail(plan.error());
  constexpr auto kMode = deploy::ApplyMode::Create;
  // Returns before reportTarget and the recorder, so a dry run names no target and leaves no
  // revision.
  if (request.dryRun) {
    deploy::showDryRun(run.out(), *plan, kMode, request);
    return {};
  }
  reportTarget(run.out(), **client);
  deploy::RevisionRecorder revision(**client, run.out(), ns,
                                    revisionFacts(deploy::RevisionAction::Install, local->tenant,
                                                  document, true, **client, f.historyMax));
  // A refusal here returns directly: no revision has begun, so there is none to mark failed.
  // --force is passed for the tenant check.
  if (auto r = revision.prepare(run.ctx(), {.force = f.force}); !r) return r;
  // No prune is asked for: install offers no such flag. The done closure refers to locals of this
  // function, which is sound because applyRecorded calls it before returning.
  return applyRecorded(
      run, **client, ns, *plan, request, revision,
      {.mode = kMode, .failedWhat = "Install failed", .deployed = "Install complete", .done = [&] {
         run.out().line("\n✓ Quillfen installed successfully!");
         run.out().line(
             fmt::format("Run 'kubectl get pods -n {}' to check the status", ns.c_str()));
       }});
}

// --rollback-on-failure: the upgrade failed (not stopped); back to the last deployed revision.
base::Result<void> rollBackFailedUpgrade(Run& run, const DeployGroupFlags& group,
                                         const InstallFlags& f,
                                         const deploy::InstallRequest& request,
                                         const deploy::RevisionRecorder& revision,
                                         base::Error upgradeError) {
  // The number stays 0 until applyRecorded begins the revision, so 0 tells an upgrade that was
  // refused from one that may have left changes.
  if (revision.number() == 0) {
    // Stopped before its first write (a check failed): the installation is as it was.
    run.out().info("Upgrade failed before it changed anything; nothing to roll back");
    return base::fail(std::move(upgradeError));
  }
  // The loop does not stop at a match, so the last deployed entry wins: with 3 deployed, 4 failed,
  // 5 deployed and 6 failed it ends at 5. 0 means none was found.
  int last = 0;
  for (const auto& r : revision.history()) {
    if (r.status == deploy::RevisionStatus::Deployed) last = r.number;
  }
  if (last == 0) {
    run.out().info("Upgrade failed; there is no deployed revision to roll back to");
    return base::fail(std::move(upgradeError));
  }
  run.out().line();
  run.out().info(fmt::format("Upgrade failed; rolling back to revision {}", last));
  // Carries over the upgrade's own apply settings, timeout and --wait, so the rollback is checked
  // and waited for in the same way.
  RollbackRequest back{.revision = last,
                       .force = f.force,
                       .historyMax = f.historyMax,
                       .valuesFile = group.values,
                       .apply = request.apply,
                       .wait = request.wait,
                       .waitTimeout = request.waitTimeout};
  // The mode asked of the failed upgrade must not be forced on the older revision, so this one
  // setting is reset.
  back.apply.controllerMode = deploy::ControllerMode::Auto;
  auto rolled = rollBack(run, back);
  std::string outcome = rolled ? fmt::format("the upgrade was rolled back to revision {}", last)
                               : fmt::format("the rollback to revision {} failed too: {}", last,
                                             rolled.error().text());
  // The command fails even when the rollback worked, because the upgrade asked for did not happen.
  // The message keeps the upgrade's error first and adds the outcome on a second line.
  return base::fail(base::Error(upgradeError.text() + "\n" + outcome));
}

// Upgrade declares 0 for its help, yet without the flag it asks for 1 replica, as install and
// export do.
constexpr int kUpgradeReplicasWhenUnset = 1;

// Follows the same path as install, with three differences: planning and a dry run work without a
// cluster, removed objects can be pruned, and a failure can lead to a rollback.
base::Result<void> runDeployUpgrade(Run& run, const Command& cmd, const DeployGroupFlags& group,
                                    const InstallFlags& f) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const config::Config* local = target->config;
  const std::string& ns = target->ns;
  auto mode = startDeploy(run.out(), "Upgrading", ns, *local, f);
  if (!mode) return base::fail(mode.error());

  // Compares by whether the flag was given, not by its value: no flag gives 1, while an explicit
  // `--controller-replicas 0` stays 0 and is marked as chosen.
  int replicas =
      cmd.changed("controller-replicas") ? f.controllerReplicas : kUpgradeReplicasWhenUnset;
  const auto request =
      installRequest(group, f, replicas, *mode, cmd.changed("controller-replicas"));
  // A dry run needs no cluster: without a connection it only cannot read what is installed.
  auto client = run.kube(ns);
  std::optional<base::Json> document;
  // A failed connection is passed as a null client. Its error is kept in `client` and surfaces
  // only below, once it is clear that the run is to write.
  auto plan = deploy::planUpgrade(run.ctx(), run.out(), client ? *client : nullptr, *local, ns,
                                  request, documentFetcher(run, &document));
  if (!plan) return base::fail(plan.error());
  constexpr auto kMode = deploy::ApplyMode::Update;
  // Must stay ahead of the client check, or a dry run would fail without a cluster.
  if (request.dryRun) {
    deploy::showDryRun(run.out(), *plan, kMode, request);
    return {};
  }
  if (!client) {
    return base::fail(client.error(), "failed to apply manifests");
  }
  reportTarget(run.out(), **client);
  // Uses the plan's documentApplied where install passes true, because an upgrade can go on
  // without the tenant's document.
  deploy::RevisionRecorder revision(
      **client, run.out(), ns,
      revisionFacts(deploy::RevisionAction::Upgrade, local->tenant, document, plan->documentApplied,
                    **client, f.historyMax));
  // A failure here is returned at once and starts no rollback, since nothing was applied.
  if (auto r = revision.prepare(run.ctx(), {.force = f.force}); !r) return r;
  auto r = applyRecorded(run, **client, ns, *plan, request, revision,
                         {.mode = kMode,
                          .prune = f.prune,
                          .failedWhat = "Upgrade failed",
                          .deployed = "Upgrade complete",
                          .done = [&] { run.out().line("\n✓ Quillfen upgraded successfully!"); }});
  // An interrupt stops; only a failure rolls back.
  if (r || !f.rollbackOnFailure || run.ctx().canceled() || r.error().is<Reported>()) return r;
  // Reached only by a real failure with the flag set. A Reported error was handled above, as it
  // comes from a stop that has already been printed.
  return rollBackFailedUpgrade(run, group, f, request, revision, r.error());
}

// Flags both commands register, each on its own storage.
void commonFlags(Command& cmd, InstallFlags& f, const char* replicasUsage, int replicasDefault,
                 const char* skipCRDsUsage) {
  // The default differs by command: install shows 1, upgrade 0. Upgrade's 0 appears in its help
  // and is not what it applies.
  cmd.intFlag("controller-replicas", "", &f.controllerReplicas, replicasDefault, replicasUsage);
  cmd.stringFlag("controller-mode", "", &f.controllerMode, "auto",
                 "Controller deployment mode: auto (try StatefulSet, fallback to Deployment), "
                 "statefulset (persistent storage), or deployment (ephemeral storage)");
  cmd.boolFlag("skip-crds", "", &f.skipCRDs, false, skipCRDsUsage);
  cmd.boolFlag("wait", "", &f.wait, false, "Wait for controller deployment to be ready");
  // Also limits the wait for the namespace during the apply, so it matters without --wait too.
  cmd.durationFlag("timeout", "", &f.waitTimeout, std::chrono::minutes(10),
                   "How long --wait waits for the controller to become ready");
  cmd.boolFlag("show-manifests", "", &f.showManifests, false,
               "Show processed manifests in dry-run mode");
  cmd.boolFlag("validate", "", &f.validate, true, "Perform dry-run validation before deployment");
  cmd.boolFlag("skip-permission-checks", "", &f.skipPermissionChecks, false,
               "Skip pre-flight permission checks");
  cmd.intFlag("history-max", "", &f.historyMax, deploy::kDefaultHistoryMax,
              "Revisions kept in the namespace's history (0: all)");
  cmd.boolFlag("force", "", &f.force, false,
               "Go on although the namespace holds another tenant's installation");
  // Extra words are accepted and ignored; they live as long as the command.
  auto ignored = std::make_shared<std::vector<std::string>>();
  cmd.positionals(ignored.get(), 64);
  cmd.keepAlive(ignored);
}

}  // namespace

std::unique_ptr<Command> deployInstallCommand(SharedDeployFlags group) {
  auto cmd = std::make_unique<Command>(
      "install", "Install Quillfen to the cluster",
      "Install Quillfen controller to the Kubernetes cluster.\n\nThis command will:\n- Apply all "
      "necessary CRDs (Custom Resource Definitions)\n- Create namespaces and RBAC resources\n- "
      "Deploy the Quillfen controller (manages MCP gateway deployments)\n- Configure secrets and "
      "credentials from the API\n\nConfiguration such as ingress, Redis, and TLS settings are "
      "managed via the\nQuillfen Portal UI and fetched automatically from the API.\n\nTenant ID "
      "and namespace are loaded from your configuration (set with 'quillfen init').\n\nExample:\n"
      "  quillfen deploy install\n  quillfen deploy install --dry-run --show-manifests\n  "
      "quillfen deploy install --controller-replicas 1");
  // The flags registered below write into this object; the action's copy of the pointer keeps it
  // alive until the command runs.
  auto f = std::make_shared<InstallFlags>();
  commonFlags(*cmd, *f,
              "Number of replicas for the controller pod (manages MCP gateway deployments)", 1,
              "Skip installing CRDs");
  // Registered here and not in commonFlags, so an upgrade's request carries an empty storage
  // class.
  cmd->stringFlag("storage-class", "", &f->storageClass, "",
                  "Storage class for persistent volumes (auto-detected if not specified)");
  cmd->action([group, f](Run& run) { return runDeployInstall(run, *group, *f); });
  return cmd;
}

std::unique_ptr<Command> deployUpgradeCommand(SharedDeployFlags group) {
  auto cmd = std::make_unique<Command>(
      "upgrade", "Upgrade Quillfen installation",
      "Upgrade an existing Quillfen controller installation to the latest version.\n\nThis "
      "command will:\n- Update CRDs if changed\n- Apply new configurations while preserving "
      "data\n- Perform rolling updates of the controller deployment\n- Maintain existing secrets "
      "and persistent data\n- Fetch latest configuration from the API\n\nTenant ID and namespace "
      "are loaded from your configuration (set with 'quillfen init').\n\nExample:\n  quillfen "
      "deploy upgrade\n  quillfen deploy upgrade --controller-replicas 2\n  quillfen deploy "
      "upgrade --dry-run --show-manifests");
  auto f = std::make_shared<InstallFlags>();
  commonFlags(*cmd, *f, "Update number of controller replicas", 0, "Skip updating CRDs");
  // This flag and --prune belong to upgrade alone; in install's copy of the struct both stay
  // false.
  cmd->boolFlag("rollback-on-failure", "", &f->rollbackOnFailure, false,
                "Roll back to the last deployed revision when the upgrade or its --wait fails");
  cmd->boolFlag("prune", "", &f->prune, false,
                "Delete Quillfen's objects that the upgraded set no longer holds");
  // The action needs the command itself to ask whether --controller-replicas was given. A plain
  // pointer is enough, as the object keeps its address when the unique_ptr is returned.
  const Command* self = cmd.get();
  cmd->action([self, group, f](Run& run) { return runDeployUpgrade(run, *self, *group, *f); });
  return cmd;
}

}  // namespace quillfen::cli
