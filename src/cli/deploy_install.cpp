// `deploy install` and `deploy upgrade`: settle the configuration, fill it from the tenant's
// document, process the bundle, then show it (dry run) or apply it, set up Redis, and
// optionally wait for the controller.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/env.h"
#include "cli/deploy.h"
#include "cli/settings.h"
#include "config/config.h"
#include "deploy/analysis.h"
#include "deploy/apply.h"
#include "deploy/credentials.h"
#include "deploy/documents.h"
#include "deploy/redis.h"
#include "deploy/settings.h"
#include "deploy/wait.h"
#include "logger/logger.h"
#include "manifests/processor.h"

namespace quillfen::cli {

namespace {

logger::Logger initializeLogger() {
  bool ci = config::IsCIMode();
  if (ci) {
    return logger::NewLogger(
        {logger::WithCIMode(true), logger::WithComponent("deploy"), logger::WithLevel("INFO")});
  }
  return logger::NewLogger({logger::WithCIMode(false), logger::WithComponent("deploy")});
}

std::string kubeconfigSetting() {
  return settings().getString("kubeconfig");
}

deploy::ApplyOptions applyOptions() {
  const auto& f = deployFlags();
  return {.kubeconfig = kubeconfigSetting(),
          .skipPermissionChecks = f.skipPermissionChecks,
          .validate = f.validate,
          .skipCRDs = f.skipCRDs,
          .controllerMode = f.controllerMode};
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
    deploy::displayProcessedSecret(file, text);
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
base::Result<manifests::ManifestSet> processedSet(const manifests::Config& cfg,
                                                  std::string* serviceAccount) {
  auto set = manifests::NewProcessor(&cfg).ProcessAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  manifests::ManifestSet out = std::move(*set);
  if (auto it = cfg.CustomValues.find("SERVICE_ACCOUNT_NAME");
      it != cfg.CustomValues.end() && !it->second.empty()) {
    *serviceAccount = it->second;
    out = deploy::filterServiceAccountManifests(out, *serviceAccount);
  }
  return deploy::filterControllerManifests(out, deployFlags().controllerMode);
}

base::Result<void> dryRun(const manifests::ManifestSet& set, const manifests::Config& cfg,
                          const char* heading) {
  std::printf("%s\n", heading);
  for (const auto& [file, text] : set) std::printf("  - %s\n", file.c_str());
  if (deployFlags().showManifests) showManifests(set, cfg);
  return {};
}

base::Result<void> setupRedis(const std::string& ns, const manifests::Config& cfg) {
  auto mode = cfg.CustomValues.find("REDIS_MODE");
  if (mode == cfg.CustomValues.end() || mode->second != "manual") return {};
  if (auto r = deploy::setupRedisConfig(ns, cfg.CustomValues, kubeconfigSetting()); !r) {
    return base::fail(r.error(), "failed to setup Redis configuration");
  }
  return {};
}

base::Result<void> waitForReady(const std::string& ns, const k8s::Client* existing) {
  std::printf("\nWaiting for deployments to be ready...\n");
  std::fflush(stdout);
  std::optional<k8s::Client> own;
  if (!existing) {
    auto c = k8s::NewClient(kubeconfigSetting(), ns);
    if (!c) return base::fail(c.error(), "failed to create Kubernetes client");
    own = std::move(*c);
    existing = &*own;
  }
  deploy::WaitOptions o{.timeout = deployFlags().waitTimeout,
                        .terminal = ::isatty(STDOUT_FILENO) == 1};
  // Tests and slow links tune the poll interval.
  if (std::string v = base::getenv("QUILLFEN_WAIT_INTERVAL"); !v.empty()) {
    if (auto d = base::parseDuration(v); d && d->count() > 0) o.interval = *d;
  }
  if (auto r = deploy::waitForController(*existing, ns, o); !r) {
    return base::fail(r.error(), "controller did not become ready");
  }
  std::printf("✓ All deployments are ready!\n");
  return {};
}

base::Result<void> runDeployInstall() {
  auto log = initializeLogger();
  auto local = config::NewConfigManager().LoadConfig();
  if (!local) {
    log.Error("Failed to load configuration", {{"error", local.error().text()}});
    return base::fail(local.error(),
                      "failed to load configuration - set QUILLFEN_TENANT env var "
                      "or run 'quillfen init' first");
  }
  const auto& f = deployFlags();
  std::string ns = local->Namespace.empty() ? "quillfen" : local->Namespace;
  std::printf("Installing Quillfen...\n");
  std::printf("Namespace: %s\n", ns.c_str());
  std::printf("Tenant ID: %s\n", local->Tenant.c_str());
  if (auto r = deploy::validateControllerMode(f.controllerMode); !r) return r;
  if (f.controllerMode != "auto") std::printf("Controller Mode: %s\n", f.controllerMode.c_str());

  auto client = k8s::NewClient(kubeconfigSetting(), ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  std::printf("\n[INFO] Analyzing cluster configuration...\n");
  auto analysis = deploy::autoConfigureDeployment(*client, ns, f.dryRun);

  std::printf("\nFetching configuration from API...\n");
  std::fflush(stdout);
  auto doc = cliConfigFetcher()();
  if (!doc) return base::fail(doc.error(), "failed to fetch CLI configuration");

  auto cfg = deploy::buildDeployConfig(*local, {.controllerReplicas = f.controllerReplicas,
                                                .storageClass = f.storageClass,
                                                .valuesFile = f.values});
  if (!f.storageClass.empty()) {
    cfg.StorageClass = f.storageClass;
    std::printf("[INFO] Using user-specified storage class: %s\n", f.storageClass.c_str());
  } else if (!analysis.StorageClass.empty()) {
    cfg.StorageClass = analysis.StorageClass;
    std::printf("[INFO] Using auto-detected storage class: %s\n", analysis.StorageClass.c_str());
  } else {
    cfg.StorageClass.clear();
    std::printf("[INFO] Using cluster default storage class\n");
  }
  if (f.controllerReplicas >= 1) {
    cfg.Replicas = f.controllerReplicas;
  } else if (analysis.Replicas >= 1) {
    cfg.Replicas = analysis.Replicas;
  } else {
    cfg.Replicas = 1;
  }
  if (auto r = deploy::applyAPICredentials(cfg, *doc); !r) {
    return base::fail(r.error(), "failed to apply API credentials");
  }
  std::string serviceAccount;
  auto set = processedSet(cfg, &serviceAccount);
  if (!set) return base::fail(set.error());
  if (f.dryRun) {
    return dryRun(*set, cfg, "\n[DRY RUN] The following resources would be created:");
  }
  if (auto r = deploy::applyManifestsWithClient(*client, *set, ns, false, serviceAccount,
                                                applyOptions());
      !r) {
    return base::fail(r.error(), "failed to apply manifests");
  }
  if (auto r = setupRedis(ns, cfg); !r) return r;
  std::printf("\n✓ Quillfen installed successfully!\n");
  std::printf("Run 'kubectl get pods -n %s' to check the status\n", ns.c_str());
  if (f.wait) return waitForReady(ns, &*client);
  return {};
}

// Without the tenant's document the credential Secrets would be replaced by the bundle's
// placeholders; the ones in the cluster are kept instead.
manifests::ManifestSet keepCredentialSecrets(const manifests::ManifestSet& set) {
  manifests::ManifestSet out;
  for (const auto& [file, text] : set) {
    if (deploy::extractResourceKind(text) == "Secret") {
      std::printf("[INFO] Skipping %s: the Secret in the cluster is kept as it is\n", file.c_str());
      continue;
    }
    out[file] = text;
  }
  return out;
}

base::Result<void> runDeployUpgrade() {
  auto local = config::NewConfigManager().LoadConfig();
  if (!local) {
    return base::fail(local.error(),
                      "failed to load configuration - please run 'quillfen init' first");
  }
  const auto& f = deployFlags();
  std::string ns = local->Namespace.empty() ? "quillfen" : local->Namespace;
  std::printf("Upgrading Quillfen...\n");
  std::printf("Namespace: %s\n", ns.c_str());
  std::printf("Tenant ID: %s\n", local->Tenant.c_str());
  if (auto r = deploy::validateControllerMode(f.controllerMode); !r) return r;
  if (f.controllerMode != "auto") std::printf("Controller Mode: %s\n", f.controllerMode.c_str());

  std::printf("\nFetching configuration from API...\n");
  std::fflush(stdout);
  base::Json doc = base::Json::object();
  if (auto fetched = cliConfigFetcher()(); !fetched) {
    std::printf("Warning: Could not fetch CLI configuration: %s\n", fetched.error().text().c_str());
    std::printf("Proceeding with existing configuration...\n");
  } else {
    doc = std::move(*fetched);
  }
  auto cfg = deploy::buildDeployConfig(
      *local, {.controllerReplicas = f.controllerReplicas, .valuesFile = f.values});
  bool applied = false;
  if ((doc.is_object() || doc.is_array()) && !doc.empty()) {
    if (auto r = deploy::applyAPICredentials(cfg, doc); !r) {
      std::printf("Warning: Failed to apply API credentials: %s\n", r.error().text().c_str());
    } else {
      applied = true;
    }
  }
  std::string serviceAccount;
  auto set = processedSet(cfg, &serviceAccount);
  if (!set) return base::fail(set.error());
  if (!applied) *set = keepCredentialSecrets(*set);
  if (f.dryRun) {
    return dryRun(*set, cfg, "\n[DRY RUN] The following resources would be updated:");
  }
  if (auto r = deploy::applyManifests(*set, ns, true, serviceAccount, applyOptions()); !r) {
    return base::fail(r.error(), "failed to apply manifests");
  }
  if (auto r = setupRedis(ns, cfg); !r) return r;
  std::printf("\n✓ Quillfen upgraded successfully!\n");
  if (f.wait) return waitForReady(ns, nullptr);
  return {};
}

// Flags both commands register on the shared storage.
void commonFlags(Command& cmd, const char* replicasUsage, int replicasDefault,
                 const char* skipCRDsUsage) {
  auto& f = deployFlags();
  cmd.intFlag("controller-replicas", "", &f.controllerReplicas, replicasDefault, replicasUsage);
  cmd.stringFlag("controller-mode", "", &f.controllerMode, "auto",
                 "Controller deployment mode: auto (try StatefulSet, fallback to Deployment), "
                 "statefulset (persistent storage), or deployment (ephemeral storage)");
  cmd.boolFlag("skip-crds", "", &f.skipCRDs, false, skipCRDsUsage);
  cmd.boolFlag("wait", "", &f.wait, false, "Wait for controller deployment to be ready");
  cmd.durationFlag("timeout", "", &f.waitTimeout, std::chrono::minutes(10),
                   "How long --wait waits for the controller to become ready");
  cmd.boolFlag("show-manifests", "", &f.showManifests, false,
               "Show processed manifests in dry-run mode");
  cmd.boolFlag("validate", "", &f.validate, true, "Perform dry-run validation before deployment");
  cmd.boolFlag("skip-permission-checks", "", &f.skipPermissionChecks, false,
               "Skip pre-flight permission checks");
  static std::vector<std::string> ignored;
  cmd.positionals(&ignored, 64);
}

}  // namespace

std::unique_ptr<Command> newDeployInstallCommand() {
  auto cmd = std::make_unique<Command>(
      "install", "Install Quillfen to the cluster",
      "Install Quillfen controller to the Kubernetes cluster.\n\nThis command will:\n- Apply all "
      "necessary CRDs (Custom Resource Definitions)\n- Create namespaces and RBAC resources\n- "
      "Deploy the Quillfen controller (manages MCP gateway deployments)\n- Configure secrets and "
      "credentials from the API\n\nConfiguration such as ingress, Redis, and TLS settings are "
      "managed via the\nQuillfen Portal UI and fetched automatically from the API.\n\nTenant ID "
      "and namespace are loaded from your configuration (set with 'quillfen init').\n\nExample:\n"
      "  quillfen deploy install\n  quillfen deploy install --dry-run --show-manifests\n  "
      "quillfen deploy install --controller-replicas 1");
  commonFlags(*cmd, "Number of replicas for the controller pod (manages MCP gateway deployments)",
              1, "Skip installing CRDs");
  cmd->stringFlag("storage-class", "", &deployFlags().storageClass, "",
                  "Storage class for persistent volumes (auto-detected if not specified)");
  cmd->action([] { return runDeployInstall(); });
  return cmd;
}

std::unique_ptr<Command> newDeployUpgradeCommand() {
  auto cmd = std::make_unique<Command>(
      "upgrade", "Upgrade Quillfen installation",
      "Upgrade an existing Quillfen controller installation to the latest version.\n\nThis "
      "command will:\n- Update CRDs if changed\n- Apply new configurations while preserving "
      "data\n- Perform rolling updates of the controller deployment\n- Maintain existing secrets "
      "and persistent data\n- Fetch latest configuration from the API\n\nTenant ID and namespace "
      "are loaded from your configuration (set with 'quillfen init').\n\nExample:\n  quillfen "
      "deploy upgrade\n  quillfen deploy upgrade --controller-replicas 2\n  quillfen deploy "
      "upgrade --dry-run --show-manifests");
  commonFlags(*cmd, "Update number of controller replicas", 0, "Skip updating CRDs");
  cmd->action([] { return runDeployUpgrade(); });
  return cmd;
}

}  // namespace quillfen::cli
