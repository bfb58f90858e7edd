#pragma once
// What `deploy install` learns from the cluster before it applies anything: the best storage
// class, a replica count for the node count, load-balancer support, and the Secret the
// controller expects to find.
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/reporter.h"
#include "k8s/client.h"

namespace quillfen::deploy {

enum class DryRun { No, Yes };
// How "controller-secrets" is written: read first, or (in a namespace this run just made)
// created first.
enum class SecretsWrite { ReadFirst, CreateFirst };

struct DeploymentConfig {
  std::string storageClass;
  int32_t replicas = 0;
  std::string serviceType;
  // The namespace does not exist yet (or is going): "controller-secrets" is made with it.
  bool secretsAwaitNamespace = false;
};

struct StorageClassInfo {
  std::string name;
  std::string provisioner;
  std::map<std::string, std::string> parameters;
  bool isDefault = false;
};
using StorageClassTable = std::map<std::string, StorageClassInfo>;

// With `dryRun` nothing is written: a missing "controller-secrets" is only created with
// server-side dry run. Each request is bounded to a minute within `ctx`.
DeploymentConfig autoConfigureDeployment(const base::Context& ctx, const k8s::Client& client,
                                         base::Reporter& reporter, const std::string& ns,
                                         DryRun dryRun = DryRun::No);
base::Result<std::string> detectBestStorageClass(const base::Context& ctx,
                                                 const k8s::Client& client);
std::string detectCloudProvider(const base::Context& ctx, const k8s::Client& client);
std::string selectOptimalStorageClass(const std::string& provider,
                                      const StorageClassTable& classes);
base::Result<int32_t> recommendReplicas(const base::Context& ctx, const k8s::Client& client);
base::Result<bool> supportsLoadBalancer(const base::Context& ctx, const k8s::Client& client);
base::Result<void> ensureRequiredSecrets(const base::Context& ctx, const k8s::Client& client,
                                         base::Reporter& reporter, const std::string& ns,
                                         DryRun mode = DryRun::No,
                                         SecretsWrite write = SecretsWrite::ReadFirst);

}  // namespace quillfen::deploy
