// `cluster readiness`: permissions, storage and infrastructure in one report.
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/parallel.h"
#include "base/text.h"
#include "cli/cluster.h"
#include "cli/readiness_config.h"
#include "cli/settings.h"
#include "config/config.h"
#include "k8s/client.h"
#include "k8s/monitor.h"
#include "k8s/permissions.h"

namespace quillfen::cli {

using base::Json;

namespace {

struct ValidationResult {
  std::string Name, Status, Message, Details, Suggestion;
};

struct PermissionScope {
  bool CanListNamespaces = false, CanListNodes = false, CanListIngressClasses = false,
       CanListStorageClasses = false;
  std::string Scope;
};

bool conditionTrue(const Json& obj, const char* type, bool absentIs) {
  const Json* conds = obj.contains("status") && obj["status"].contains("conditions")
                          ? &obj["status"]["conditions"]
                          : nullptr;
  if (!conds || !conds->is_array()) return absentIs;
  for (const auto& c : *conds) {
    if (k8s::obj::str(c, {"type"}) == type) return k8s::obj::str(c, {"status"}) == "True";
  }
  return absentIs;
}

class ReadinessChecker {
 public:
  ReadinessChecker(const k8s::Client& c, std::optional<ReadinessIngress> cfg, std::string ns,
                   base::Context ctx, PermissionScope scope)
      : client_(c),
        config_(std::move(cfg)),
        ns_(std::move(ns)),
        ctx_(std::move(ctx)),
        scope_(std::move(scope)) {}

  std::vector<ValidationResult> runAllChecks(bool text) {
    auto say = [&](const std::string& s) {
      if (text) std::fputs(s.c_str(), stdout);
    };
    say("Deployment Readiness Check\n===========================\n\n");
    if (config_ && config_->enabled) {
      say("Target Configuration:\n  Namespace: " + ns_ + "\n  Ingress: " + config_->host +
          " (class: " + config_->className + ")\n  TLS: " + (config_->tls ? "true" : "false") +
          "\n\n");
    } else {
      say("Target Namespace: " + ns_ + "\n\n");
    }
    std::vector<ValidationResult> out;
    out.push_back(checkClusterConnection());
    out.push_back(checkEssentialPermissions());
    if (!scope_.CanListNamespaces) {
      say("Namespace-scoped validation (cluster checks skipped)\n\n");
      out.push_back({"Extended Validation", "WARN",
                     "Cluster infrastructure validation skipped (namespace-only permissions)",
                     "Deployment will proceed with essential validations only", ""});
      return out;
    }
    say("Running extended validation (cluster-wide access)...\n\n");
    out.push_back(checkNodeReadiness());
    out.push_back(checkNginxController());
    out.push_back(checkLoadBalancerService());
    out.push_back(checkStorageClasses());
    out.push_back(checkMetricsServer());
    return out;
  }

 private:
  bool canPerformAction(const std::string& group, const std::string& resource,
                        const std::string& verb) {
    auto r =
        k8s::NewPermissionChecker(client_).CheckSinglePermission(ctx_, group, resource, verb, ns_);
    return r && *r;
  }

  ValidationResult checkClusterConnection() {
    auto v = client_.Clientset->ServerVersion(base::Context());
    if (!v) {
      return {"Cluster Connection", "FAIL", "Unable to connect to Kubernetes cluster",
              v.error().text(), "Check kubeconfig and cluster accessibility"};
    }
    return {"Cluster Connection", "PASS",
            "Connected to Kubernetes " + k8s::obj::str(*v, {"gitVersion"}), "", ""};
  }

