#include "cli/deploy.h"

namespace quillfen::cli {

std::unique_ptr<Command> newDeployCommand() {
  auto cmd = std::make_unique<Command>(
      "deploy", "Deploy Quillfen to Kubernetes",
      "Deploy, upgrade, and manage Quillfen installations on Kubernetes clusters.");
  // One set of values for the group's persistent flags and the flags its subcommands share.
  auto f = std::make_shared<DeployGroupFlags>();
  cmd->stringFlag("values", "", &f->values, "", "Path to values file for configuration", true);
  cmd->boolFlag("dry-run", "", &f->dryRun, false, "Perform a dry run without making changes", true);
  cmd->add(newDeployInstallCommand(f));
  cmd->add(newDeployUpgradeCommand(f));
  cmd->add(newDeployUninstallCommand(f));
  cmd->add(newDeployExportCommand(f));
  cmd->add(newDeployDescribeCommand());
  cmd->add(newDeployStatusCommand());
  cmd->add(newDeployRestartCommand(f));
  cmd->add(newDeployTroubleshootCommand());
  return cmd;
}

}  // namespace quillfen::cli
