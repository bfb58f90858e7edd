#pragma once
// Every command file registers its commands here, in the order the tree lists them.
#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "cli/run.h"

namespace quillfen::cli {

std::unique_ptr<Command> newAPICommand();
std::unique_ptr<Command> newVersionCommand();
std::unique_ptr<Command> newInitCommand();
std::unique_ptr<Command> newConfigCommand();
std::unique_ptr<Command> newUpdateCommand();
std::unique_ptr<Command> newUninstallCommand();
std::unique_ptr<Command> newLoginCommand();
std::unique_ptr<Command> newLogoutCommand();
std::unique_ptr<Command> newRefreshCommand();
std::unique_ptr<Command> newWhoamiCommand();
std::unique_ptr<Command> newStatusCommand();
std::unique_ptr<Command> newLogsCommand();
std::unique_ptr<Command> newEventsCommand();
std::unique_ptr<Command> newMonitorCommand();

// Checks that the local configuration names a tenant; the login and `api config` commands start
// with it.
base::Result<void> requireTenantID(Run& run);
// Puts the configuration's tenant, auth URL, client id and API URL, those that are set, in the
// registry above every other source; start-up does it for the loaded one, init for what it saved.
void publishConfig(Settings& s, const config::Config& c);

}  // namespace quillfen::cli