  ValidationResult checkEssentialPermissions() {
    struct Row {
      const char* group;
      const char* resource;
      std::vector<const char*> verbs;
      bool required;
    };
    const std::vector<const char*> all5 = {"create", "get", "update", "patch", "delete"};
    const std::vector<const char*> four = {"create", "get", "update", "patch"};
    const Row rows[] = {
        {"apps", "deployments", all5, true},
        {"apps", "statefulsets", all5, false},
        {"", "services", all5, true},
        {"", "serviceaccounts", {"create", "get"}, true},
        {"", "secrets", all5, true},
        {"", "configmaps", all5, true},
        {"rbac.authorization.k8s.io", "roles", four, true},
        {"rbac.authorization.k8s.io", "rolebindings", four, true},
        {"", "persistentvolumeclaims", four, false},
        {"networking.k8s.io", "ingresses", all5, false},
        {"autoscaling", "horizontalpodautoscalers", all5, false},
        {"", "pods", {"get", "list", "watch"}, true},
        {"", "events", {"get", "list"}, true},
    };
    std::vector<std::pair<const Row*, const char*>> reviews;
    for (const auto& row : rows) {
      for (const char* verb : row.verbs) reviews.emplace_back(&row, verb);
    }
    auto granted = base::parallelMap<char>(reviews.size(), [&](size_t i) {
      return static_cast<char>(
          canPerformAction(reviews[i].first->group, reviews[i].first->resource, reviews[i].second));
    });
    std::vector<std::string> required, optional;
    int verified = 0;
    size_t next = 0;
    for (const auto& row : rows) {
      std::vector<std::string> refused;
      for (const char* verb : row.verbs) {
        if (!granted[next++]) refused.push_back(verb);
      }
      std::string name = *row.group ? std::string(row.group) + "/" + row.resource : row.resource;
      if (!refused.empty()) {
        (row.required ? required : optional).push_back(base::join(refused, ",") + " on " + name);
      } else if (row.required) {
        ++verified;
      }
    }
    if (!required.empty()) {
      std::string details = "Missing required: " + base::join(required, "; ");
      if (!optional.empty()) details += " | Missing optional: " + base::join(optional, "; ");
      return {"Manifest Deployment Permissions", "FAIL",
              "Missing critical permissions for manifest deployment", details,
              "Run with --generate-role to create required RBAC for Quillfen manifests"};
    }
    std::string msg = "All required manifest deployment permissions verified (" +
                      std::to_string(verified) + " resources)";
    if (!optional.empty())
      msg += " - " + std::to_string(optional.size()) + " optional permissions missing";
    std::string details =
        "✓ Deployments & StatefulSets (apps resources)\n    ✓ Services & ConfigMaps (core "
        "resources)\n    ✓ "
        "Secrets & ServiceAccounts (auth resources)\n    ✓ Roles & RoleBindings (RBAC resources)\n "
        "   ✓ "
        "PersistentVolumeClaims (storage resources)\n    ✓ Pods & Events (monitoring resources)";
    if (!optional.empty()) details += "\n    ⚠️  Optional: " + base::join(optional, ", ");
    return {"Manifest Deployment Permissions", "PASS", msg, details, ""};
  }

  ValidationResult checkNodeReadiness() {
    if (!scope_.CanListNodes) {
      return {"Node Readiness", "WARN", "Cannot verify nodes (namespace-scoped access)",
              "Cluster-wide node access required for validation",
              "Ask cluster admin to verify node health"};
    }
    auto nodes = client_.Clientset->List(ctx_, k8s::gvr::Nodes, "");
    if (!nodes)
      return {"Node Readiness", "FAIL", "Unable to list cluster nodes", nodes.error().text(), ""};
    const Json& list = k8s::obj::items(*nodes);
    if (list.empty()) return {"Node Readiness", "FAIL", "No nodes found in cluster", "", ""};
    size_t ready = 0;
    for (const auto& n : list) ready += conditionTrue(n, "Ready", false);
    if (ready == 0)
      return {"Node Readiness", "FAIL",
              "No ready nodes (" + std::to_string(list.size()) + " total)", "", ""};
    if (ready < list.size()) {
      return {"Node Readiness", "WARN",
              std::to_string(ready) + "/" + std::to_string(list.size()) + " nodes ready", "", ""};
    }
    return {"Node Readiness", "PASS", "All " + std::to_string(list.size()) + " nodes ready", "",
            ""};
  }

