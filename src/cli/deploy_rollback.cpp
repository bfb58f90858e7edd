// `deploy rollback [REVISION]`: applies a recorded revision with today's credentials, through the
// same apply as an upgrade, and records it as a revision of its own.
#include "cli/deploy_rollback.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/rollback.h"
#include "k8s/object.h"

namespace quillfen::cli {

namespace {

// Turns a recorded revision into a plan and applies it as a new revision. The command's flags
// become a RollbackRequest, and rollBack does the rest: it reads the history, picks the revision,
// plans an upgrade from today's configuration, replaces the plan's manifests with the revision's
// objects and hands the plan to applyRecorded. The order matters, because the recorded objects are
// laid over today's manifests and the live reads made for the plan are kept only if they still
// cover what will be written.
struct RollbackFlags {
  std::vector<std::string> args;
  bool wait = false;
  base::Duration timeout{};
  int historyMax = deploy::kDefaultHistoryMax;
  bool force = false;
  bool skipPermissionChecks = false;
  bool validate = true;
};

// Returns a number, not the revision itself. A named revision is looked up only to reject one that
// cannot be rolled back to; with none named, defaultRollbackTarget decides and its error passes
// through.
base::Result<int> chosenRevision(const std::vector<deploy::Revision>& history,
                                 std::optional<int> named) {
  if (!named) return deploy::defaultRollbackTarget(history);
  auto found = deploy::rollbackTarget(history, *named);
  if (!found) return base::fail(found.error());
  return *named;
}

// Builds one key per object from apiVersion, kind, namespace and name, for example
// apps/v1/Deployment/demo/web. The manifest's file name is left out, so an object that moved to
// another file still matches, and duplicates collapse into one key.
std::set<std::string> objectKeys(const manifests::ManifestSet& set) {
  std::set<std::string> keys;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      keys.insert(k8s::obj::str(doc, {"apiVersion"}) + "/" + k8s::obj::str(doc, {"kind"}) + "/" +
                  k8s::obj::str(doc, {"metadata", "namespace"}) + "/" + k8s::obj::name(doc));
    }
  }
  return keys;
}

// std::includes needs both ranges sorted, which std::set guarantees. With A, B and C read, writing
// A and C is covered, while writing A and D is not; an empty written set is always covered.
bool coversEveryObject(const manifests::ManifestSet& read, const manifests::ManifestSet& written) {
  auto have = objectKeys(read);
  auto want = objectKeys(written);
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

}  // namespace

base::Result<void> rollBack(Run& run, const RollbackRequest& o, int* chosen) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const config::Config* local = target->config;
  const std::string& ns = target->ns;
  auto client = run.kube(ns);
  if (!client) return base::fail(client.error());
  // The cluster's identity, which the new revision records, is read beside the history.
  auto clusterUID =
      std::async(std::launch::async, [&] { return deploy::clusterUIDOf(run.ctx(), **client); });
  auto history = deploy::RevisionStore(**client, ns).list(run.ctx());
  // Waits for the task before the history result is checked. The task holds references to locals
  // of this function, so it must end before any return.
  const std::string uid = clusterUID.get();
  if (!history) return base::fail(history.error(), "failed to read the revision history");
  if (history->empty()) {
    return base::fail(
        fmt::format("no revisions recorded in namespace {}: nothing to roll back to", ns));
  }
  auto number = chosenRevision(*history, o.revision);
  if (!number) return base::fail(number.error());
  // Set before the plan and the apply, so a caller learns which revision was chosen even when a
  // later step fails.
  if (chosen) *chosen = *number;
  // chosenRevision gave back only the number, so the revision is fetched here for both the named
  // and the default case. recorded is a reference, not a copy.
  auto found = deploy::rollbackTarget(*history, *number);
  if (!found) return base::fail(found.error());
  const deploy::Revision& recorded = **found;

  run.out().line(fmt::format("Rolling back Quillfen to revision {}...", *number));
  run.out().line(fmt::format("Namespace: {}", ns));
  run.out().line(fmt::format("Tenant ID: {}", local->tenant));
  deploy::InstallRequest request{.valuesFile = o.valuesFile,
                                 .dryRun = o.dryRun,
                                 .controllerReplicas = 1,
                                 .apply = o.apply,
                                 .wait = o.wait,
                                 .waitTimeout = o.waitTimeout};
  // The recorded replicas and controller kind are the ones the rollback applies.
  request.apply.replicasChosen = true;
  request.apply.controllerMode = deploy::recordedControllerMode(recorded);
  std::optional<base::Json> document;
  // Planning also fills document through the pointer given to the fetcher; the revision facts
  // below need it, so they cannot be built earlier. A dry run plans too and can fail here.
  auto plan = deploy::planUpgrade(run.ctx(), run.out(), *client, *local, ns, request,
                                  documentFetcher(run, &document));
  if (!plan) return base::fail(plan.error());
  auto rolledBack = deploy::rollbackSet(plan->manifests, recorded);
  // The reads made for today's set serve the rollback when they cover every object it writes;
  // otherwise the apply reads them all again, so that nothing goes unchecked.
  if (!coversEveryObject(plan->manifests, rolledBack)) plan->liveObjects.reset();
  // Must follow the coverage check, which compares the new set with the manifests this line
  // overwrites.
  plan->manifests = std::move(rolledBack);
  // The lines above name today's image; what goes out is the revision's.
  run.out().info(fmt::format("Applying the objects of revision {} (controller image {})", *number,
                             recorded.image.empty() ? "not recorded" : recorded.image));
  // A dry run ends before the recorder is created, so it records no revision and makes no tenant
  // check. The list names manifest files, not single objects.
  if (o.dryRun) {
    run.out().line(fmt::format(
        "\n[DRY RUN] The following resources would be applied for revision {}:", *number));
    for (const auto& [file, objects] : plan->manifests) run.out().line("  - " + file);
    return {};
  }
  reportTarget(run.out(), **client);
  auto facts = revisionFacts(deploy::RevisionAction::Rollback, local->tenant, document,
                             plan->documentApplied, **client, o.historyMax);
  facts.rolledBackTo = *number;
  deploy::RevisionRecorder revision(**client, run.out(), ns, facts);
  // Hands over the history and cluster identity read above. An error here returns before
  // applyRecorded, so the plan is not applied.
  if (auto r =
          revision.prepare(run.ctx(), {.force = o.force, .history = &*history, .clusterUID = uid});
      !r)
    return r;
  // The done callback captures locals by reference, so it may be called only while this call is
  // running.
  return applyRecorded(
      run, **client, ns, *plan, request, revision,
      {.failedWhat = fmt::format("Rollback to {} failed", *number),
       .deployed = fmt::format("Rollback to {}", *number),
       .done = [&] {
         run.out().line(fmt::format("\n✓ Quillfen rolled back to revision {}", *number));
       }});
}

