/*
 * Judges whether a cluster is ready for a deployment and packs the answer into one report. Callers
 * first probe which cluster-wide lists the identity may make with detectPermissionScope, then hand
 * that scope to assessReadiness, which reviews the required permissions, validates storage and
 * runs the ReadinessChecker checks. The scope decides how far those checks go: without the right
 * to list namespaces the cluster-wide ones are replaced by a single warning. Each check turns its
 * own failures into a result, so one bad answer does not stop the next check. The report then
 * derives its counts and overall status from the stored results, and toJson renders it.
 */
#include "cluster/readiness.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/parallel.h"
#include "base/reporter.h"
#include "base/text.h"
#include "cluster/info.h"
#include "k8s/kinds.h"
#include "k8s/object.h"
#include "k8s/object_types.h"

namespace quillfen::cluster {

// Fail leaves the switch and shares the final return, so a value outside the enum also reads as
// FAIL rather than running off the end. With no default label, compilers that warn about unhandled
// enumerators will point here when one is added. The strings also end up as "Status" in the JSON
// report.
const char* checkText(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return "PASS";
    case CheckStatus::Warn:
      return "WARN";
    case CheckStatus::Fail:
      break;
  }
  return "FAIL";
}

using base::Json;
namespace obj = k8s::obj;

namespace {

// A pod's condition of `type`; `absentIs` without one.
bool conditionTrue(const Json& o, const char* type, bool absentIs) {
  // A missing or non-array conditions member counts as the condition being absent, so the caller's
  // absentIs decides.
  const Json& conds = obj::at(o, {"status", "conditions"});
  if (!conds.is_array()) return absentIs;
  for (const auto& c : conds) {
    // The first entry of the wanted type settles it. Kubernetes conditions are "True", "False" or
    // "Unknown", and the last two both give false here.
    if (obj::str(c, {"type"}) == type) return obj::str(c, {"status"}) == "True";
  }
  return absentIs;
}

// Runs the infrastructure checks for one namespace and returns one ValidationResult per check. It
// keeps a reference to the client, so the client must outlive it; configuration, context and scope
// are held by value. The scope is taken as given and not probed again, so it must come from the
// same identity as the client.
class ReadinessChecker {
 public:
  ReadinessChecker(const k8s::Client& c, std::optional<ReadinessIngress> cfg, std::string ns,
                   base::Context ctx, PermissionScope scope)
      : client_(c),
        config_(std::move(cfg)),
        ns_(std::move(ns)),
        ctx_(std::move(ctx)),
        scope_(std::move(scope)) {}

