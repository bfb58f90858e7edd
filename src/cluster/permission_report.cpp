/*
 * Runs the deployment permission reviews, with the storage review beside them on request, and
 * condenses a finished report into one verdict.
 */
#include "cluster/permission_report.h"

#include <thread>

namespace quillfen::cluster {

PermissionVerdict verdictOf(const PermissionReport& r) {
  // Refusals are tested first: one denied permission outweighs any number of unfinished reviews.
  if (!r.namespaceCheck.allowed || r.denied() > 0) return PermissionVerdict::Missing;
  // A review that failed or timed out says nothing about the permission.
  if (r.unknown() > 0) return PermissionVerdict::Unchecked;
  return PermissionVerdict::Ready;
}

base::Result<DeploymentAccess> reviewDeploymentAccess(const base::Context& ctx,
                                                      const PermissionChecker& checker,
                                                      const std::string& ns, bool withStorage) {
  // Written by the thread through a reference, so it must be declared before the thread and read
  // only after the join.
  std::optional<base::Result<StorageValidationResult>> storage;
  std::jthread storageRead;
  if (withStorage) {
    storageRead = std::jthread([&] { storage.emplace(checker.validateStorageConfiguration(ctx)); });
  }
  auto report = checkDeploymentPermissions(ctx, checker, ns);
  if (storageRead.joinable()) storageRead.join();
  if (!report) return base::fail(report.error());
  return DeploymentAccess{std::move(*report), std::move(storage)};
}

}  // namespace quillfen::cluster
