/*
 * Builds the `deploy` command group around a single DeployGroupFlags, which the group's persistent
 * flags fill and the subcommands that need those values share.
 */
#include "cli/deploy.h"

namespace quillfen::cli {

std::unique_ptr<Command> deployCommand() {
  auto cmd = std::make_unique<Command>(
      "deploy", "Deploy Quillfen to Kubernetes",
      "Deploy, upgrade, and manage Quillfen installations on Kubernetes clusters.");
  // One set of values for the group's persistent flags and the flags its subcommands share.
  auto f = std::make_shared<DeployGroupFlags>();
  // The flags write through plain pointers into f; install, upgrade, export and diff hold f in
  // their actions, which keeps it alive until they run.
  cmd->stringFlag("values", "", &f->values, "", "Path to values file for configuration", true);
  cmd->boolFlag("dry-run", "", &f->dryRun, false, "Perform a dry run without making changes", true);
  cmd->add(deployInstallCommand(f));
  cmd->add(deployUpgradeCommand(f));
  cmd->add(deployUninstallCommand(f));
  cmd->add(deployExportCommand(f));
  cmd->add(deployDescribeCommand());
  cmd->add(deployStatusCommand());
  cmd->add(deployRestartCommand(f));
  cmd->add(deployTroubleshootCommand());
  cmd->add(deployDiffCommand(f));
  cmd->add(deployHistoryCommand());
  cmd->add(deployRollbackCommand(f));
  return cmd;
}

}  // namespace quillfen::cli
