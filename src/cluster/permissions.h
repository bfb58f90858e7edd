#pragma once
// What a deployment of the controller needs to be allowed to do, and whether the kubeconfig
// identity may: self-subject access reviews, namespace and service-account checks, a Role
// that grants exactly the list, and the storage-class review. Reads only; never writes.
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "k8s/client.h"

namespace quillfen::cluster {

struct ResourcePermission {
  std::string group;  // empty: the core group
  std::string resource;
  std::vector<std::string> verbs;
  std::string ns;  // empty: cluster scope
};

struct PermissionCheckResult {
  ResourcePermission resource;
  bool allowed = false;
  std::vector<std::string> deniedVerbs;
  std::string error;
  // Why an allowed result was assumed rather than verified (reports say so; not in JSON).
  std::string unverified;
};

struct StorageValidationResult {
  bool hasStorageClasses = false;
  bool hasDefaultClass = false;
  std::string defaultClassName;
  int storageClassCount = 0;
  std::vector<std::string> provisionerIssues;
  std::vector<std::string> configurationIssues;
  std::vector<std::string> recommendations;
};

// "resource" for the core group, "group/resource" otherwise.
std::string resourceName(const ResourcePermission& p);

// JSON forms: members in field order, optional ones left out when empty.
base::Json toJson(const ResourcePermission& p);
base::Json toJson(const PermissionCheckResult& r);
base::Json toJson(const StorageValidationResult& r);

// The deployer's access list from the kind table (20 rows without a service account, 15 with
// one), every row in `ns`.
std::vector<ResourcePermission> getRequiredPermissionsWithServiceAccount(
    const std::string& ns, const std::string& serviceAccount);
std::vector<ResourcePermission> getRequiredPermissions(const std::string& ns);
// The install's access list for the kinds a manifest set holds.
std::vector<ResourcePermission> getRequiredPermissionsForResourceTypes(
    const std::string& ns, const std::set<std::string>& kinds, const std::string& serviceAccount);

class PermissionChecker {
 public:
  explicit PermissionChecker(const k8s::Client& client) : client_(&client) {}

  // One SelfSubjectAccessReview for group/resource/verb in `ns` (empty: cluster scope).
  base::Result<bool> checkSinglePermission(const base::Context& ctx, const std::string& group,
                                           const std::string& resource, const std::string& verb,
                                           const std::string& ns) const;
  // One result per row, every verb of every row reviewed at once (one round trip). A row ends
  // at its first review that fails: the error is in its result, its later answers unread.
  std::vector<PermissionCheckResult> reviewPermissions(
      const base::Context& ctx, const std::vector<ResourcePermission>& rows) const;
  // One result per row of getRequiredPermissions, verbs reviewed one by one. Problems end up in
  // the results; the error is always empty.
  base::Result<std::vector<PermissionCheckResult>> checkPermissions(const base::Context& ctx,
                                                                    const std::string& ns) const;
  base::Result<PermissionCheckResult> checkNamespaceAccess(const base::Context& ctx,
                                                           const std::string& ns) const;
  base::Result<PermissionCheckResult> checkServiceAccountExists(
      const base::Context& ctx, const std::string& ns, const std::string& serviceAccount) const;
  // A Role granting getRequiredPermissions(ns). Rules in table order of first appearance.
  std::string generateRoleManifest(const std::string& ns, const std::string& roleName) const;

  base::Result<StorageValidationResult> validateStorageConfiguration(
      const base::Context& ctx) const;
  // The problem with one storage class's provisioner, if any (as an error value).
  base::Result<void> validateProvisioner(const base::Context& ctx, const base::Json& storageClass,
                                         StorageValidationResult& result) const;
  base::Result<void> validateCSIProvisioner(const base::Context& ctx,
                                            const std::string& provisioner) const;

 private:
  const k8s::Client* client_;
};

// The deployment's permission report: namespace access and every required row.
struct PermissionReport {
  std::string ns;
  PermissionCheckResult namespaceCheck;
  std::vector<PermissionCheckResult> results;
  size_t allowed() const;
  // Refused verbs; a review that could not be made (timed out, failed) is no refusal.
  size_t denied() const;
  size_t unknown() const { return results.size() - allowed() - denied(); }
};
base::Result<PermissionReport> checkDeploymentPermissions(const base::Context& ctx,
                                                          const PermissionChecker& checker,
                                                          const std::string& ns);
// namespace, namespace_check, permissions and summary (total, allowed, denied, unknown).
base::Json toJson(const PermissionReport& r);

}  // namespace quillfen::cluster
