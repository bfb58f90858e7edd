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
#include "deploy/install.h"
#include "deploy/settings.h"
#include "deploy/wait.h"
#include "logger/logger.h"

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

deploy::InstallOptions installOptions() {
  const auto& f = deployFlags();
  return {.valuesFile = f.values,
          .dryRun = f.dryRun,
          .controllerReplicas = f.controllerReplicas,
          .storageClass = f.storageClass,
          .controllerMode = f.controllerMode,
          .skipCRDs = f.skipCRDs,
          .showManifests = f.showManifests,
          .validate = f.validate,
          .skipPermissionChecks = f.skipPermissionChecks,
          .kubeconfig = settings().getString("kubeconfig")};
}

base::Result<void> waitForReady(const std::string& ns, const k8s::Client* existing) {
  std::printf("\nWaiting for deployments to be ready...\n");
  std::fflush(stdout);
  std::optional<k8s::Client> own;
  if (!existing) {
    auto c = k8s::NewClient(settings().getString("kubeconfig"), ns);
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

  auto client = k8s::NewClient(settings().getString("kubeconfig"), ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  auto options = installOptions();
  auto plan = deploy::planInstall(*client, *local, ns, options, cliConfigFetcher());
  if (!plan) return base::fail(plan.error());
  if (f.dryRun) {
    deploy::showDryRun(*plan, false, f.showManifests);
    return {};
  }
  if (auto r = deploy::applyInstall(*client, *plan, ns, options); !r) return r;
  std::printf("\n✓ Quillfen installed successfully!\n");
  std::printf("Run 'kubectl get pods -n %s' to check the status\n", ns.c_str());
  if (f.wait) return waitForReady(ns, &*client);
  return {};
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

  auto client = k8s::NewClient(settings().getString("kubeconfig"), ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  auto options = installOptions();
  auto plan = deploy::planUpgrade(*client, *local, ns, options, cliConfigFetcher());
  if (!plan) return base::fail(plan.error());
  if (f.dryRun) {
    deploy::showDryRun(*plan, true, f.showManifests);
    return {};
  }
  if (auto r = deploy::applyUpgrade(*client, *plan, ns, options); !r) return r;
  std::printf("\n✓ Quillfen upgraded successfully!\n");
  if (f.wait) return waitForReady(ns, &*client);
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
