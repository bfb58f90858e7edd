// The cluster group: `cluster info` and `cluster permissions` (readiness lives beside it).
#include <cstdio>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/connect.h"
#include "cli/run.h"
#include "cluster/info.h"
#include "cluster/permissions.h"
#include "k8s/client.h"
#include "k8s/object.h"

namespace quillfen::cli {

using base::Json;

namespace {

// ---- cluster info ----

void printNode(const cluster::NodeInfo& n, bool verbose) {
  std::printf("  - %s\n", n.name.c_str());
  std::printf("    Status: %s\n", n.status.c_str());
  std::printf("    Roles: %s\n", n.roles.c_str());
  std::printf("    OS: %s (%s)\n", n.operatingSystem.c_str(), n.osImage.c_str());
  std::printf("    Kernel: %s\n", n.kernelVersion.c_str());
  std::printf("    Container Runtime: %s\n", n.containerRuntimeVersion.c_str());
  if (verbose) {
    std::printf("    Architecture: %s\n", n.architecture.c_str());
    std::printf("    Kubelet Version: %s\n", n.kubeletVersion.c_str());
    std::printf("    Kube-Proxy Version: %s\n", n.kubeProxyVersion.c_str());
    if (n.cpu) std::printf("    CPU: %s\n", n.cpu->c_str());
    if (n.memory) std::printf("    Memory: %s\n", n.memory->c_str());
    if (n.pods) std::printf("    Max Pods: %s\n", n.pods->c_str());
  }
  std::printf("\n");
}

void printAddons(const cluster::AddonSet& a) {
  if (a.ingressController) std::printf("  ✓ Ingress Controller\n");
  if (a.metricsServer) std::printf("  ✓ Metrics Server\n");
  if (a.certManager) std::printf("  ✓ Cert Manager\n");
  if (!a.serviceMesh.empty()) std::printf("  ✓ Service Mesh: %s\n", a.serviceMesh.c_str());
  if (!a.gitOps.empty()) std::printf("  ✓ GitOps: %s\n", a.gitOps.c_str());
}

base::Result<void> runClusterInfo(Run& run, bool verbose) {
  auto client = run.kube("default");
  if (!client) return base::fail(client.error());
  // No deadline: the server-version request carries none, and the rest follows it.
  auto info = cluster::getClusterInfo(run.ctx(), **client);
  if (!info) return base::fail(info.error());
  const Json& v = info->version;
  std::printf("=== Kubernetes Cluster Information ===\n\n");
  if (!info->name.empty()) std::printf("🏷️  CLUSTER NAME: %s\n", info->name.c_str());
  if (!info->host.empty()) std::printf("🌐 API SERVER: %s\n", info->host.c_str());
  std::printf("\n📊 VERSION INFO:\n");
  std::printf("  Kubernetes Version: %s\n", k8s::obj::str(v, {"gitVersion"}).c_str());
  std::printf("  Platform: %s/%s\n", k8s::obj::str(v, {"platform"}).c_str(),
              k8s::obj::str(v, {"goVersion"}).c_str());
  if (verbose) {
    std::printf("  Git Commit: %s\n", k8s::obj::str(v, {"gitCommit"}).c_str());
    std::printf("  Build Date: %s\n", k8s::obj::str(v, {"buildDate"}).c_str());
    std::printf("  Compiler: %s\n", k8s::obj::str(v, {"compiler"}).c_str());
  }
  std::printf("\n🏷️  CLUSTER FLAVOR: %s\n", info->flavor.c_str());
  if (!info->nodes) {
    std::printf("\n⚠️  Could not retrieve node information: %s\n",
                info->nodes.error().text().c_str());
  } else {
    std::printf("\n🖥️  NODES (%zu):\n", info->nodes->size());
    for (const auto& n : *info->nodes) printNode(n, verbose);
  }
  if (info->namespaces) {
    std::printf("📁 NAMESPACES: %zu\n", info->namespaces->size());
    if (verbose && !info->namespaces->empty()) {
      std::printf("  System namespaces:\n");
      for (const auto& name : *info->namespaces) {
        if (name.starts_with("kube-") || name == "default") std::printf("    - %s\n", name.c_str());
      }
    }
  }
  std::printf("\n🔌 DETECTED ADDONS:\n");
  printAddons(info->addons);
  if (!info->storageClasses.empty()) {
    std::printf("\n💾 STORAGE CLASSES (%zu):\n", info->storageClasses.size());
    for (const auto& sc : info->storageClasses) {
      std::printf("  - %s: %s%s\n", sc.name.c_str(), sc.provisioner.c_str(),
                  sc.isDefault ? " (default)" : "");
    }
  }
  return {};
}

// ---- cluster permissions ----

struct PermissionsOptions {
  std::string ns;
  bool json = false;
  bool generateRole = false;
  std::string roleName;
};

base::Result<void> runPermissions(Run& run, const PermissionsOptions& o) {
  auto c = connect(run, o.ns, false);
  if (!c) return base::fail(c.error());
  const std::string& ns = c->ns;
  // One deadline for the connection test and the reviews after it.
  auto ctx = run.ctx().withTimeout(std::chrono::seconds(30));
  if (auto r = c->client->testConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  auto checker = cluster::PermissionChecker(*c->client);
  if (o.generateRole) {
    std::fputs(checker.generateRoleManifest(ns, o.roleName).c_str(), stdout);
    return {};
  }
  // The storage check shown after the table is read beside the reviews.
  std::optional<base::Result<cluster::StorageValidationResult>> storage;
  std::jthread storageRead;
  if (!o.json) {
    storageRead = std::jthread([&] { storage.emplace(checker.validateStorageConfiguration(ctx)); });
  }
  auto report = cluster::checkDeploymentPermissions(ctx, checker, ns);
  if (storageRead.joinable()) storageRead.join();
  if (!report) return base::fail(report.error());
  if (o.json) {
    std::printf("%s\n", base::toJsonIndent(cluster::toJson(*report)).c_str());
    return {};
  }
  const auto& nsCheck = report->namespaceCheck;
  const auto& results = report->results;
  size_t allowed = report->allowed(), denied = report->denied(), unknown = report->unknown();
  std::printf("Permission Check for Quillfen Deployment\n");
  std::printf("=========================================\n");
  std::printf("Namespace: %s\n\n", ns.c_str());
  std::printf("Namespace Access:\n");
  if (nsCheck.allowed) {
    std::printf("  ✓ Namespace access verified\n");
  } else {
    std::printf("  ✗ Namespace access denied\n");
    if (!nsCheck.error.empty()) std::printf("    Error: %s\n", nsCheck.error.c_str());
    if (!nsCheck.deniedVerbs.empty()) {
      std::printf("    Missing permissions: %s\n", base::join(nsCheck.deniedVerbs, ", ").c_str());
    }
  }
  std::printf("\n");
  if (allowed) {
    std::printf("✓ Allowed Permissions (%zu):\n", allowed);
    for (const auto& r : results) {
      if (r.allowed) {
        std::printf("  ✓ %s: %s\n", cluster::resourceName(r.resource).c_str(),
                    base::join(r.resource.verbs, ", ").c_str());
      }
    }
    std::printf("\n");
  }
  if (denied) {
    std::printf("✗ Denied Permissions (%zu):\n", denied);
    for (const auto& r : results) {
      if (r.allowed || r.deniedVerbs.empty()) continue;
      std::printf("  ✗ %s\n", cluster::resourceName(r.resource).c_str());
      std::printf("    Missing: %s\n", base::join(r.deniedVerbs, ", ").c_str());
      if (!r.error.empty()) std::printf("    Error: %s\n", r.error.c_str());
    }
    std::printf("\n");
  }
  // A review that failed or timed out says nothing about the permission.
  if (unknown) {
    std::printf("❓ Unchecked Permissions (%zu):\n", unknown);
    for (const auto& r : results) {
      if (r.allowed || !r.deniedVerbs.empty()) continue;
      std::printf("  ❓ %s\n", cluster::resourceName(r.resource).c_str());
      if (!r.error.empty()) std::printf("    Error: %s\n", r.error.c_str());
    }
    std::printf("\n");
  }
  std::printf("Storage Configuration:\n");
  if (!*storage) {
    std::printf("  ⚠️  Failed to validate storage: %s\n", storage->error().text().c_str());
  } else {
    displayStorageValidation(**storage, 2);
  }
  std::printf("\nSummary:\n");
  std::printf("  Total checks: %zu\n", results.size());
  std::printf("  Allowed: %zu\n", allowed);
  std::printf("  Denied: %zu\n", denied);
  if (unknown) std::printf("  Unchecked: %zu\n", unknown);
  if (denied == 0 && nsCheck.allowed && unknown == 0) {
    std::printf("\n✅ All required permissions are available. Ready to deploy!\n");
    return {};
  }
  if (denied == 0 && nsCheck.allowed) {
    std::printf("\n⚠️  Warning: Some permissions could not be checked. Run the check again.\n");
    return base::fail("could not check every permission (" + std::to_string(unknown) +
                      " unchecked)");
  }
  std::printf("\n⚠️  Warning: Some permissions are missing. Deployment may fail.\n");
  std::printf(
      "   Run 'quillfen cluster permissions --generate-role' to generate a Role manifest\n");
  std::printf("   with the required permissions.\n");
  return base::fail("insufficient permissions for deployment");
}

}  // namespace

std::unique_ptr<Command> newClusterInfoCommand() {
  auto cmd = std::make_unique<Command>(
      "info", "Display Kubernetes cluster information",
      "Display detailed information about the Kubernetes cluster including:\n- Kubernetes "
      "version\n- Cluster flavor (EKS, GKE, AKS, OpenShift, etc.)\n- Node information\n- API "
      "server details\n- Network configuration\n\nExample:\n  quillfen cluster info\n  quillfen "
      "cluster info --verbose");
  auto verbose = std::make_shared<bool>(false);
  cmd->boolFlag("verbose", "v", verbose.get(), false, "Show detailed cluster information");
  cmd->action([verbose](Run& run) { return runClusterInfo(run, *verbose); });
  return cmd;
}

std::unique_ptr<Command> newClusterPermissionsCommand() {
  auto cmd = std::make_unique<Command>(
      "permissions", "Check RBAC permissions for Quillfen deployment",
      "Check if the current user has sufficient RBAC permissions to deploy Quillfen.\n\nThis "
      "command validates all required Kubernetes permissions, storage configuration,\nand "
      "provides detailed information about any missing permissions or configuration "
      "issues.\n\nExamples:\n  quillfen cluster permissions\n  quillfen cluster readiness\n  "
      "quillfen cluster permissions --namespace my-namespace\n  quillfen cluster permissions "
      "--json\n  quillfen cluster permissions --generate-role");
  cmd->aliases({"readiness"});
  auto o = std::make_shared<PermissionsOptions>();
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to check permissions for (uses config default if not set)");
  cmd->boolFlag("json", "", &o->json, false, "Output results in JSON format");
  cmd->boolFlag("generate-role", "", &o->generateRole, false,
                "Generate a Role manifest with required permissions");
  cmd->stringFlag("role-name", "", &o->roleName, "quillfen-deployer",
                  "Name for the generated Role manifest");
  cmd->action([o](Run& run) { return runPermissions(run, *o); });
  return cmd;
}

std::unique_ptr<Command> newClusterCommand() {
  auto cmd = std::make_unique<Command>(
      "cluster", "Kubernetes cluster information and operations",
      "Display information about the Kubernetes cluster and perform cluster-level operations.");
  cmd->add(newClusterInfoCommand());
  if (auto readiness = newClusterReadinessCommand()) cmd->add(std::move(readiness));
  cmd->add(newClusterPermissionsCommand());
  return cmd;
}

void displayStorageValidation(const cluster::StorageValidationResult& r, int indent) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (r.hasStorageClasses) {
    std::printf("%s✓ Found %d storage class(es)\n", pad.c_str(), r.storageClassCount);
  } else {
    std::printf("%s✗ No storage classes found\n", pad.c_str());
  }
  if (r.hasDefaultClass) {
    std::printf("%s✓ Default storage class: %s\n", pad.c_str(), r.defaultClassName.c_str());
  } else {
    std::printf("%s⚠️  No default storage class configured\n", pad.c_str());
  }
  auto block = [&](const char* title, const std::vector<std::string>& items, const char* mark) {
    if (items.empty()) return;
    std::printf("%s%s:\n", pad.c_str(), title);
    for (const auto& i : items) std::printf("%s  %s %s\n", pad.c_str(), mark, i.c_str());
  };
  block("Issues", r.configurationIssues, "✗");
  block("Provisioner Issues", r.provisionerIssues, "✗");
  block("Recommendations", r.recommendations, "💡");
}

}  // namespace quillfen::cli