namespace {

// --timeout fills two fields: the wait for the controller and namespaceWait of the apply steps. It
// therefore reaches the apply even without --wait. The revision stays unset unless an argument
// names one.
base::Result<void> runDeployRollback(Run& run, const DeployGroupFlags& group,
                                     const RollbackFlags& f) {
  RollbackRequest request{.dryRun = group.dryRun,
                          .force = f.force,
                          .historyMax = f.historyMax,
                          .valuesFile = group.values,
                          .apply = {.skipPermissionChecks = f.skipPermissionChecks,
                                    .validate = f.validate,
                                    .namespaceWait = f.timeout},
                          .wait = f.wait,
                          .waitTimeout = f.timeout};
  if (!f.args.empty()) {
    const std::string& word = f.args.front();
    int n = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    // The whole word must be a number of at least 1. from_chars stops at the x in "2x", so end
    // falls short; "abc" and a number too large for int set ec; "0" parses but fails the range
    // test. A leading plus sign is refused as well.
    if (ec != std::errc() || end != word.data() + word.size() || n < 1) {
      return base::fail(fmt::format(
          "invalid revision {}: a revision is a number that 'quillfen deploy history' lists",
          base::quote(word)));
    }
    request.revision = n;
  }
  return rollBack(run, request);
}

}  // namespace

std::unique_ptr<Command> deployRollbackCommand(SharedDeployFlags group) {
  auto cmd = std::make_unique<Command>(
      "rollback", "Roll back to a recorded revision",
      "Roll the Quillfen controller back to a revision that 'quillfen deploy history' lists.\n\n"
      "Without a revision the rollback goes to the deployed revision before the current one.\n"
      "The recorded objects (image, environment, replicas, settings) are applied as an upgrade "
      "applies them; Secrets keep the tenant's current credentials. The rollback is recorded "
      "as a revision of its own.\n\nExample:\n  quillfen deploy rollback\n  quillfen deploy "
      "rollback 2 --wait\n  quillfen deploy rollback 2 --dry-run");
  // Shared with the action because parsing fills these fields after this function has returned.
  auto f = std::make_shared<RollbackFlags>();
  cmd->positionals(&f->args, 1);
  cmd->boolFlag("wait", "", &f->wait, false, "Wait for controller deployment to be ready");
  cmd->durationFlag("timeout", "", &f->timeout, std::chrono::minutes(10),
                    "How long --wait waits for the controller to become ready");
  cmd->intFlag("history-max", "", &f->historyMax, deploy::kDefaultHistoryMax,
               "Revisions kept in the namespace's history (0: all)");
  cmd->boolFlag("force", "", &f->force, false,
                "Go on although the namespace holds another tenant's installation");
  cmd->boolFlag("skip-permission-checks", "", &f->skipPermissionChecks, false,
                "Skip pre-flight permission checks");
  cmd->boolFlag("validate", "", &f->validate, true, "Perform dry-run validation before deployment");
  cmd->action([group, f](Run& run) { return runDeployRollback(run, *group, *f); });
  return cmd;
}

}  // namespace quillfen::cli
