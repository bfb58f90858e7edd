#pragma once
#include <memory>

#include "base/reporter.h"
#include "cli/command.h"
#include "cluster/info.h"
#include "cluster/permission_report.h"
#include "cluster/permissions.h"
#include "cluster/readiness.h"

namespace quillfen::cli {

std::unique_ptr<Command> clusterCommand();
std::unique_ptr<Command> clusterInfoCommand();
std::unique_ptr<Command> clusterPermissionsCommand();
// Null until the readiness check is built.
std::unique_ptr<Command> clusterReadinessCommand();

// The text reports of the cluster commands (their --json forms are the models' toJson).
void renderClusterInfo(base::Reporter& out, const cluster::ClusterInfo& info, bool verbose);
// Returns the verdict the report ends with.
cluster::PermissionVerdict renderPermissions(base::Reporter& out,
                                             const cluster::DeploymentAccess& access);
// From the target's header to the assessment; returns the verdict the assessment shows.
cluster::PermissionVerdict renderReadiness(base::Reporter& out,
                                           const cluster::ReadinessReport& report, bool verbose);

// Pieces both the permission and the readiness reports show, each line indented by `indent`
// spaces: namespace access, and the storage findings.
void renderNamespaceAccess(base::Reporter& out, const cluster::PermissionCheckResult& check,
                           int indent);
void displayStorageValidation(base::Reporter& out, const cluster::StorageValidationResult& r,
                              int indent);

}  // namespace quillfen::cli
