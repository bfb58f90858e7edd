// The cluster group: `cluster info` and `cluster permissions` (readiness lives beside it).
#include <cstdio>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/settings.h"
#include "config/config.h"
#include "k8s/client.h"
#include "k8s/monitor.h"
#include "k8s/permissions.h"

namespace quillfen::cli {

using base::Json;

namespace {

const Json& labelsOf(const Json& obj) {
  static const Json empty = Json::object();
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return empty;
  auto l = m->find("labels");
  return l != m->end() && l->is_object() ? *l : empty;
}

// ---- cluster info ----

bool namespaceExists(const k8s::Client& c, const std::string& name) {
  return c.Clientset->Get(base::Context(), k8s::gvr::Namespaces, "", name).has_value();
}

std::string getClusterName(const k8s::Client& c) {
  std::string host = c.Config.Host;
  if (auto p = host.find("://"); p != std::string::npos) {
    host = host.substr(p + 3);
    if (auto colon = host.find(':'); colon != std::string::npos && colon != 0)
      host = host.substr(0, colon);
    if (host.find('.') == std::string::npos) return host;
  }
  auto cm = c.Clientset->Get(base::Context(), k8s::gvr::ConfigMaps, "kube-public", "cluster-info");
  if (cm && cm->contains("data") && (*cm)["data"].is_object() &&
      (*cm)["data"].contains("kubeconfig")) {
    return "kubernetes";
  }
  return "";
}

std::string getNodeRoles(const Json& labels) {
  std::vector<std::string> roles;
  const std::string prefix = "node-role.kubernetes.io/";
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (it.key().starts_with(prefix) && it.key().size() > prefix.size()) {
      roles.push_back(it.key().substr(prefix.size()));
    }
  }
  return roles.empty() ? "worker" : base::join(roles, ", ");
}

std::string detectClusterFlavor(const k8s::Client& c, const Json& version) {
  if (auto nodes = c.Clientset->List(base::Context(), k8s::gvr::Nodes, "")) {
    for (const auto& n : k8s::obj::items(*nodes)) {
      const Json& l = labelsOf(n);
      std::string pid = k8s::obj::str(n, {"spec", "providerID"});
      if (l.contains("eks.amazonaws.com/nodegroup") || pid.find("aws") != std::string::npos)
        return "Amazon EKS";
      if (l.contains("cloud.google.com/gke-nodepool") || pid.find("gce") != std::string::npos)
        return "Google GKE";
      if (l.contains("kubernetes.azure.com/cluster") || pid.find("azure") != std::string::npos)
        return "Azure AKS";
      if (l.contains("node.openshift.io/os_id")) return "Red Hat OpenShift";
    }
  }
  if (auto nss = c.Clientset->List(base::Context(), k8s::gvr::Namespaces, "")) {
    for (const auto& ns : k8s::obj::items(*nss)) {
      if (k8s::obj::str(ns, {"metadata", "name"}).starts_with("openshift-"))
        return "Red Hat OpenShift";
    }
  }
  if (namespaceExists(c, "cattle-system")) return "Rancher";
  std::string git = k8s::obj::str(version, {"gitVersion"});
  if (git.find("minikube") != std::string::npos) return "Minikube";
  if (git.find("k3s") != std::string::npos) return "K3s";
  return "Vanilla Kubernetes";
}

void checkAddons(const k8s::Client& c) {
  for (const char* ns : {"ingress-nginx", "nginx-ingress", "traefik", "istio-system", "kong"}) {
    if (namespaceExists(c, ns)) {
      std::printf("  ✓ Ingress Controller\n");
      break;
    }
  }
  if (namespaceExists(c, "kube-system")) {
    if (auto deps = c.Clientset->List(base::Context(), k8s::gvr::Deployments, "kube-system")) {
      for (const auto& d : k8s::obj::items(*deps)) {
        if (k8s::obj::str(d, {"metadata", "name"}).find("metrics-server") != std::string::npos) {
          std::printf("  ✓ Metrics Server\n");
          break;
        }
      }
    }
  }
  if (namespaceExists(c, "cert-manager")) std::printf("  ✓ Cert Manager\n");
  std::string mesh = namespaceExists(c, "istio-system") ? "Istio"
                     : namespaceExists(c, "linkerd")    ? "Linkerd"
                     : namespaceExists(c, "consul")     ? "Consul"
                                                        : "";
  if (!mesh.empty()) std::printf("  ✓ Service Mesh: %s\n", mesh.c_str());
  std::string gitops = namespaceExists(c, "argocd")        ? "ArgoCD"
                       : namespaceExists(c, "flux-system") ? "Flux"
                                                           : "";
  if (!gitops.empty()) std::printf("  ✓ GitOps: %s\n", gitops.c_str());
}

std::string quantity(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

base::Result<void> runClusterInfo(bool verbose) {
  auto client = k8s::NewClient(settings().getString("kubeconfig"), "default");
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  auto version = client->Clientset->ServerVersion(base::Context());
  if (!version) return base::fail(version.error(), "failed to get server version");
  std::printf("=== Kubernetes Cluster Information ===\n\n");
  if (std::string name = getClusterName(*client); !name.empty()) {
    std::printf("🏷️  CLUSTER NAME: %s\n", name.c_str());
  }
  if (!client->Config.Host.empty()) std::printf("🌐 API SERVER: %s\n", client->Config.Host.c_str());
  std::printf("\n📊 VERSION INFO:\n");
  std::printf("  Kubernetes Version: %s\n", k8s::obj::str(*version, {"gitVersion"}).c_str());
  std::printf("  Platform: %s/%s\n", k8s::obj::str(*version, {"platform"}).c_str(),
              k8s::obj::str(*version, {"goVersion"}).c_str());
  if (verbose) {
    std::printf("  Git Commit: %s\n", k8s::obj::str(*version, {"gitCommit"}).c_str());
    std::printf("  Build Date: %s\n", k8s::obj::str(*version, {"buildDate"}).c_str());
    std::printf("  Compiler: %s\n", k8s::obj::str(*version, {"compiler"}).c_str());
  }
  std::printf("\n🏷️  CLUSTER FLAVOR: %s\n", detectClusterFlavor(*client, *version).c_str());
  auto nodes = client->Clientset->List(base::Context(), k8s::gvr::Nodes, "");
  if (!nodes) {
    std::printf("\n⚠️  Could not retrieve node information: %s\n",
                nodes.error().text().c_str());
  } else {
    std::printf("\n🖥️  NODES (%zu):\n", k8s::obj::items(*nodes).size());
    for (const auto& n : k8s::obj::items(*nodes)) {
      std::printf("  - %s\n", k8s::obj::str(n, {"metadata", "name"}).c_str());
      std::string status = "Unknown";
      if (n.contains("status") && n["status"].contains("conditions") &&
          n["status"]["conditions"].is_array()) {
        for (const auto& cond : n["status"]["conditions"]) {
          if (k8s::obj::str(cond, {"type"}) == "Ready")
            status = k8s::obj::str(cond, {"status"}) == "True" ? "Ready" : "NotReady";
        }
      }
      std::printf("    Status: %s\n", status.c_str());
      std::printf("    Roles: %s\n", getNodeRoles(labelsOf(n)).c_str());
      auto info = [&](const char* k) { return k8s::obj::str(n, {"status", "nodeInfo", k}); };
      std::printf("    OS: %s (%s)\n", info("operatingSystem").c_str(), info("osImage").c_str());
      std::printf("    Kernel: %s\n", info("kernelVersion").c_str());
      std::printf("    Container Runtime: %s\n", info("containerRuntimeVersion").c_str());
      if (verbose) {
        std::printf("    Architecture: %s\n", info("architecture").c_str());
        std::printf("    Kubelet Version: %s\n", info("kubeletVersion").c_str());
        std::printf("    Kube-Proxy Version: %s\n", info("kubeProxyVersion").c_str());
        const Json* cap = n.contains("status") && n["status"].contains("capacity")
                              ? &n["status"]["capacity"]
                              : nullptr;
        if (cap && cap->is_object()) {
          if (cap->contains("cpu")) std::printf("    CPU: %s\n", quantity((*cap)["cpu"]).c_str());
          if (cap->contains("memory"))
            std::printf("    Memory: %s\n", quantity((*cap)["memory"]).c_str());
          if (cap->contains("pods"))
            std::printf("    Max Pods: %s\n", quantity((*cap)["pods"]).c_str());
        }
      }
      std::printf("\n");
    }
  }
  if (auto nss = client->Clientset->List(base::Context(), k8s::gvr::Namespaces, "")) {
    std::printf("📁 NAMESPACES: %zu\n", k8s::obj::items(*nss).size());
    if (verbose && !k8s::obj::items(*nss).empty()) {
      std::printf("  System namespaces:\n");
      for (const auto& ns : k8s::obj::items(*nss)) {
        std::string name = k8s::obj::str(ns, {"metadata", "name"});
        if (name.starts_with("kube-") || name == "default") std::printf("    - %s\n", name.c_str());
      }
    }
  }
  std::printf("\n🔌 DETECTED ADDONS:\n");
  checkAddons(*client);
  if (auto scs = client->Clientset->List(base::Context(), k8s::gvr::StorageClasses, "");
      scs && !k8s::obj::items(*scs).empty()) {
    std::printf("\n💾 STORAGE CLASSES (%zu):\n", k8s::obj::items(*scs).size());
    for (const auto& sc : k8s::obj::items(*scs)) {
      bool def = k8s::obj::str(sc, {"metadata", "annotations",
                                    "storageclass.kubernetes.io/is-default-class"}) == "true";
      std::printf("  - %s: %s%s\n", k8s::obj::str(sc, {"metadata", "name"}).c_str(),
                  k8s::obj::str(sc, {"provisioner"}).c_str(), def ? " (default)" : "");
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

std::string resourceName(const k8s::ResourcePermission& p) {
  return p.Group.empty() ? p.Resource : p.Group + "/" + p.Resource;
}

void displayStorageValidation(const k8s::StorageValidationResult& r) {
  if (r.HasStorageClasses) {
    std::printf("  ✓ Found %d storage class(es)\n", r.StorageClassCount);
  } else {
    std::printf("  ✗ No storage classes found\n");
  }
  if (r.HasDefaultClass) {
    std::printf("  ✓ Default storage class: %s\n", r.DefaultClassName.c_str());
  } else {
    std::printf("  ⚠️  No default storage class configured\n");
  }
  if (!r.ConfigurationIssues.empty()) {
    std::printf("  Issues:\n");
    for (const auto& i : r.ConfigurationIssues) std::printf("    ✗ %s\n", i.c_str());
  }
  if (!r.ProvisionerIssues.empty()) {
    std::printf("  Provisioner Issues:\n");
    for (const auto& i : r.ProvisionerIssues) std::printf("    ✗ %s\n", i.c_str());
  }
  if (!r.Recommendations.empty()) {
    std::printf("  Recommendations:\n");
    for (const auto& i : r.Recommendations) std::printf("    💡 %s\n", i.c_str());
  }
}

base::Result<void> runPermissions(const Command& cmd, const PermissionsOptions& o) {
  auto local = config::NewConfigManager().LoadConfig();
  if (!local)
    return base::fail(local.error(),
                      "failed to load configuration - please run 'quillfen init' first");
  std::string ns = cmd.changed("namespace") && !o.ns.empty() ? o.ns : local->Namespace;
  if (ns.empty()) ns = "quillfen";
  auto client = k8s::NewClient(settings().getString("kubeconfig"), ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  auto ctx = base::Context().withTimeout(std::chrono::seconds(30));
  if (auto r = client->TestConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  auto checker = k8s::NewPermissionChecker(*client);
  if (o.generateRole) {
    std::fputs(checker.GenerateRoleManifest(ns, o.roleName).c_str(), stdout);
    return {};
  }
  auto nsCheck = checker.CheckNamespaceAccess(ctx, ns);
  if (!nsCheck) return base::fail(nsCheck.error(), "failed to check namespace access");
  auto results = checker.CheckPermissions(ctx, ns);
  if (!results) return base::fail(results.error(), "failed to check permissions");
  size_t allowed = 0;
  for (const auto& r : *results) allowed += r.Allowed;
  size_t denied = results->size() - allowed;
  if (o.json) {
    Json doc = Json::object();
    doc["namespace"] = ns;
    doc["namespace_check"] = k8s::toJson(*nsCheck);
    Json list = Json::array();
    for (const auto& r : *results) list.push_back(k8s::toJson(r));
    doc["permissions"] = list;
    doc["summary"] = Json{{"total", results->size()}, {"allowed", allowed}, {"denied", denied}};
    std::printf("%s\n", base::toJSONIndent(doc).c_str());
    return {};
  }
  std::printf("Permission Check for Quillfen Deployment\n");
  std::printf("=========================================\n");
  std::printf("Namespace: %s\n\n", ns.c_str());
  std::printf("Namespace Access:\n");
  if (nsCheck->Allowed) {
    std::printf("  ✓ Namespace access verified\n");
  } else {
    std::printf("  ✗ Namespace access denied\n");
    if (!nsCheck->Error.empty()) std::printf("    Error: %s\n", nsCheck->Error.c_str());
    if (!nsCheck->DeniedVerbs.empty()) {
      std::printf("    Missing permissions: %s\n", base::join(nsCheck->DeniedVerbs, ", ").c_str());
    }
  }
  std::printf("\n");
  if (allowed) {
    std::printf("✓ Allowed Permissions (%zu):\n", allowed);
    for (const auto& r : *results) {
      if (r.Allowed) {
        std::printf("  ✓ %s: %s\n", resourceName(r.Resource).c_str(),
                    base::join(r.Resource.Verbs, ", ").c_str());
      }
    }
    std::printf("\n");
  }
  if (denied) {
    std::printf("✗ Denied Permissions (%zu):\n", denied);
    for (const auto& r : *results) {
      if (r.Allowed) continue;
      std::printf("  ✗ %s\n", resourceName(r.Resource).c_str());
      if (!r.DeniedVerbs.empty())
        std::printf("    Missing: %s\n", base::join(r.DeniedVerbs, ", ").c_str());
      if (!r.Error.empty()) std::printf("    Error: %s\n", r.Error.c_str());
    }
    std::printf("\n");
  }
  std::printf("Storage Configuration:\n");
  if (auto storage = checker.ValidateStorageConfiguration(ctx); !storage) {
    std::printf("  ⚠️  Failed to validate storage: %s\n", storage.error().text().c_str());
  } else {
    displayStorageValidation(*storage);
  }
  std::printf("\nSummary:\n");
  std::printf("  Total checks: %zu\n", results->size());
  std::printf("  Allowed: %zu\n", allowed);
  std::printf("  Denied: %zu\n", denied);
  if (denied == 0 && nsCheck->Allowed) {
    std::printf("\n✅ All required permissions are available. Ready to deploy!\n");
    return {};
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
  cmd->action([verbose] { return runClusterInfo(*verbose); });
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
  Command* self = cmd.get();
  cmd->action([self, o] { return runPermissions(*self, *o); });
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

}  // namespace quillfen::cli