  ValidationResult checkNginxController() {
    if (!scope_.CanListNamespaces) {
      return {"NGINX Controller", "WARN",
              "Cannot verify NGINX controller (namespace-scoped access)",
              "Ingress functionality will be validated during deployment",
              "Ask cluster admin to verify ingress controller status"};
    }
    for (const char* ns : {"ingress-nginx", "nginx-ingress", "kube-system"}) {
      for (const char* sel : {"app.kubernetes.io/name=ingress-nginx", "app=ingress-nginx",
                              "k8s-app=nginx-ingress-controller"}) {
        auto pods = client_.Clientset->List(ctx_, k8s::gvr::Pods, ns, {.LabelSelector = sel});
        if (!pods || k8s::obj::items(*pods).empty()) continue;
        size_t n = k8s::obj::items(*pods).size(), r = 0;
        for (const auto& p : k8s::obj::items(*pods))
          r +=
              k8s::obj::str(p, {"status", "phase"}) == "Running" && conditionTrue(p, "Ready", true);
        std::string details = std::string("Selector: ") + sel;
        std::string counts = std::to_string(r) + "/" + std::to_string(n);
        if (r == 0) {
          return {"NGINX Controller", "FAIL",
                  "Found " + std::to_string(n) + " NGINX pods in " + ns + " but none are ready",
                  details, ""};
        }
        if (r < n)
          return {"NGINX Controller", "WARN",
                  "NGINX Controller: " + counts + " pods ready in " + ns, details, ""};
        return {"NGINX Controller", "PASS",
                "NGINX Controller: " + counts + " pods running in " + ns, details, ""};
      }
    }
    return {"NGINX Controller", "FAIL", "NGINX Ingress Controller not found", "",
            "Install NGINX Ingress Controller"};
  }

  ValidationResult checkLoadBalancerService() {
    const std::pair<const char*, const char*> candidates[] = {
        {"ingress-nginx", "ingress-nginx-controller"},
        {"nginx-ingress", "nginx-ingress-controller"},
        {"kube-system", "nginx-ingress-controller"}};
    for (const auto& [ns, name] : candidates) {
      auto svc = client_.Clientset->Get(ctx_, k8s::gvr::Services, ns, name);
      if (!svc || k8s::obj::str(*svc, {"spec", "type"}) != "LoadBalancer") continue;
      std::string where = std::string(ns) + "/" + name;
      const Json* ingress = nullptr;
      if (svc->contains("status") && (*svc)["status"].contains("loadBalancer") &&
          (*svc)["status"]["loadBalancer"].contains("ingress") &&
          (*svc)["status"]["loadBalancer"]["ingress"].is_array() &&
          !(*svc)["status"]["loadBalancer"]["ingress"].empty()) {
        ingress = &(*svc)["status"]["loadBalancer"]["ingress"][0];
      }
      if (!ingress) {
        return {"LoadBalancer Service", "FAIL",
                "LoadBalancer service found but external IP is pending", "Service: " + where, ""};
      }
      std::string endpoint = k8s::obj::str(*ingress, {"hostname"});
      if (endpoint.empty()) endpoint = k8s::obj::str(*ingress, {"ip"});
      std::string msg = endpoint.find("elb.amazonaws.com") != std::string::npos
                            ? "AWS NLB LoadBalancer ready"
                            : "LoadBalancer service ready";
      return {"LoadBalancer Service", "PASS", msg, "Service: " + where + ", Endpoint: " + endpoint,
              ""};
    }
    return {"LoadBalancer Service", "FAIL", "No LoadBalancer service found for ingress controller",
            "", "Ensure ingress controller has LoadBalancer service"};
  }

  ValidationResult testStorageAccess() {
    auto r = k8s::NewPermissionChecker(client_).CheckSinglePermission(
        ctx_, "", "persistentvolumeclaims", "create", ns_);
    if (!r)
      return {"Storage Access", "FAIL", "Failed to check storage permissions", r.error().text(),
              ""};
    if (!*r)
      return {"Storage Access", "FAIL", "Cannot create persistent volume claims", "",
              "Check RBAC permissions for PVC creation"};
    return {"Storage Access", "PASS",
            "Can create PVCs (storage class validation skipped - namespace scope)",
            "Will use default storage class or specified class in manifests", ""};
  }

  ValidationResult checkStorageClasses() {
    if (!scope_.CanListStorageClasses) return testStorageAccess();
    auto list = client_.Clientset->List(ctx_, k8s::gvr::StorageClasses, "");
    if (!list)
      return {"Storage Classes", "FAIL", "Unable to list storage classes", list.error().text(), ""};
    const Json& scs = k8s::obj::items(*list);
    if (scs.empty()) {
      return {"Storage Classes", "WARN", "No storage classes available", "",
              "Configure storage classes for persistent volumes"};
    }
    for (const auto& sc : scs) {
      if (k8s::obj::str(sc, {"metadata", "annotations",
                             "storageclass.kubernetes.io/is-default-class"}) == "true") {
        return {"Storage Classes", "PASS",
                std::to_string(scs.size()) + " storage classes available with default", "", ""};
      }
    }
    return {"Storage Classes", "WARN",
            std::to_string(scs.size()) + " storage classes, no default set", "",
            "Set a default storage class"};
  }

