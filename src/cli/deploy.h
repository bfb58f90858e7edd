#pragma once
// The deploy group and the flag values its subcommands share.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"

namespace quillfen::cli {

struct DeployFlags {
  std::string values;
  bool dryRun = false;
  // One value shared by install, upgrade and export: 1 until the command line sets it.
  int controllerReplicas = 1;
  std::string storageClass;
  std::string controllerMode = "auto";
  bool skipCRDs = false;
  bool wait = false;
  bool showManifests = false;
  bool validate = true;
  bool skipPermissionChecks = false;
  // How long --wait waits for the controller.
  base::Duration waitTimeout = std::chrono::minutes(10);
};
using SharedDeployFlags = std::shared_ptr<DeployFlags>;

std::unique_ptr<Command> newDeployCommand();
std::unique_ptr<Command> newDeployInstallCommand(SharedDeployFlags flags);
std::unique_ptr<Command> newDeployUpgradeCommand(SharedDeployFlags flags);
std::unique_ptr<Command> newDeployUninstallCommand(SharedDeployFlags flags);
std::unique_ptr<Command> newDeployExportCommand(SharedDeployFlags flags);
std::unique_ptr<Command> newDeployDescribeCommand();
std::unique_ptr<Command> newDeployStatusCommand();
std::unique_ptr<Command> newDeployRestartCommand(SharedDeployFlags flags);
std::unique_ptr<Command> newDeployTroubleshootCommand();

}  // namespace quillfen::cli
