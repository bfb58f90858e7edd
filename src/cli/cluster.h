#pragma once
#include <memory>

#include "cli/command.h"

namespace quillfen::cli {

std::unique_ptr<Command> newClusterCommand();
std::unique_ptr<Command> newClusterInfoCommand();
std::unique_ptr<Command> newClusterPermissionsCommand();
// Null until the readiness check is built.
std::unique_ptr<Command> newClusterReadinessCommand();

}  // namespace quillfen::cli
