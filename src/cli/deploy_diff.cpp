// `deploy diff`: what `deploy upgrade` would change in the cluster, found with server-side dry
// runs; nothing is written.
#include <fmt/format.h>

#include <string>

#include "base/line_diff.h"
#include "cli/deploy.h"
#include "cli/deploy_diff.h"
#include "cli/run.h"
#include "deploy/diff.h"
#include "deploy/install.h"
#include "deploy/redis.h"

namespace quillfen::cli {

namespace {

// Scripts tell "no differences" (0) from "differences" (1) by the status, so a failure must be
// neither.
constexpr int kDiffFailedStatus = 2;

// Filled by parsing after the command is built; the action shares ownership, so the values are
// still there when it runs.
struct DiffFlags {
  std::string ns;
  std::string controllerMode;
  int controllerReplicas = 0;
  bool json = false;
};

// ANSI escape sequences. Each one that sets a style stays in force until kReset, which is why
// painted() closes every text it colours.
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// Without colour the text comes back unchanged, so output sent to a file or pipe holds no escape
// codes.
std::string painted(bool colour, const char* code, const std::string& text) {
  return colour ? code + text + kReset : text;
}

// The colour of a line of a unified diff, or null.
const char* diffLineColour(const std::string& line) {
  // The three-character headers must be tested first: "+++ name" also starts with "+" and would
  // otherwise come out green as an added line.
  if (line.starts_with("---") || line.starts_with("+++")) return kBold;
  if (line.starts_with("@@")) return kCyan;
  if (line.starts_with("+")) return kGreen;
  if (line.starts_with("-")) return kRed;
  return nullptr;
}

}  // namespace

// Prints and counts in one pass, in the order of the vector. The exit status is not decided here
// but in runDeployDiff, so the renderer can be called with no command around it.
void renderDeployDiff(base::Reporter& out, const std::vector<deploy::ObjectDiff>& diffs) {
  const bool colour = out.terminal();
  int created = 0, changed = 0, removed = 0, foreign = 0;
  for (const auto& d : diffs) {
    std::string what = d.kind + "/" + d.name;
    switch (d.action) {
      case deploy::DiffAction::Created:
        ++created;
        out.line(painted(colour, kGreen, "+ " + what + " (created)"));
        break;
      case deploy::DiffAction::Removed:
        ++removed;
        out.line(painted(colour, kRed, "- " + what + " (removed)"));
        break;
      case deploy::DiffAction::NotOurs:
        ++foreign;
        out.line(painted(colour, kRed, "! " + what + " (not ours: an upgrade would stop)"));
        break;
      case deploy::DiffAction::Changed:
        ++changed;
        out.line(
            painted(colour, kYellow,
                    "~ " + what + (d.note.empty() ? " (changed)" : " (changed: " + d.note + ")")));
        // Only a changed object carries its diff into the output. Context lines have no colour of
        // their own and go out as they are.
        for (const auto& line : base::splitLines(d.diff)) {
          const char* c = diffLineColour(line);
          out.line(c ? painted(colour, c, line) : line);
        }
        break;
    }
  }
  // Returns before the summary, so an empty comparison prints this one line and not a row of
  // zeros.
  if (diffs.empty()) {
    out.line("No differences");
    return;
  }
  // One created and two changed objects give "1 to create, 2 to change, 0 to remove"; the count of
  // foreign objects is added only when there are some.
  std::string summary =
      fmt::format("{} to create, {} to change, {} to remove", created, changed, removed);
  if (foreign > 0) summary += fmt::format(", {} not ours", foreign);
  out.line(summary);
}

namespace {

// Plans an upgrade as `deploy upgrade` does, then compares the planned manifests with the cluster.
// Unlike a dry-run upgrade it needs a working client, so a failed connection ends it before any
// planning. Of the group's flags only the values file is used; --dry-run makes no difference here.
base::Result<std::vector<deploy::ObjectDiff>> computeDiff(Run& run, const Command& cmd,
                                                          const DeployGroupFlags& group,
                                                          const DiffFlags& f) {
  auto target = run.target(f.ns);
  if (!target) return base::fail(target.error());
  const std::string& ns = target->ns;
  auto mode = deploy::parseControllerMode(f.controllerMode);
  if (!mode) return base::fail(mode.error());
  auto client = run.kube(ns);
  if (!client) return base::fail(client.error());

  // The set as an upgrade computes it; its progress lines are not this command's output. The
  // upgrade goes on without the tenant's document, but a comparison with a set made without it
  // would show what no upgrade with it would do.
  const bool replicasChosen = cmd.changed("controller-replicas");
  // Without the flag the request carries 1 replica, as an unset upgrade does, and replicasChosen
  // says that nobody asked for that number.
  deploy::InstallRequest request{
      .valuesFile = group.values,
      .dryRun = true,  // the comparison reads the cluster itself
      .controllerReplicas = replicasChosen ? f.controllerReplicas : 1,
      .apply = {
          .skipPermissionChecks = true, .controllerMode = *mode, .replicasChosen = replicasChosen}};
  // planUpgrade can succeed although the fetch failed, so the closure keeps the error here for the
  // check after planning.
  std::optional<base::Error> fetchFailed;
  deploy::DocumentFetcher fetch = [&]() -> base::Result<manifests::TenantDocument> {
    auto doc = run.api().fetchCLIConfig(run.ctx());
    if (!doc) {
      fetchFailed = doc.error();
      return base::fail(doc.error());
    }
    return manifests::readTenantDocument(*doc);
  };
  base::RecordingReporter quiet;
  auto plan = deploy::planUpgrade(run.ctx(), quiet, *client, *target->config, ns, request, fetch);
  if (!plan) return base::fail(plan.error());
  // Checked after the plan's own error, so a planning failure is reported first and a plan made
  // without the document never reaches the comparison.
  if (fetchFailed) return base::fail(*fetchFailed, "failed to fetch CLI configuration");

  // pruneRemoved in deploy_install.cpp builds writtenBeside and secretsKept the same way. Change
  // both together, or --prune would delete something other than what this command lists as
  // removed.
  deploy::DiffOptions options{.replicasChosen = replicasChosen || plan->replicasChosen,
                              .writtenBeside = {"controller-secrets"},
                              .secretsKept = !plan->documentApplied};
  // The Redis secret joins the exceptions only in manual mode; in the other modes it is compared
  // like any other object.
  if (plan->config.tenant.redis.mode == manifests::RedisMode::Manual) {
    options.writtenBeside.insert(deploy::kRedisSecretName);
  }
  // One deadline covers the whole comparison, not each object in it.
  return deploy::diffAgainstCluster(run.ctx().withTimeout(deploy::kApplyTimeout), **client,
                                    plan->manifests, ns, options);
}

// Prints first and settles the status afterwards, so a script gets the full text or JSON with
// status 1 or 2 as well.
base::Result<void> runDeployDiff(Run& run, const Command& cmd, const DeployGroupFlags& group,
                                 const DiffFlags& f) {
  auto diffs = computeDiff(run, cmd, group, f);
  if (!diffs) {
    // The error is written here because reported() then carries only the status.
    run.out().errorText(diffs.error().text() + "\n");
    return base::fail(reported(kDiffFailedStatus));
  }
  if (f.json) {
    run.out().line(base::toJsonIndent(deploy::toJson(*diffs)));
  } else {
    renderDeployDiff(run.out(), *diffs);
  }
  // A foreign object outranks plain differences: one created object and one that is not ours give
  // status 2, not 1.
  for (const auto& d : *diffs) {
    if (d.action == deploy::DiffAction::NotOurs) return base::fail(reported(kDiffFailedStatus));
  }
  // Differences are a normal outcome, yet they must leave as an error to give the process a status
  // other than 0.
  if (!diffs->empty()) return base::fail(reported(1));
  return {};
}

}  // namespace

std::unique_ptr<Command> deployDiffCommand(SharedDeployFlags group) {
  auto cmd = std::make_unique<Command>(
      "diff", "Show what an upgrade would change",
      "Show what 'quillfen deploy upgrade' would change in the cluster, without changing "
      "anything.\n\nThe manifests are prepared as an upgrade prepares them, sent to the API "
      "server as server-side dry runs, and compared with the objects in the cluster:\n  + "
      "Kind/name (created)   an object the upgrade would create\n  ~ Kind/name (changed)   "
      "an object it would change, with a unified diff\n  - Kind/name (removed)   an object "
      "of Quillfen's that the upgrade no longer holds\n  ! Kind/name (not ours)  an object "
      "Quillfen did not create, which would stop the upgrade\nSecret values are never shown: "
      "changed keys are listed by name.\n\nExit status:\n  0  no differences\n  1  "
      "differences\n  2  an error (no connection, not signed in, a failed fetch or a refused "
      "dry run), or an object that is not ours\n\nExample:\n  quillfen deploy diff\n  "
      "quillfen deploy diff --controller-mode deployment\n  quillfen deploy diff --json");
  auto f = std::make_shared<DiffFlags>();
  cmd->stringFlag("namespace", "", &f->ns, "",
                  "Namespace to compare (uses config default if not set)");
  cmd->stringFlag("controller-mode", "", &f->controllerMode, "auto",
                  "Controller deployment mode: auto (try StatefulSet, fallback to Deployment), "
                  "statefulset (persistent storage), or deployment (ephemeral storage)");
  // The 0 is only what the help shows; computeDiff asks cmd.changed() and puts 1 in its place when
  // the flag is absent.
  cmd->intFlag("controller-replicas", "", &f->controllerReplicas, 0,
               "Number of controller replicas the upgrade would set");
  cmd->boolFlag("json", "", &f->json, false, "Output the differences in JSON format");
  // The command stays at the same heap address when the unique_ptr is returned, so this plain
  // pointer holds for as long as the command and its action do.
  const Command* self = cmd.get();
  cmd->action([self, group, f](Run& run) { return runDeployDiff(run, *self, *group, *f); });
  return cmd;
}

}  // namespace quillfen::cli
