#pragma once
#include <memory>

#include "cli/command.h"
#include "cluster/permissions.h"

namespace quillfen::cli {

std::unique_ptr<Command> newClusterCommand();
std::unique_ptr<Command> newClusterInfoCommand();
std::unique_ptr<Command> newClusterPermissionsCommand();
// Null until the readiness check is built.
std::unique_ptr<Command> newClusterReadinessCommand();

// The storage findings as both reports show them, each line indented by `indent` spaces.
void displayStorageValidation(const cluster::StorageValidationResult& r, int indent);

}  // namespace quillfen::cli