  // Gives 3 results when namespaces cannot be listed (connection, permissions, the skip warning)
  // and 7 otherwise. `text` only controls the progress output; the checks and their results are
  // the same without it. A failed connection check does not end the run, so the later checks then
  // report their own errors.
  std::vector<ValidationResult> runAllChecks(bool text, base::Reporter& reporter) {
    auto say = [&](const std::string& s) {
      if (text) reporter.progress(s);
    };
    say("Deployment Readiness Check\n===========================\n\n");
    // The ingress configuration only shapes this heading. None of the checks below reads it, so
    // host, class and TLS settings do not change a result.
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
    // The gate is this single flag, not scope_.scope. An identity that may list namespaces but not
    // nodes has namespace scope, yet still goes through the extended checks, where the node and
    // storage checks look at their own flags.
    if (!scope_.canListNamespaces) {
      say("Namespace-scoped validation (cluster checks skipped)\n\n");
      out.push_back({"Extended Validation", CheckStatus::Warn,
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
    auto r = PermissionChecker(client_).checkSinglePermission(ctx_, group, resource, verb, ns_);
    return r && *r;
  }

  // The version request doubles as the reachability test. It runs without the context's deadline,
  // while the other checks pass ctx_ on as it is.
  ValidationResult checkClusterConnection() {
    auto v = client_.rest->serverVersion(ctx_.withoutDeadline());
    if (!v) {
      return {"Cluster Connection", CheckStatus::Fail, "Unable to connect to Kubernetes cluster",
              v.error().text(), "Check kubeconfig and cluster accessibility"};
    }
    return {"Cluster Connection", CheckStatus::Pass,
            "Connected to Kubernetes " + obj::str(*v, {"gitVersion"}), "", ""};
  }

  // Reviews every verb of the readiness access list in ns_ and folds the answers back into one
  // result. The rows are flattened to one review per verb so the calls can run in parallel, then
  // regrouped by row. A refused required row fails the check, an unanswered review only warns, and
  // a refused optional row is mentioned in a passing result.
  ValidationResult checkEssentialPermissions() {
    struct Row {
      std::string group;
      std::string resource;
      const std::vector<std::string>* verbs;
      bool required;
    };
    std::vector<Row> rows;
    for (const auto& [kind, access] : k8s::accessList(k8s::AccessList::Readiness)) {
      rows.push_back({std::string(kind->group), std::string(kind->resource),
                      &k8s::verbNames(access->verbs), access->when != k8s::When::Optional});
    }
    // The pairs point into `rows` and into the verb lists, so `rows` must be complete before this
    // loop and must not grow afterwards; a reallocation would leave the pointers dangling.
    std::vector<std::pair<const Row*, const std::string*>> reviews;
    for (const auto& row : rows) {
      for (const auto& verb : *row.verbs) reviews.emplace_back(&row, &verb);
    }
    // 1 granted, 0 refused, -1 the review itself failed (timed out...): no answer either way.
    auto granted = base::parallelMap<int>(
        reviews.size(),
        [&](size_t i) {
          auto r = PermissionChecker(client_).checkSinglePermission(
              ctx_, reviews[i].first->group, reviews[i].first->resource, *reviews[i].second, ns_);
          return r ? static_cast<int>(*r) : -1;
        },
        client_.rest->parallelRequests());
    std::vector<std::string> required, optional, unchecked;
    int verified = 0;
    // Cursor into `granted`. It stays aligned only because this loop visits rows and verbs in the
    // same nested order that filled `reviews`. With rows of 3 and 2 verbs, the second row reads
    // answers 3 and 4. Leaving the verb loop early would shift every later row.
    size_t next = 0;
    for (const auto& row : rows) {
      std::vector<std::string> refused, unknown;
      for (const auto& verb : *row.verbs) {
        int g = granted[next++];
        if (g == 0) refused.push_back(verb);
        if (g < 0) unknown.push_back(verb);
      }
      std::string name = row.group.empty() ? row.resource : row.group + "/" + row.resource;
      // A refusal outranks a missing answer within a row: with "get" refused and "create"
      // unanswered, the row is listed for "get" alone. Refused get and create on deployments in
      // group apps read "get,create on apps/deployments".
      if (!refused.empty()) {
        (row.required ? required : optional).push_back(base::join(refused, ",") + " on " + name);
      } else if (!unknown.empty()) {
        unchecked.push_back(base::join(unknown, ",") + " on " + name);
      } else if (row.required) {
        // Counts required rows with every verb granted. Optional rows stay out, so the number in
        // the final message covers required resources only.
        ++verified;
      }
    }
    // Tested before the unanswered reviews, because a known refusal of a required verb is
    // conclusive whatever the other answers would have been.
    if (!required.empty()) {
      std::string details = "Missing required: " + base::join(required, "; ");
      if (!optional.empty()) details += " | Missing optional: " + base::join(optional, "; ");
      return {"Manifest Deployment Permissions", CheckStatus::Fail,
              "Missing critical permissions for manifest deployment", details,
              "Run with --generate-role to create required RBAC for Quillfen manifests"};
    }
    // An unanswered review prevents a pass even on an optional row, since `unchecked` collects
    // both kinds.
    if (!unchecked.empty()) {
      return {"Manifest Deployment Permissions", CheckStatus::Warn,
              "Some manifest deployment permissions could not be checked",
              "Unchecked: " + base::join(unchecked, "; "), "Run the check again"};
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
    return {"Manifest Deployment Permissions", CheckStatus::Pass, msg, details, ""};
  }

  // Passes only when all nodes are ready. An empty list or no ready node is a failure, and
  // anything between is a warning: 2 ready out of 3 gives "2/3 nodes ready".
  ValidationResult checkNodeReadiness() {
    if (!scope_.canListNodes) {
      return {"Node Readiness", CheckStatus::Warn, "Cannot verify nodes (namespace-scoped access)",
              "Cluster-wide node access required for validation",
              "Ask cluster admin to verify node health"};
    }
    auto nodes = client_.rest->list(ctx_, k8s::gvr::kNodes, "");
    if (!nodes)
      return {"Node Readiness", CheckStatus::Fail, "Unable to list cluster nodes",
              nodes.error().text(), ""};
    const Json& list = obj::items(*nodes);
    if (list.empty())
      return {"Node Readiness", CheckStatus::Fail, "No nodes found in cluster", "", ""};
    size_t ready = 0;
    for (const auto& n : list) ready += nodeReadyStatus(n) == NodeStatus::Ready;
    if (ready == 0)
      return {"Node Readiness", CheckStatus::Fail,
              "No ready nodes (" + std::to_string(list.size()) + " total)", "", ""};
    if (ready < list.size()) {
      return {"Node Readiness", CheckStatus::Warn,
              std::to_string(ready) + "/" + std::to_string(list.size()) + " nodes ready", "", ""};
    }
    return {"Node Readiness", CheckStatus::Pass,
            "All " + std::to_string(list.size()) + " nodes ready", "", ""};
  }

  // Tries three selectors in each of three namespaces, up to nine list calls, and stops at the
  // first combination that returns pods. That group alone decides the result, so pods under a
  // later selector or namespace are not counted.
  ValidationResult checkNginxController() {
    if (!scope_.canListNamespaces) {
      return {"NGINX Controller", CheckStatus::Warn,
              "Cannot verify NGINX controller (namespace-scoped access)",
              "Ingress functionality will be validated during deployment",
              "Ask cluster admin to verify ingress controller status"};
    }
    for (const char* ns : {"ingress-nginx", "nginx-ingress", "kube-system"}) {
      for (const char* sel : {"app.kubernetes.io/name=ingress-nginx", "app=ingress-nginx",
                              "k8s-app=nginx-ingress-controller"}) {
        auto pods = client_.rest->list(ctx_, k8s::gvr::kPods, ns, {.labelSelector = sel});
        // A failed list is passed over like an empty one, so the search goes on and an error does
        // not show in the result.
        if (!pods || obj::items(*pods).empty()) continue;
        // n is the number of pods found and r the number ready. A pod is ready when its phase is
        // Running and its Ready condition is true; a running pod that carries no Ready condition
        // counts as ready too.
        size_t n = obj::items(*pods).size(), r = 0;
        for (const auto& p : obj::items(*pods))
          r += k8s::podPhaseOf(p) == k8s::PodPhase::Running && conditionTrue(p, "Ready", true);
        std::string details = std::string("Selector: ") + sel;
        std::string counts = std::to_string(r) + "/" + std::to_string(n);
        if (r == 0) {
          return {"NGINX Controller", CheckStatus::Fail,
                  "Found " + std::to_string(n) + " NGINX pods in " + ns + " but none are ready",
                  details, ""};
        }
        if (r < n)
          return {"NGINX Controller", CheckStatus::Warn,
                  "NGINX Controller: " + counts + " pods ready in " + ns, details, ""};
        return {"NGINX Controller", CheckStatus::Pass,
                "NGINX Controller: " + counts + " pods running in " + ns, details, ""};
      }
    }
    return {"NGINX Controller", CheckStatus::Fail, "NGINX Ingress Controller not found", "",
            "Install NGINX Ingress Controller"};
  }

  // Looks up fixed namespace and name pairs in order. A lookup that fails or a service of another
  // type moves on to the next pair; the first LoadBalancer service found decides, even if its
  // address is still pending.
  ValidationResult checkLoadBalancerService() {
    const std::pair<const char*, const char*> candidates[] = {
        {"ingress-nginx", "ingress-nginx-controller"},
        {"nginx-ingress", "nginx-ingress-controller"},
        {"kube-system", "nginx-ingress-controller"}};
    for (const auto& [ns, name] : candidates) {
      auto svc = client_.rest->get(ctx_, k8s::gvr::kServices, ns, name);
      if (!svc || obj::str(*svc, {"spec", "type"}) != "LoadBalancer") continue;
      std::string where = std::string(ns) + "/" + name;
      const Json* ingress = nullptr;
      // Each level is tested before it is indexed, because a service still waiting for its address
      // may have no ingress entries. Only the first entry is used, and the pointer refers into
      // `svc`, so it is valid only within this iteration.
      if (svc->contains("status") && (*svc)["status"].contains("loadBalancer") &&
          (*svc)["status"]["loadBalancer"].contains("ingress") &&
          (*svc)["status"]["loadBalancer"]["ingress"].is_array() &&
          !(*svc)["status"]["loadBalancer"]["ingress"].empty()) {
        ingress = &(*svc)["status"]["loadBalancer"]["ingress"][0];
      }
      if (!ingress) {
        return {"LoadBalancer Service", CheckStatus::Fail,
                "LoadBalancer service found but external IP is pending", "Service: " + where, ""};
      }
      // A load balancer may publish a hostname or an IP, so the IP is read only when the hostname
      // is empty. The AWS match below changes the message, not the status.
      std::string endpoint = obj::str(*ingress, {"hostname"});
      if (endpoint.empty()) endpoint = obj::str(*ingress, {"ip"});
      std::string msg = endpoint.find("elb.amazonaws.com") != std::string::npos
                            ? "AWS NLB LoadBalancer ready"
                            : "LoadBalancer service ready";
      return {"LoadBalancer Service", CheckStatus::Pass, msg,
              "Service: " + where + ", Endpoint: " + endpoint, ""};
    }
    return {"LoadBalancer Service", CheckStatus::Fail,
            "No LoadBalancer service found for ingress controller", "",
            "Ensure ingress controller has LoadBalancer service"};
  }

  ValidationResult testStorageAccess() {
    auto r = PermissionChecker(client_).checkSinglePermission(ctx_, "", "persistentvolumeclaims",
                                                              "create", ns_);
    if (!r)
      return {"Storage Access", CheckStatus::Fail, "Failed to check storage permissions",
              r.error().text(), ""};
    if (!*r)
      return {"Storage Access", CheckStatus::Fail, "Cannot create persistent volume claims", "",
              "Check RBAC permissions for PVC creation"};
    return {"Storage Access", CheckStatus::Pass,
            "Can create PVCs (storage class validation skipped - namespace scope)",
            "Will use default storage class or specified class in manifests", ""};
  }

  ValidationResult checkStorageClasses() {
    if (!scope_.canListStorageClasses) return testStorageAccess();
    auto list = client_.rest->list(ctx_, k8s::gvr::kStorageClasses, "");
    if (!list)
      return {"Storage Classes", CheckStatus::Fail, "Unable to list storage classes",
              list.error().text(), ""};
    const Json& scs = obj::items(*list);
    if (scs.empty()) {
      return {"Storage Classes", CheckStatus::Warn, "No storage classes available", "",
              "Configure storage classes for persistent volumes"};
    }
    // One default class is enough to pass, and the count in the message is the total: three
    // classes with one default read "3 storage classes available with default". Without a default
    // the result is a warning.
    for (const auto& sc : scs) {
      if (storageClassSummary(sc).isDefault) {
        return {"Storage Classes", CheckStatus::Pass,
                std::to_string(scs.size()) + " storage classes available with default", "", ""};
      }
    }
    return {"Storage Classes", CheckStatus::Warn,
            std::to_string(scs.size()) + " storage classes, no default set", "",
            "Set a default storage class"};
  }

  // No path here returns Fail, so a missing or unready metrics server cannot by itself turn the
  // overall status to FAILED.
  ValidationResult checkMetricsServer() {
    auto deps = client_.rest->list(ctx_, k8s::gvr::kDeployments, "kube-system");
    if (!deps)
      return {"Metrics Server", CheckStatus::Warn, "Unable to check metrics server",
              deps.error().text(), ""};
    if (const Json* d = findMetricsServer(*deps)) {
      // Kubernetes leaves readyReplicas out of the status when it is zero, so an absent member has
      // to mean 0 ready, not an error.
      int ready = 0;
      if (d->contains("status") && (*d)["status"].contains("readyReplicas") &&
          (*d)["status"]["readyReplicas"].is_number()) {
        ready = (*d)["status"]["readyReplicas"].get<int>();
      }
      if (ready < 1)
        return {"Metrics Server", CheckStatus::Warn, "Metrics server found but not ready", "", ""};
      return {"Metrics Server", CheckStatus::Pass, "Metrics server is running", "", ""};
    }
    return {"Metrics Server", CheckStatus::Warn, "Metrics server not detected (optional)",
            "Metrics server enables resource monitoring", ""};
  }

  const k8s::Client& client_;
  std::optional<ReadinessIngress> config_;
  std::string ns_;
  base::Context ctx_;
  PermissionScope scope_;
};

}  // namespace

// Asks one review per resource for the "list" verb, with an empty namespace so the answer is for
// the whole cluster. A review that fails counts as not allowed, which narrows the later checks
// instead of stopping them.
PermissionScope detectPermissionScope(const base::Context& ctx, const k8s::Client& c) {
  auto checker = PermissionChecker(c);
  auto can = [&](const k8s::GroupVersionResource& r) {
    auto ok = checker.checkSinglePermission(ctx, r.group, r.resource, "list", "");
    return ok && *ok;
  };
  PermissionScope s;
  s.canListNodes = can(k8s::gvr::kNodes);
  s.canListIngressClasses = can(k8s::gvr::kIngressClasses);
  s.canListStorageClasses = can(k8s::gvr::kStorageClasses);
  s.canListNamespaces = can(k8s::gvr::kNamespaces);
  // Cluster scope needs nodes, storage classes and namespaces together. The ingress class answer
  // is recorded but does not affect the scope.
  s.scope = s.canListNodes && s.canListStorageClasses && s.canListNamespaces
                ? AccessScope::Cluster
                : AccessScope::Namespace;
  return s;
}

const char* scopeText(AccessScope s) {
  return s == AccessScope::Cluster ? "cluster" : "namespace";
}

// Counts infrastructure results only; the permission rows have their own counts in `permissions`.
// The same holds for failed() and warnings().
size_t ReadinessReport::passed() const {
  size_t n = 0;
  for (const auto& r : infrastructure) n += r.status == CheckStatus::Pass;
  return n;
}

size_t ReadinessReport::failed() const {
  size_t n = 0;
  for (const auto& r : infrastructure) n += r.status == CheckStatus::Fail;
  return n;
}

size_t ReadinessReport::warnings() const {
  size_t n = 0;
  for (const auto& r : infrastructure) n += r.status == CheckStatus::Warn;
  return n;
}

// The first match wins, from worst to best. A blocked report or one failed infrastructure check
// outranks everything else; one unknown permission together with two warnings gives UNVERIFIED,
// not READY_WITH_WARNINGS.
std::string ReadinessReport::overallStatus() const {
  if (blocked() || failed()) return "FAILED";
  // Not verified is not ready: some reviews could not be made.
  if (permissions.unknown()) return "UNVERIFIED";
  return warnings() ? "READY_WITH_WARNINGS" : "READY";
}

// Only a failed permission report makes this return an error. A failed storage validation is kept
// in the report as it is, with a note printed only when both text and verbose are set, and
// infrastructure problems arrive as results.
base::Result<ReadinessReport> assessReadiness(const base::Context& ctx, const k8s::Client& client,
                                              base::Reporter& reporter, const std::string& ns,
                                              std::optional<ReadinessIngress> ingress,
                                              PermissionScope scope, bool text, bool verbose) {
  auto checker = PermissionChecker(client);
  auto perms = checkDeploymentPermissions(ctx, checker, ns);
  if (!perms) return base::fail(perms.error());
  auto storage = checker.validateStorageConfiguration(ctx);
  if (!storage && text && verbose) {
    reporter.line(fmt::format("Note: Storage validation limited due to permissions: {}",
                              storage.error().text()));
  }
  // The checker takes copies of ingress and scope here, which leaves the originals intact to be
  // moved into the report below. Moving them at this point would empty the report's own fields.
  ReadinessChecker rc(client, ingress, ns, ctx, scope);
  auto results = rc.runAllChecks(text, reporter);
  return ReadinessReport{ns,
                         std::move(scope),
                         std::move(ingress),
                         std::move(*perms),
                         std::move(storage),
                         std::move(results)};
}

// Builds on the permission report's JSON, so its members stay at the top level. Its "summary" is
// copied out before the erase and stored again as "permission_summary", to stand apart from
// "infrastructure_summary".
Json toJson(const ReadinessReport& r) {
  Json doc = toJson(r.permissions);
  Json summary = doc["summary"];
  doc.erase("summary");
  doc["permission_summary"] = summary;
  // The key is present even when storage validation failed; the value is then null and the error
  // text is not carried over.
  doc["storage"] = r.storage ? toJson(*r.storage) : Json(nullptr);
  Json infra = Json::array();
  for (const auto& v : r.infrastructure) {
    // These keys are capitalised, unlike the snake_case ones around them, so readers of the JSON
    // depend on the exact spelling.
    infra.push_back(Json{{"Name", v.name},
                         {"Status", checkText(v.status)},
                         {"Message", v.message},
                         {"Details", v.details},
                         {"Suggestion", v.suggestion}});
  }
  doc["infrastructure"] = infra;
  doc["infrastructure_summary"] =
      Json{{"passed", r.passed()}, {"failed", r.failed()}, {"warnings", r.warnings()}};
  doc["overall_status"] = r.overallStatus();
  return doc;
}

}  // namespace quillfen::cluster
