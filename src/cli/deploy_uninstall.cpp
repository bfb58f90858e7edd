// `deploy uninstall`: asks, then deletes the bundle's objects and what the controller and this
// tool created beside them. The namespace stays.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "base/prompt.h"
#include "base/text.h"
#include "cli/connect.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/revisions.h"
#include "deploy/uninstall.h"
#include "manifests/bundle.h"

namespace quillfen::cli {

namespace {

struct UninstallFlags {
  bool yes = false;
  bool keepData = false;
  bool force = false;
};

base::Result<void> runDeployUninstall(Run& run, bool dryRun, const UninstallFlags& f) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const std::string& ns = target->ns;
  base::Reporter& out = run.out();
  out.line(fmt::format("Uninstalling Quillfen from namespace: {}", ns.c_str()));
  out.line(f.keepData ? "WARNING: This will delete all resources except the persistent data "
                        "(--keep-data)!"
                      : "WARNING: This will delete all resources including persistent data!");
  if (!dryRun) {
    // Where it goes, before the question. A connection that cannot be built fails after the
    // answer, as it always did: "n" still cancels without a word about it.
    std::optional<deploy::RevisionRecorder> history;
    if (auto early = run.kube(ns)) {
      reportTarget(out, **early);
      // Another tenant's installation stops here, before the question; nothing is written
      // before the answer.
      history.emplace(**early, out, ns, deploy::RevisionFacts{.tenant = target->config->tenant});
      if (auto r = history->prepare(run.ctx(), {.force = f.force, .markUnfinished = false}); !r)
        return r;
    }
    if (!f.yes && base::toLower(base::ask(out, run.in(),
                                          "Are you sure you want to continue? [y/N]: ")) != "y") {
      out.line("Uninstall cancelled");
      return {};
    }
    if (history) history->markUnfinished(run.ctx());
  }
  auto set = manifests::readBundledManifests();
  if (!set) return base::fail(set.error(), "failed to read manifests");
  // A dry run looks at the cluster too: what would go is what is there, claims included.
  const char* step = dryRun ? "failed to list resources" : "failed to delete resources";
  auto client = run.kube(ns);
  if (!client) {
    return base::fail(client.error(), step);
  }
  auto outcome = deploy::deleteManifests(run.ctx(), **client, run.out(), *set, ns,
                                         {.dryRun = dryRun, .keepData = f.keepData});
  if (!outcome) return base::fail(outcome.error(), step);
  if (outcome->interrupted) {
    // Stopped by the operator: one line, and what may still be there.
    out.line(
        fmt::format("\n✗ interrupted: the uninstall stopped; not deleted or not checked in "
                    "namespace {}:",
                    ns.c_str()));
    for (const auto& l : outcome->left) out.line(fmt::format("  - {}", l.c_str()));
    return base::fail(reported());
  }
  if (dryRun) {
    out.line("\n[DRY RUN] The following resources would be deleted:");
    for (const auto& o : outcome->planned) out.line(fmt::format("  - {}", o.c_str()));
    if (outcome->planned.empty()) out.line("  (none found)");
  }
  if (!outcome->left.empty()) {
    // Never "uninstalled successfully" over objects that are still there.
    out.line(fmt::format("\n[ERROR] Not everything could be {}; left in namespace {}:",
                         dryRun ? "checked" : "deleted", ns.c_str()));
    for (const auto& l : outcome->left) out.line(fmt::format("  - {}", l.c_str()));
    return base::fail(base::Error(std::to_string(outcome->left.size()) + " resource(s) " +
                                  (dryRun ? "could not be checked" : "could not be deleted")),
                      step);
  }
  if (!dryRun) out.line("\n✓ Quillfen uninstalled successfully!");
  return {};
}

}  // namespace

std::unique_ptr<Command> deployUninstallCommand(SharedDeployFlags f) {
  auto cmd = std::make_unique<Command>(
      "uninstall", "Uninstall Quillfen from the cluster",
      "Completely remove Quillfen from the Kubernetes cluster.\n\nWARNING: This will delete all "
      "resources including persistent data!\n\nThe namespace is loaded from your configuration "
      "(set with 'quillfen init').\n\nExample:\n  quillfen deploy uninstall\n  quillfen deploy "
      "uninstall --dry-run\n  quillfen deploy uninstall --yes --keep-data");
  cmd->aliases({"delete", "remove"});
  auto opts = std::make_shared<UninstallFlags>();
  cmd->boolFlag("yes", "y", &opts->yes, false,
                "Answer yes to the confirmation prompt (for scripts and CI)");
  cmd->boolFlag("keep-data", "", &opts->keepData, false,
                "Keep the persistent volume claims (the controller's data)");
  cmd->boolFlag("force", "", &opts->force, false,
                "Go on although the namespace holds another tenant's installation");
  cmd->action([f, opts](Run& run) { return runDeployUninstall(run, f->dryRun, *opts); });
  return cmd;
}

}  // namespace quillfen::cli
