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

// The deploy group's persistent flags, which every subcommand sees.
struct DeployGroupFlags {
  std::string values;
  bool dryRun = false;
};
using SharedDeployFlags = std::shared_ptr<const DeployGroupFlags>;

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
