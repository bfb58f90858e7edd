#pragma once
// Every command file registers its commands here, in the order the tree lists them.
#include <memory>

#include "base/error.h"
#include "cli/command.h"
#include "cli/run.h"

namespace quillfen::cli {

std::unique_ptr<Command> apiCommand();
std::unique_ptr<Command> versionCommand();
std::unique_ptr<Command> initCommand();
std::unique_ptr<Command> configCommand();
std::unique_ptr<Command> updateCommand();
std::unique_ptr<Command> uninstallCommand();
std::unique_ptr<Command> loginCommand();
std::unique_ptr<Command> logoutCommand();
std::unique_ptr<Command> refreshCommand();
std::unique_ptr<Command> whoamiCommand();
std::unique_ptr<Command> statusCommand();
std::unique_ptr<Command> logsCommand();
std::unique_ptr<Command> eventsCommand();
std::unique_ptr<Command> monitorCommand();

// Checks that the local configuration names a tenant; the login and `api config` commands start
// with it.
base::Result<void> requireTenantID(Run& run);
// Puts the configuration's tenant, auth URL, client id and API URL, those that are set, in the
// registry above every other source; start-up does it for the loaded one, init for what it saved.
void publishConfig(Settings& s, const config::Config& c);

}  // namespace quillfen::cli
