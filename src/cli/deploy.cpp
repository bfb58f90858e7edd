#include "cli/deploy.h"

namespace quillfen::cli {

std::unique_ptr<Command> newDeployCommand() {
  auto cmd = std::make_unique<Command>(
      "deploy", "Deploy Quillfen to Kubernetes",
      "Deploy, upgrade, and manage Quillfen installations on Kubernetes clusters.");
  // One set of values for the group's persistent flags and the flags its subcommands share.
  auto f = std::make_shared<DeployFlags>();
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
  // Subcommands declare different defaults for the shared replica count; it holds 1 until
  // the command line sets it.
  f->controllerReplicas = 1;
  return cmd;
}

}  // namespace quillfen::cli
