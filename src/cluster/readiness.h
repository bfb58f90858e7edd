#pragma once
// `cluster readiness`: whether a deployment can go ahead here. The permission report and
// storage review, then infrastructure checks (connection, the manifests' permissions, nodes,
// the NGINX ingress controller and its load balancer, storage classes, metrics server); the
// cluster-wide ones only when the identity may list cluster-scoped objects.
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "cluster/permissions.h"
#include "k8s/client.h"

namespace quillfen::cluster {

// The part of the tenant's configuration document the report shows.
struct ReadinessIngress {
  bool enabled = false;
  std::string className;
  std::string host;
  bool tls = false;
};

enum class CheckStatus { Pass, Warn, Fail };
// "PASS", "WARN" or "FAIL", as reports and JSON name it.
const char* checkText(CheckStatus s);

struct ValidationResult {
  std::string name;
  CheckStatus status = CheckStatus::Fail;
  std::string message, details, suggestion;
};

// Cluster: the identity may list nodes, storage classes and namespaces.
enum class AccessScope { Cluster, Namespace };
// "cluster" or "namespace".
const char* scopeText(AccessScope s);

struct PermissionScope {
  bool canListNamespaces = false, canListNodes = false, canListIngressClasses = false,
       canListStorageClasses = false;
  AccessScope scope = AccessScope::Namespace;
};

// Which cluster-scoped lists the identity may read.
PermissionScope detectPermissionScope(const base::Context& ctx, const k8s::Client& client);

struct ReadinessReport {
  std::string ns;
  PermissionScope scope;
  std::optional<ReadinessIngress> ingress;
  PermissionReport permissions;
  base::Result<StorageValidationResult> storage;
  std::vector<ValidationResult> infrastructure;

  size_t passed() const;
  size_t failed() const;
  size_t warnings() const;
  // Deployment would fail for want of permissions.
  bool blocked() const { return !permissions.namespaceCheck.allowed || permissions.denied() > 0; }
  // "FAILED", "READY_WITH_WARNINGS" or "READY".
  std::string overallStatus() const;
};

// The whole assessment. With `text` the infrastructure checks announce themselves on standard
// output as they start; with `verbose` as well, a storage review the identity may not make is
// noted there. Fails only when the permission report cannot be made.
base::Result<ReadinessReport> assessReadiness(const base::Context& ctx, const k8s::Client& client,
                                              base::Reporter& reporter, const std::string& ns,
                                              std::optional<ReadinessIngress> ingress,
                                              PermissionScope scope, bool text, bool verbose);

// namespace, namespace_check, permissions, permission_summary, storage, infrastructure,
// infrastructure_summary, overall_status.
base::Json toJson(const ReadinessReport& r);

}  // namespace quillfen::cluster
