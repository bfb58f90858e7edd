/*
 * Declares the factories of the deploy group and its subcommands, and the flag values that pass
 * between them. deployCommand binds the persistent flags to one DeployGroupFlags, and the
 * factories that need it take a pointer to const, so a subcommand can read the shared values but
 * not change them.
 */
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

std::unique_ptr<Command> deployCommand();
// The pointer is handed over before the command line is parsed, so read its values inside the
// action and not while building the command.
std::unique_ptr<Command> deployInstallCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployUpgradeCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployUninstallCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployExportCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployDescribeCommand();
std::unique_ptr<Command> deployStatusCommand();
std::unique_ptr<Command> deployRestartCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployTroubleshootCommand();
std::unique_ptr<Command> deployDiffCommand(SharedDeployFlags flags);
std::unique_ptr<Command> deployHistoryCommand();
std::unique_ptr<Command> deployRollbackCommand(SharedDeployFlags flags);

}  // namespace quillfen::cli
