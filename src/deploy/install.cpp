#include "deploy/install.h"

#include <cstdio>

#include "deploy/analysis.h"
#include "deploy/apply.h"
#include "deploy/credentials.h"
#include "deploy/documents.h"
#include "deploy/redis.h"
#include "deploy/settings.h"

namespace quillfen::deploy {

namespace {

ApplyOptions applyOptions(const InstallOptions& o) {
  return {.skipPermissionChecks = o.skipPermissionChecks,
          .validate = o.validate,
          .skipCRDs = o.skipCRDs,
          .controllerMode = o.controllerMode};
}

void printRule() {
  std::printf("%s\n", std::string(61, '=').c_str());
}

void showManifests(const manifests::ManifestSet& set, const manifests::Config& cfg) {
  std::string pull = "regcred";
  if (auto it = cfg.CustomValues.find("REGCREDS_SECRET_NAME");
      it != cfg.CustomValues.end() && !it->second.empty()) {
    pull = it->second;
  }
  auto isSecret = [&](const std::string& file) {
    return file.find("api-auth-secret") != std::string::npos ||
           file.find("regcred") != std::string::npos || file.find(pull) != std::string::npos;
  };
  std::printf("\n[PROCESSED MANIFESTS WITH API CREDENTIALS]\n");
  printRule();
  for (const auto& [file, text] : set) {
    if (!isSecret(file)) continue;
    std::printf("\n--- %s ---\n", file.c_str());
    displayProcessedSecret(file, text);
    std::printf("\n");
  }
  std::printf("\n[OTHER PROCESSED MANIFESTS]\n");
  printRule();
  for (const auto& [file, text] : set) {
    if (isSecret(file)) continue;
    std::printf("\n--- %s ---\n", file.c_str());
    std::printf("%s\n", text.c_str());
  }
}

// Processing and the two filters, shared by install and upgrade.
base::Result<Plan> processedPlan(manifests::Config cfg, const std::string& controllerMode) {
  auto set = manifests::NewProcessor(&cfg).ProcessAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  Plan plan{std::move(cfg), std::move(*set), ""};
  if (auto it = plan.config.CustomValues.find("SERVICE_ACCOUNT_NAME");
      it != plan.config.CustomValues.end() && !it->second.empty()) {
    plan.serviceAccount = it->second;
    plan.manifests = filterServiceAccountManifests(plan.manifests, plan.serviceAccount);
  }
  plan.manifests = filterControllerManifests(plan.manifests, controllerMode);
  return plan;
}

// Without the tenant's document the credential Secrets would be replaced by the bundle's
// placeholders; the ones in the cluster are kept instead.
manifests::ManifestSet keepCredentialSecrets(const manifests::ManifestSet& set) {
  manifests::ManifestSet out;
  for (const auto& [file, text] : set) {
    if (extractResourceKind(text) == "Secret") {
      std::printf("[INFO] Skipping %s: the Secret in the cluster is kept as it is\n", file.c_str());
      continue;
    }
    out[file] = text;
  }
  return out;
}

base::Result<void> setupRedis(const base::Context& ctx, const k8s::Client& client,
                              const std::string& ns, const manifests::Config& cfg) {
  auto mode = cfg.CustomValues.find("REDIS_MODE");
  if (mode == cfg.CustomValues.end() || mode->second != "manual") return {};
  if (auto r = setupRedisConfig(ctx, client, ns, cfg.CustomValues); !r) {
    return base::fail(r.error(), "failed to setup Redis configuration");
  }
  return {};
}

}  // namespace

base::Result<Plan> planInstall(const base::Context& ctx, const k8s::Client& client,
                               const config::Config& local, const std::string& ns,
                               const InstallOptions& o, const DocumentFetcher& fetch) {
  std::printf("\n[INFO] Analyzing cluster configuration...\n");
  auto analysis = autoConfigureDeployment(ctx, client, ns, o.dryRun);

  std::printf("\nFetching configuration from API...\n");
  std::fflush(stdout);
  auto doc = fetch();
  if (!doc) return base::fail(doc.error(), "failed to fetch CLI configuration");

  auto cfg = buildDeployConfig(local, {.controllerReplicas = o.controllerReplicas,
                                       .storageClass = o.storageClass,
                                       .valuesFile = o.valuesFile});
  if (!o.storageClass.empty()) {
    cfg.StorageClass = o.storageClass;
    std::printf("[INFO] Using user-specified storage class: %s\n", o.storageClass.c_str());
  } else if (!analysis.StorageClass.empty()) {
    cfg.StorageClass = analysis.StorageClass;
    std::printf("[INFO] Using auto-detected storage class: %s\n", analysis.StorageClass.c_str());
  } else {
    cfg.StorageClass.clear();
    std::printf("[INFO] Using cluster default storage class\n");
  }
  if (o.controllerReplicas >= 1) {
    cfg.Replicas = o.controllerReplicas;
  } else if (analysis.Replicas >= 1) {
    cfg.Replicas = analysis.Replicas;
  } else {
    cfg.Replicas = 1;
  }
  if (auto r = applyAPICredentials(cfg, *doc); !r) {
    return base::fail(r.error(), "failed to apply API credentials");
  }
  return processedPlan(std::move(cfg), o.controllerMode);
}

base::Result<Plan> planUpgrade(const config::Config& local, const InstallOptions& o,
                               const DocumentFetcher& fetch) {
  std::printf("\nFetching configuration from API...\n");
  std::fflush(stdout);
  base::Json doc = base::Json::object();
  if (auto fetched = fetch(); !fetched) {
    std::printf("Warning: Could not fetch CLI configuration: %s\n", fetched.error().text().c_str());
    std::printf("Proceeding with existing configuration...\n");
  } else {
    doc = std::move(*fetched);
  }
  auto cfg = buildDeployConfig(
      local, {.controllerReplicas = o.controllerReplicas, .valuesFile = o.valuesFile});
  bool applied = false;
  if ((doc.is_object() || doc.is_array()) && !doc.empty()) {
    if (auto r = applyAPICredentials(cfg, doc); !r) {
      std::printf("Warning: Failed to apply API credentials: %s\n", r.error().text().c_str());
    } else {
      applied = true;
    }
  }
  auto plan = processedPlan(std::move(cfg), o.controllerMode);
  if (!plan) return plan;
  if (!applied) plan->manifests = keepCredentialSecrets(plan->manifests);
  return plan;
}

void showDryRun(const Plan& plan, bool upgrade, bool withManifests) {
  std::printf("%s\n", upgrade ? "\n[DRY RUN] The following resources would be updated:"
                              : "\n[DRY RUN] The following resources would be created:");
  for (const auto& [file, text] : plan.manifests) std::printf("  - %s\n", file.c_str());
  if (withManifests) showManifests(plan.manifests, plan.config);
}

base::Result<void> applyPlan(const base::Context& ctx, const k8s::Client& client, const Plan& plan,
                             const std::string& ns, bool upgrade, const InstallOptions& o) {
  if (auto r = applyManifests(ctx, client, plan.manifests, ns, upgrade, plan.serviceAccount,
                              applyOptions(o));
      !r) {
    return base::fail(r.error(), "failed to apply manifests");
  }
  return setupRedis(ctx, client, ns, plan.config);
}

}  // namespace quillfen::deploy