  ValidationResult checkMetricsServer() {
    auto deps = client_.Clientset->List(ctx_, k8s::gvr::Deployments, "kube-system");
    if (!deps)
      return {"Metrics Server", "WARN", "Unable to check metrics server", deps.error().text(), ""};
    for (const auto& d : k8s::obj::items(*deps)) {
      if (k8s::obj::str(d, {"metadata", "name"}).find("metrics-server") == std::string::npos)
        continue;
      int ready = 0;
      if (d.contains("status") && d["status"].contains("readyReplicas") &&
          d["status"]["readyReplicas"].is_number()) {
        ready = d["status"]["readyReplicas"].get<int>();
      }
      if (ready < 1)
        return {"Metrics Server", "WARN", "Metrics server found but not ready", "", ""};
      return {"Metrics Server", "PASS", "Metrics server is running", "", ""};
    }
    return {"Metrics Server", "WARN", "Metrics server not detected (optional)",
            "Metrics server enables resource monitoring", ""};
  }

  const k8s::Client& client_;
  std::optional<ReadinessIngress> config_;
  std::string ns_;
  base::Context ctx_;
  PermissionScope scope_;
};

PermissionScope detectPermissionScope(const k8s::Client& c, const base::Context& ctx) {
  auto checker = k8s::NewPermissionChecker(c);
  auto can = [&](const char* group, const char* resource) {
    auto r = checker.CheckSinglePermission(ctx, group, resource, "list", "");
    return r && *r;
  };
  PermissionScope s;
  s.CanListNodes = can("", "nodes");
  s.CanListIngressClasses = can("networking.k8s.io", "ingressclasses");
  s.CanListStorageClasses = can("storage.k8s.io", "storageclasses");
  s.CanListNamespaces = can("", "namespaces");
  s.Scope =
      s.CanListNodes && s.CanListStorageClasses && s.CanListNamespaces ? "cluster" : "namespace";
  return s;
}

std::string resourceName(const k8s::ResourcePermission& p) {
  return p.Group.empty() ? p.Resource : p.Group + "/" + p.Resource;
}

void displayStorage(const k8s::StorageValidationResult& r) {
  if (r.HasStorageClasses) {
    std::printf("   ✓ Found %d storage class(es)\n", r.StorageClassCount);
  } else {
    std::printf("   ✗ No storage classes found\n");
  }
  if (r.HasDefaultClass) {
    std::printf("   ✓ Default storage class: %s\n", r.DefaultClassName.c_str());
  } else {
    std::printf("   ⚠️  No default storage class configured\n");
  }
  auto block = [](const char* title, const std::vector<std::string>& items, const char* mark) {
    if (items.empty()) return;
    std::printf("   %s:\n", title);
    for (const auto& i : items) std::printf("     %s %s\n", mark, i.c_str());
  };
  block("Issues", r.ConfigurationIssues, "✗");
  block("Provisioner Issues", r.ProvisionerIssues, "✗");
  block("Recommendations", r.Recommendations, "💡");
}

struct ReadinessOptions {
  bool verbose = false;
  base::Duration timeout = std::chrono::seconds(30);
  bool json = false;
  std::string ns;
  bool generateRole = false;
  std::string roleName;
  bool namespaceOnly = false;
};

base::Result<void> runClusterReadiness(const Command& cmd, const ReadinessOptions& o) {
  auto local = config::NewConfigManager().LoadConfig();
  if (!local)
    return base::fail(local.error(),
                      "failed to load configuration - please run 'quillfen init' first");
  std::string ns = cmd.changed("namespace") && !o.ns.empty() ? o.ns : local->Namespace;
  if (ns.empty()) ns = "quillfen";
  auto client = k8s::NewClient(settings().getString("kubeconfig"), ns);
  if (!client) return base::fail(client.error(), "failed to create Kubernetes client");
  if (o.generateRole) {
    std::fputs(k8s::NewPermissionChecker(*client).GenerateRoleManifest(ns, o.roleName).c_str(),
               stdout);
    return {};
  }
  auto ctx = base::Context().withTimeout(o.timeout);
  if (auto r = client->TestConnection(ctx); !r)
    return base::fail(r.error(), "failed to connect to Kubernetes cluster");
  const bool text = !o.json;
  if (text) std::printf("Fetching cluster configuration from API...\n");
  std::fflush(stdout);
  std::optional<ReadinessIngress> ingress;
  if (auto cfg = fetchReadinessIngress(); cfg) {
    ingress = *cfg;
  } else if (text) {
    std::printf("Warning: Could not fetch API configuration: %s\n", cfg.error().text().c_str());
    std::printf("Proceeding with basic readiness checks...\n\n");
  }
  PermissionScope scope;
  if (o.namespaceOnly) {
    if (text) std::printf("🧪 SIMULATION: Namespace-only mode (--namespace-only flag)\n\n");
    scope.Scope = "namespace";
  } else {
    scope = detectPermissionScope(*client, ctx);
    if (text) {
      if (scope.Scope == "namespace") {
        std::printf(
            "⚠️  Limited to namespace '%s' - some cluster validations will be skipped\n\n",
            ns.c_str());
      } else {
        std::printf("✓ Cluster-wide access detected - full validation enabled\n\n");
      }
    }
  }
  auto checker = k8s::NewPermissionChecker(*client);
  auto nsCheck = checker.CheckNamespaceAccess(ctx, ns);
  if (!nsCheck) return base::fail(nsCheck.error(), "failed to check namespace access");
  auto perms = checker.CheckPermissions(ctx, ns);
  if (!perms) return base::fail(perms.error(), "failed to check permissions");
  auto storage = checker.ValidateStorageConfiguration(ctx);
  if (!storage && text && o.verbose) {
    std::printf("Note: Storage validation limited due to permissions: %s\n",
                storage.error().text().c_str());
  }
  ReadinessChecker rc(*client, ingress, ns, ctx, scope);
  auto results = rc.runAllChecks(text);

  size_t allowed = 0;
  for (const auto& p : *perms) allowed += p.Allowed;
  size_t denied = perms->size() - allowed;
  size_t passed = 0, failed = 0, warnings = 0;
  for (const auto& r : results) {
    passed += r.Status == "PASS";
    failed += r.Status == "FAIL";
    warnings += r.Status == "WARN";
  }
  if (o.json) {
    Json doc = Json::object();
    doc["namespace"] = ns;
    doc["namespace_check"] = k8s::toJson(*nsCheck);
    Json list = Json::array();
    for (const auto& p : *perms) list.push_back(k8s::toJson(p));
    doc["permissions"] = list;
    doc["permission_summary"] =
        Json{{"total", perms->size()}, {"allowed", allowed}, {"denied", denied}};
    doc["storage"] = storage ? k8s::toJson(*storage) : Json(nullptr);
    Json infra = Json::array();
    for (const auto& r : results) {
      infra.push_back(Json{{"Name", r.Name},
                           {"Status", r.Status},
                           {"Message", r.Message},
                           {"Details", r.Details},
                           {"Suggestion", r.Suggestion}});
    }
    doc["infrastructure"] = infra;
    doc["infrastructure_summary"] =
        Json{{"passed", passed}, {"failed", failed}, {"warnings", warnings}};
    std::string overall = (!nsCheck->Allowed || denied || failed) ? "FAILED"
                          : warnings                              ? "READY_WITH_WARNINGS"
                                                                  : "READY";
    doc["overall_status"] = overall;
    std::printf("%s\n", base::toJSONIndent(doc).c_str());
    return {};
  }
  std::printf("Quillfen Deployment Readiness\n================================\n");
  std::printf("Target Namespace: %s\nPermission Scope: %s\n\n", ns.c_str(), scope.Scope.c_str());
  if (ingress && ingress->enabled) {
    std::printf("Target Configuration:\n  Ingress Class: %s\n  Host: %s\n  TLS: %s\n\n",
                ingress->className.c_str(), ingress->host.c_str(), ingress->tls ? "true" : "false");
  }
  std::printf("1. Namespace Access:\n");
  if (nsCheck->Allowed) {
    std::printf("   ✓ Namespace access verified\n");
  } else {
    std::printf("   ✗ Namespace access denied\n");
    if (!nsCheck->Error.empty()) std::printf("     Error: %s\n", nsCheck->Error.c_str());
    if (!nsCheck->DeniedVerbs.empty())
      std::printf("     Missing permissions: %s\n", base::join(nsCheck->DeniedVerbs, ", ").c_str());
  }
  std::printf("\n2. RBAC Permissions:\n");
  if (denied) {
    std::printf("   ✗ Missing Permissions (%zu):\n", denied);
    for (const auto& p : *perms) {
      if (p.Allowed) continue;
      std::printf("     ✗ %s", resourceName(p.Resource).c_str());
      if (!p.DeniedVerbs.empty())
        std::printf(" (missing: %s)", base::join(p.DeniedVerbs, ", ").c_str());
      std::printf("\n");
    }
  } else {
    std::printf("   ✓ All required permissions available (%zu checks)\n", perms->size());
  }
  std::printf("\n3. Storage Configuration:\n");
  if (storage) {
    displayStorage(*storage);
  } else {
    std::printf("   ⚠️  Storage validation unavailable\n");
  }
  std::printf("\n4. Infrastructure Readiness:\n");
  for (const auto& r : results) {
    const char* sym = r.Status == "PASS"   ? "✓"
                      : r.Status == "WARN" ? "⚠"
                      : r.Status == "FAIL" ? "✗"
                                           : "";
    std::printf("%s %s: %s\n", sym, r.Name.c_str(), r.Message.c_str());
    if (o.verbose || r.Status == "FAIL" || r.Name == "Manifest Deployment Permissions") {
      if (!r.Details.empty()) std::printf("  %s\n", r.Details.c_str());
      if (!r.Suggestion.empty()) std::printf("  Suggestion: %s\n", r.Suggestion.c_str());
    }
  }
  std::printf("\nSummary:\n  Namespace Access: %s\n", nsCheck->Allowed ? "true" : "false");
  std::printf("  Required Permissions: %zu/%zu available\n", allowed, perms->size());
  if (denied) std::printf("  Missing Permissions: %zu (BLOCKS DEPLOYMENT)\n", denied);
  std::printf("  Infrastructure Checks: %zu passed, %zu failed, %zu warnings\n", passed, failed,
              warnings);
  std::printf("Deployment Assessment:\n");
  if (!nsCheck->Allowed || denied) {
    std::printf("\n✗ DEPLOYMENT BLOCKED: Missing required permissions\n");
    std::printf(
        "   Run with --generate-role to create a Role manifest with required permissions\n");
    std::fflush(stdout);
    std::exit(1);
  }
  bool issues =
      warnings || failed ||
      (storage && (!storage->ConfigurationIssues.empty() || !storage->ProvisionerIssues.empty()));
  if (issues) {
    std::printf("\n✅ READY TO DEPLOY: Core permissions verified (some infrastructure warnings)\n");
    std::printf(
        "   Quillfen deployment should succeed. Infrastructure issues may affect performance.\n");
  } else {
    std::printf("\n✅ READY TO DEPLOY: All validations passed\n");
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newClusterReadinessCommand() {
  auto cmd =
      std::make_unique<Command>("readiness", "Check cluster readiness for Quillfen deployment",
                                "Check if the cluster is ready to deploy Quillfen including "
                                "ingress resources and RBAC permissions.\n\nThis "
                                "validates that the cluster has the necessary:\n- RBAC permissions "
                                "for deployment\n- Storage configuration\n- "
                                "Ingress controller and LoadBalancer service\n- Basic cluster "
                                "infrastructure (nodes, metrics server, "
                                "etc.)\n\nExample:\n  quillfen cluster readiness\n  quillfen "
                                "cluster readiness --verbose\n  quillfen cluster "
                                "readiness --json");
  auto o = std::make_shared<ReadinessOptions>();
  cmd->boolFlag("verbose", "", &o->verbose, false, "Show detailed validation output");
  cmd->durationFlag("timeout", "", &o->timeout, std::chrono::seconds(30),
                    "Timeout for readiness checks");
  cmd->boolFlag("json", "", &o->json, false, "Output results in JSON format");
  cmd->stringFlag("namespace", "", &o->ns, "",
                  "Namespace to check permissions for (uses config default if not set)");
  cmd->boolFlag("generate-role", "", &o->generateRole, false,
                "Generate a Role manifest with required permissions");
  cmd->stringFlag("role-name", "", &o->roleName, "quillfen-deployer",
                  "Name for the generated Role manifest");
  cmd->boolFlag("namespace-only", "", &o->namespaceOnly, false,
                "Simulate namespace-only permissions (skip cluster-wide checks)");
  Command* self = cmd.get();
  cmd->action([self, o] { return runClusterReadiness(*self, *o); });
  return cmd;
}

}  // namespace quillfen::cli
