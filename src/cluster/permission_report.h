#pragma once
// What `cluster permissions` concludes about the kubeconfig identity: the deployment's
// permission report, the storage review read beside it, and whether a deployment can go ahead.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cluster/permissions.h"

namespace quillfen::cluster {

enum class PermissionVerdict {
  Ready,      // namespace access and every permission held
  Unchecked,  // nothing refused, but some reviews could not be made
  Missing,    // no namespace access, or a permission refused
};
PermissionVerdict verdictOf(const PermissionReport& r);

struct DeploymentAccess {
  PermissionReport permissions;
  // Present when asked for; a review that fails is part of the report, not its failure.
  std::optional<base::Result<StorageValidationResult>> storage;
};

// The permission reviews of `ns` and, with `withStorage`, the storage review, read side by side.
// Fails only when the permission report cannot be made.
base::Result<DeploymentAccess> reviewDeploymentAccess(const base::Context& ctx,
                                                      const PermissionChecker& checker,
                                                      const std::string& ns, bool withStorage);

}  // namespace quillfen::cluster
