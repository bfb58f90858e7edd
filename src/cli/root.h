#pragma once
#include <memory>

#include "cli/command.h"
#include "cli/run.h"
#include "cli/settings.h"

namespace quillfen::cli {

// The command tree; the global flags land in `flags`, and `settings` learns of --kubeconfig.
std::unique_ptr<Command> rootCommand(Settings& settings, GlobalFlags& flags);

// Runs one command and returns the exit status. The only place that prints a failure.
int execute(int argc, char** argv, Seams seams = {});
int main(int argc, char** argv);

// Start-up after parsing: publishes the local configuration in the registry (publishConfig)
// and reads the YAML settings file.
base::Result<void> initConfig(Run& run);

}  // namespace quillfen::cli
