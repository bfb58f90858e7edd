#include "deploy/install.h"

#include <fmt/format.h>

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

void printRule(base::Reporter& reporter) {
  reporter.line(std::string(61, '='));
}

void showManifests(base::Reporter& reporter, const manifests::ManifestSet& set,
                   const manifests::Config& cfg) {
  std::string pull = "regcred";
  if (auto it = cfg.CustomValues.find("REGCREDS_SECRET_NAME");
      it != cfg.CustomValues.end() && !it->second.empty()) {
    pull = it->second;
  }
  auto isSecret = [&](const std::string& file) {
    return file.find("api-auth-secret") != std::string::npos ||
           file.find("regcred") != std::string::npos || file.find(pull) != std::string::npos;
  };
  reporter.line();
  reporter.line("[PROCESSED MANIFESTS WITH API CREDENTIALS]");
  printRule(reporter);
  for (const auto& [file, text] : set) {
    if (!isSecret(file)) continue;
    reporter.line();
    reporter.line(fmt::format("--- {} ---", file));
    displayProcessedSecret(reporter, file, text);
    reporter.line();
  }
  reporter.line();
  reporter.line("[OTHER PROCESSED MANIFESTS]");
  printRule(reporter);
  for (const auto& [file, text] : set) {
    if (isSecret(file)) continue;
    reporter.line();
    reporter.line(fmt::format("--- {} ---", file));
    reporter.line(text);
  }
}

// Processing and the two filters, shared by install and upgrade.
base::Result<Plan> processedPlan(base::Reporter& reporter, manifests::Config cfg,
                                 const std::string& controllerMode) {
  auto set = manifests::Processor(cfg, reporter).ProcessAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  Plan plan{std::move(cfg), std::move(*set), ""};
  if (auto it = plan.config.CustomValues.find("SERVICE_ACCOUNT_NAME");
      it != plan.config.CustomValues.end() && !it->second.empty()) {
    plan.serviceAccount = it->second;
    plan.manifests = filterServiceAccountManifests(reporter, plan.manifests, plan.serviceAccount);
  }
  plan.manifests = filterControllerManifests(reporter, plan.manifests, controllerMode);
  return plan;
}

// Without the tenant's document the credential Secrets would be replaced by the bundle's
// placeholders; the ones in the cluster are kept instead.
manifests::ManifestSet keepCredentialSecrets(base::Reporter& reporter,
                                             const manifests::ManifestSet& set) {
  manifests::ManifestSet out;
  for (const auto& [file, text] : set) {
    if (extractResourceKind(text) == "Secret") {
      reporter.info(fmt::format("Skipping {}: the Secret in the cluster is kept as it is", file));
      continue;
    }
    out[file] = text;
  }
  return out;
}

base::Result<void> setupRedis(const base::Context& ctx, const k8s::Client& client,
                              base::Reporter& reporter, const std::string& ns,
                              const manifests::Config& cfg) {
  auto mode = cfg.CustomValues.find("REDIS_MODE");
  if (mode == cfg.CustomValues.end() || mode->second != "manual") return {};
  if (auto r = setupRedisConfig(ctx, client, reporter, ns, cfg.CustomValues); !r) {
    return base::fail(r.error(), "failed to setup Redis configuration");
  }
  return {};
}

}  // namespace

base::Result<Plan> planInstall(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& reporter, const config::Config& local,
                               const std::string& ns, const InstallOptions& o,
                               const DocumentFetcher& fetch) {
  reporter.line();
  reporter.info("Analyzing cluster configuration...");
  auto analysis = autoConfigureDeployment(ctx, client, reporter, ns, o.dryRun);

  reporter.line();
  reporter.line("Fetching configuration from API...");
  reporter.flush();
  auto doc = fetch();
  if (!doc) return base::fail(doc.error(), "failed to fetch CLI configuration");

  auto cfg = buildDeployConfig(reporter, local,
                               {.controllerReplicas = o.controllerReplicas,
                                .storageClass = o.storageClass,
                                .valuesFile = o.valuesFile});
  if (!o.storageClass.empty()) {
    cfg.StorageClass = o.storageClass;
    reporter.info(fmt::format("Using user-specified storage class: {}", o.storageClass));
  } else if (!analysis.StorageClass.empty()) {
    cfg.StorageClass = analysis.StorageClass;
    reporter.info(fmt::format("Using auto-detected storage class: {}", analysis.StorageClass));
  } else {
    cfg.StorageClass.clear();
    reporter.info("Using cluster default storage class");
  }
  if (o.controllerReplicas >= 1) {
    cfg.Replicas = o.controllerReplicas;
  } else if (analysis.Replicas >= 1) {
    cfg.Replicas = analysis.Replicas;
  } else {
    cfg.Replicas = 1;
  }
  if (auto r = applyAPICredentials(reporter, cfg, *doc); !r) {
    return base::fail(r.error(), "failed to apply API credentials");
  }
  return processedPlan(reporter, std::move(cfg), o.controllerMode);
}

base::Result<Plan> planUpgrade(base::Reporter& reporter, const config::Config& local,
                               const InstallOptions& o, const DocumentFetcher& fetch) {
  reporter.line();
  reporter.line("Fetching configuration from API...");
  reporter.flush();
  base::Json doc = base::Json::object();
  if (auto fetched = fetch(); !fetched) {
    reporter.line(
        fmt::format("Warning: Could not fetch CLI configuration: {}", fetched.error().text()));
    reporter.line("Proceeding with existing configuration...");
  } else {
    doc = std::move(*fetched);
  }
  auto cfg = buildDeployConfig(
      reporter, local, {.controllerReplicas = o.controllerReplicas, .valuesFile = o.valuesFile});
  bool applied = false;
  if ((doc.is_object() || doc.is_array()) && !doc.empty()) {
    if (auto r = applyAPICredentials(reporter, cfg, doc); !r) {
      reporter.line(fmt::format("Warning: Failed to apply API credentials: {}", r.error().text()));
    } else {
      applied = true;
    }
  }
  auto plan = processedPlan(reporter, std::move(cfg), o.controllerMode);
  if (!plan) return plan;
  if (!applied) plan->manifests = keepCredentialSecrets(reporter, plan->manifests);
  return plan;
}

void showDryRun(base::Reporter& reporter, const Plan& plan, bool upgrade, bool withManifests) {
  reporter.line(upgrade ? "\n[DRY RUN] The following resources would be updated:"
                        : "\n[DRY RUN] The following resources would be created:");
  for (const auto& [file, text] : plan.manifests) reporter.line(fmt::format("  - {}", file));
  if (withManifests) showManifests(reporter, plan.manifests, plan.config);
}

base::Result<void> applyPlan(const base::Context& ctx, const k8s::Client& client,
                             base::Reporter& reporter, const Plan& plan, const std::string& ns,
                             bool upgrade, const InstallOptions& o) {
  if (auto r = applyManifests(ctx, client, reporter, plan.manifests, ns, upgrade,
                              plan.serviceAccount, applyOptions(o));
      !r) {
    return base::fail(r.error(), "failed to apply manifests");
  }
  return setupRedis(ctx, client, reporter, ns, plan.config);
}

}  // namespace quillfen::deploy
