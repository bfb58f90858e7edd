#include "cli/deploy.h"

#include "cli/api.h"

namespace quillfen::cli {

DeployFlags& deployFlags() {
  static DeployFlags f;
  return f;
}

CLIConfigFetcher& cliConfigFetcher() {
  // Tests may swap it for a canned document.
  static CLIConfigFetcher f = [] { return fetchCLIConfig(); };
  return f;
}

std::unique_ptr<Command> newDeployCommand() {
  auto cmd = std::make_unique<Command>(
      "deploy", "Deploy Quillfen to Kubernetes",
      "Deploy, upgrade, and manage Quillfen installations on Kubernetes clusters.");
  auto& f = deployFlags();
  cmd->stringFlag("values", "", &f.values, "", "Path to values file for configuration", true);
  cmd->boolFlag("dry-run", "", &f.dryRun, false, "Perform a dry run without making changes", true);
  cmd->add(newDeployInstallCommand());
  cmd->add(newDeployUpgradeCommand());
  cmd->add(newDeployUninstallCommand());
  cmd->add(newDeployExportCommand());
  cmd->add(newDeployDescribeCommand());
  cmd->add(newDeployStatusCommand());
  cmd->add(newDeployRestartCommand());
  cmd->add(newDeployTroubleshootCommand());
  // Subcommands declare different defaults for the shared replica count; it holds 1 until
  // the command line sets it.
  f.controllerReplicas = 1;
  return cmd;
}

}  // namespace quillfen::cli
