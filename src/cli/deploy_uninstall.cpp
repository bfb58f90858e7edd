// `deploy uninstall`: asks, then deletes the bundle's objects and what the controller and this
// tool created beside them. The namespace stays.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "base/text.h"
#include "cli/deploy.h"
#include "cli/run.h"
#include "deploy/uninstall.h"
#include "manifests/bundle.h"

namespace quillfen::cli {

namespace {

// The first word of the answer line; empty for an empty line or the end of input.
std::string readAnswer() {
  std::string line;
  if (!std::getline(std::cin, line)) return "";
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

base::Result<void> runDeployUninstall(Run& run, bool dryRun) {
  auto target = run.target();
  if (!target) return base::fail(target.error());
  const std::string& ns = target->ns;
  std::printf("Uninstalling Quillfen from namespace: %s\n", ns.c_str());
  std::printf("WARNING: This will delete all resources including persistent data!\n");
  if (!dryRun) {
    std::printf("Are you sure you want to continue? [y/N]: ");
    std::fflush(stdout);
    if (base::toLower(readAnswer()) != "y") {
      std::printf("Uninstall cancelled\n");
      return {};
    }
  }
  auto set = manifests::readBundledManifests();
  if (!set) return base::fail(set.error(), "failed to read manifests");
  // A dry run looks at the cluster too: what would go is what is there, claims included.
  const char* step = dryRun ? "failed to list resources" : "failed to delete resources";
  auto client = run.kube(ns);
  if (!client) {
    return base::fail(client.error(), step);
  }
  auto outcome = deploy::deleteManifests(run.ctx(), **client, run.out(), *set, ns, dryRun);
  if (!outcome) return base::fail(outcome.error(), step);
  if (dryRun) {
    std::printf("\n[DRY RUN] The following resources would be deleted:\n");
    for (const auto& o : outcome->planned) std::printf("  - %s\n", o.c_str());
    if (outcome->planned.empty()) std::printf("  (none found)\n");
  }
  if (!outcome->left.empty()) {
    // Never "uninstalled successfully" over objects that are still there.
    std::printf("\n[ERROR] Not everything could be %s; left in namespace %s:\n",
                dryRun ? "checked" : "deleted", ns.c_str());
    for (const auto& l : outcome->left) std::printf("  - %s\n", l.c_str());
    return base::fail(base::Error(std::to_string(outcome->left.size()) + " resource(s) " +
                                  (dryRun ? "could not be checked" : "could not be deleted")),
                      step);
  }
  if (!dryRun) std::printf("\n✓ Quillfen uninstalled successfully!\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newDeployUninstallCommand(SharedDeployFlags f) {
  auto cmd = std::make_unique<Command>(
      "uninstall", "Uninstall Quillfen from the cluster",
      "Completely remove Quillfen from the Kubernetes cluster.\n\nWARNING: This will delete all "
      "resources including persistent data!\n\nThe namespace is loaded from your configuration "
      "(set with 'quillfen init').\n\nExample:\n  quillfen deploy uninstall\n  quillfen deploy "
      "uninstall --dry-run");
  cmd->aliases({"delete", "remove"});
  cmd->action([f](Run& run) { return runDeployUninstall(run, f->dryRun); });
  return cmd;
}

}  // namespace quillfen::cli
