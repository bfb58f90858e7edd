/*
 * Works out which Kubernetes permissions a deployment needs, asks the API server whether the
 * current identity holds them, and writes a manifest that grants them. The needs come from shared
 * access lists, filtered into rows of group, resource, verbs and namespace. The reviews and the
 * manifest both start from these rows, so the role offered follows what is checked. Review
 * failures and refusals are kept inside each row's result, so that one failed request does not
 * hide the other answers.
 */
#include "cluster/permissions.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>

#include "base/parallel.h"
#include "base/yaml.h"
#include "k8s/kinds.h"
#include "k8s/names.h"

namespace quillfen::cluster {

namespace gvr = k8s::gvr;

using k8s::Client;
using k8s::GroupVersionResource;
using k8s::ListOptions;

using base::Context;
using base::fail;
using base::Json;
using base::Result;

namespace {

// The rows of an access list for a namespace, those `applies` keeps, in list order.
std::vector<ResourcePermission> accessRows(
    k8s::AccessList list, const std::string& ns,
    const std::function<bool(const k8s::KindInfo&, const k8s::Access&)>& applies) {
  std::vector<ResourcePermission> rows;
  for (const auto& [kind, access] : k8s::accessList(list)) {
    if (!applies(*kind, *access)) continue;
    std::string resource(kind->resource);
    // Joins a subresource in the form RBAC rules use: "pods" with "log" becomes "pods/log".
    if (!access->subresource.empty()) resource += "/" + std::string(access->subresource);
    rows.push_back({std::string(kind->group), resource, k8s::verbNames(access->verbs), ns});
  }
  return rows;
}

// Whether an entry for the controller's own account, or for one the operator names, applies.
bool accountApplies(k8s::When when, const std::string& serviceAccount) {
  // An empty account name means the controller brings its own account. The two conditions exclude
  // each other, so a list never holds the rows of both cases; entries with another condition apply
  // either way.
  if (when == k8s::When::OwnAccount) return serviceAccount.empty();
  if (when == k8s::When::GivenAccount) return !serviceAccount.empty();
  return true;
}

// A name as a YAML scalar: plain when it reads back as itself (every valid Kubernetes name
// does), quoted otherwise so that no value can add lines to the manifest.
std::string scalar(const std::string& s) {
  return base::yamlPlainSafe(s) ? s : Json(s).dump();
}

Json stringArray(const std::vector<std::string>& v) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// The core group has an empty name and gets no slash: "pods", but "apps/deployments".
std::string resourceName(const ResourcePermission& p) {
  return p.group.empty() ? p.resource : p.group + "/" + p.resource;
}

Json toJson(const ResourcePermission& p) {
  Json j = {{"group", p.group}, {"resource", p.resource}, {"verbs", stringArray(p.verbs)}};
  // Left out for rows without a namespace, which are the cluster-wide ones.
  if (!p.ns.empty()) j["namespace"] = p.ns;
  return j;
}

Json toJson(const PermissionCheckResult& r) {
  Json j = {{"resource", toJson(r.resource)}, {"allowed", r.allowed}};
  // Denied verbs and the error appear only when there are some, so a reader of the JSON must treat
  // both keys as optional.
  if (!r.deniedVerbs.empty()) j["denied_verbs"] = stringArray(r.deniedVerbs);
  if (!r.error.empty()) j["error"] = r.error;
  return j;
}

Json toJson(const StorageValidationResult& r) {
  // The two flags and the count are written in every case; the default's name and the lists only
  // when they are not empty.
  Json j = {{"has_storage_classes", r.hasStorageClasses}, {"has_default_class", r.hasDefaultClass}};
  if (!r.defaultClassName.empty()) j["default_class_name"] = r.defaultClassName;
  j["storage_class_count"] = r.storageClassCount;
  if (!r.provisionerIssues.empty()) j["provisioner_issues"] = stringArray(r.provisionerIssues);
  if (!r.configurationIssues.empty()) {
    j["configuration_issues"] = stringArray(r.configurationIssues);
  }
  if (!r.recommendations.empty()) j["recommendations"] = stringArray(r.recommendations);
  return j;
}

std::vector<ResourcePermission> getRequiredPermissionsWithServiceAccount(
    const std::string& ns, const std::string& serviceAccount) {
  return accessRows(k8s::AccessList::Deployer, ns, [&](const k8s::KindInfo&, const k8s::Access& a) {
    return accountApplies(a.when, serviceAccount);
  });
}

// The empty account name keeps the rows for the controller's own account and drops those for a
// given one.
std::vector<ResourcePermission> getRequiredPermissions(const std::string& ns) {
  return getRequiredPermissionsWithServiceAccount(ns, "");
}

std::vector<ResourcePermission> getRequiredPermissionsForResourceTypes(
    const std::string& ns, const std::set<std::string>& kinds, const std::string& serviceAccount) {
  // True when at least one kind in the set creates volume claims. A kind that findKind does not
  // know is passed over here.
  bool claimed = std::any_of(kinds.begin(), kinds.end(), [](const std::string& kind) {
    const k8s::KindInfo* known = k8s::findKind(kind);
    return known && k8s::makesClaims(known->shape);
  });
  return accessRows(k8s::AccessList::Install, ns,
                    [&](const k8s::KindInfo& k, const k8s::Access& a) {
                      bool inSet = kinds.contains(std::string(k.kind));
                      switch (a.when) {
                        case k8s::When::InSet:
                          return inSet;
                        case k8s::When::InSetOrClaimed:
                          // Such a row is needed even if its own kind is not in the set, because
                          // another kind in the set makes claims.
                          return inSet || claimed;
                        default:
                          return accountApplies(a.when, serviceAccount);
                      }
                    });
}

// Asks the server with a SelfSubjectAccessReview, which answers for the identity that sends it. An
// error means the question could not be asked; a refusal is a normal answer of false.
Result<bool> PermissionChecker::checkSinglePermission(const Context& ctx, const std::string& group,
                                                      const std::string& resource,
                                                      const std::string& verb,
                                                      const std::string& ns) const {
  Json attrs = {{"group", group}, {"resource", resource}, {"verb", verb}};
  // Without a namespace the question is about the whole cluster, so the key is left out.
  if (!ns.empty()) attrs["namespace"] = ns;
  Json review = {{"kind", "SelfSubjectAccessReview"},
                 {"apiVersion", "authorization.k8s.io/v1"},
                 {"metadata", Json::object()},
                 {"spec", {{"resourceAttributes", attrs}}}};
  auto answer = client_->rest->createSelfSubjectAccessReview(ctx, review);
  if (!answer) {
    return fail(answer.error(),
                "failed to check permission for " + verb + " " + group + "/" + resource);
  }
  auto st = answer->find("status");
  // An answer without a usable status counts as not allowed, and below only a boolean true grants
  // the permission.
  if (st == answer->end() || !st->is_object()) return false;
  auto allowed = st->find("allowed");
  return allowed != st->end() && allowed->is_boolean() && allowed->get<bool>();
}

std::vector<PermissionCheckResult> PermissionChecker::reviewPermissions(
    const Context& ctx, const std::vector<ResourcePermission>& rows) const {
  // Every review at once: one round trip, whatever the number of rows and verbs. A row still
  // ends at its first failed review; the answers after it go unread.
  std::vector<std::pair<size_t, size_t>> reviews;  // (row, verb)
  // Flattens rows and verbs into one list in row order. Two rows with 2 and 3 verbs give (0,0),
  // (0,1), (1,0), (1,1), (1,2), so the answers of the second row start at index 2; the loop that
  // collects them relies on this order.
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t v = 0; v < rows[i].verbs.size(); ++v) reviews.emplace_back(i, v);
  }
  auto answers = base::parallelMap<Result<bool>>(
      reviews.size(),
      [&](size_t k) {
        const ResourcePermission& row = rows[reviews[k].first];
        return checkSinglePermission(ctx, row.group, row.resource, row.verbs[reviews[k].second],
                                     row.ns);
      },
      client_->rest->parallelRequests());
  std::vector<PermissionCheckResult> out;
  out.reserve(rows.size());
  size_t first = 0;  // the row's first answer
  for (const auto& row : rows) {
    // A row starts as allowed and can only lose that, so a row without verbs stays allowed.
    PermissionCheckResult r{row, true, {}, ""};
    for (size_t v = 0; v < row.verbs.size(); ++v) {
      const Result<bool>& ok = answers[first + v];
      if (!ok) {
        // Verbs denied before the failure stay in the row, so a result can hold both denied verbs
        // and an error.
        r.error = ok.error().text();
        r.allowed = false;
        break;
      }
      // No break here: the remaining verbs are still read, so that the row names everything that
      // is missing.
      if (!*ok) {
        r.deniedVerbs.push_back(row.verbs[v]);
        r.allowed = false;
      }
    }
    // Moves on by all the verbs of the row even if the loop stopped early; counting only the
    // answers read would shift the rows that follow onto the wrong ones.
    first += row.verbs.size();
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<PermissionCheckResult>> PermissionChecker::checkPermissions(
    const Context& ctx, const std::string& ns) const {
  // Yields a value whatever the server says, since failed reviews are recorded in their rows.
  return reviewPermissions(ctx, getRequiredPermissions(ns));
}

// Tries to read the namespace, and only if that fails for a reason other than a refusal asks
// whether it could be created. The findings, errors included, go into the result.
Result<PermissionCheckResult> PermissionChecker::checkNamespaceAccess(const Context& ctx,
                                                                      const std::string& ns) const {
  PermissionCheckResult r{{"", "namespaces", {"get", "create"}, ""}, true, {}, ""};
  auto got = client_->rest->get(ctx, gvr::kNamespaces, "", ns);
  if (got) return r;
  // A user who may not read it cannot tell whether it exists: one who works inside a namespace
  // an administrator made is no reason to say it is missing.
  if (k8s::isForbidden(got.error())) {
    // Allowed stays true and the doubt goes into its own field, so the run is not held up by
    // something that could not be checked.
    r.unverified = "cannot read namespace '" + ns + "' (" + got.error().text() +
                   "): whether it exists was not checked";
    return r;
  }
  // Missing or unreadable: whether it can be created decides.
  auto ok = checkSinglePermission(ctx, "", "namespaces", "create", "");
  if (!ok) {
    r.error = ok.error().text();
    r.allowed = false;
  } else if (!*ok) {
    r.allowed = false;
    r.deniedVerbs = {"create"};
    r.error = "namespace '" + ns + "' does not exist and user cannot create namespaces";
  }
  return r;
}

Result<PermissionCheckResult> PermissionChecker::checkServiceAccountExists(
    const Context& ctx, const std::string& ns, const std::string& serviceAccount) const {
  // Starts as not allowed, the opposite of the namespace check: each early return below then
  // reports a failure without setting the flag.
  PermissionCheckResult r{{"", "serviceaccounts", {"get"}, ns}, false, {}, ""};
  auto sa = client_->rest->get(ctx, gvr::kServiceAccounts, ns, serviceAccount);
  if (!sa) {
    // Every failed read gets this wording, a refused one too; the error text at the end tells the
    // cases apart.
    r.error = "Service account '" + serviceAccount + "' not found in namespace '" + ns +
              "': " + sa.error().text();
    return r;
  }
  auto ok = checkSinglePermission(ctx, "", "serviceaccounts", "get", ns);
  if (!ok) {
    r.error = ok.error().text();
    return r;
  }
  r.allowed = *ok;
  if (!*ok) {
    r.deniedVerbs = {"get"};
    r.error = "Cannot access service account '" + serviceAccount + "' in namespace '" + ns + "'";
  }
  return r;
}

namespace {

// The verbs for one resource within one API group, without duplicates and in the order they were
// first seen.
struct RoleRule {
  std::string resource;
  std::vector<std::string> verbs;
};
// API group ("core" for the core group) to its rules, both in order of first appearance.
using RoleRuleGroups = std::vector<std::pair<std::string, std::vector<RoleRule>>>;

// The namespaced rows and the namespaces row, one rule per resource with its verbs merged.
RoleRuleGroups roleRulesOf(const std::vector<ResourcePermission>& rows) {
  RoleRuleGroups groups;
  for (const auto& row : rows) {
    // Rows without a namespace are cluster-scoped and stay out of the Role, apart from the
    // namespaces row.
    if (row.ns.empty() && row.resource != "namespaces") continue;
    std::string key = row.group.empty() ? "core" : row.group;
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& e) { return e.first == key; });
    // Inserting may move the elements and invalidate the old iterator, so the one that insert
    // returns takes its place. The rule below is handled the same way.
    if (g == groups.end()) g = groups.insert(groups.end(), {key, {}});
    auto rule = std::find_if(g->second.begin(), g->second.end(),
                             [&](auto& e) { return e.resource == row.resource; });
    if (rule == g->second.end()) rule = g->second.insert(g->second.end(), {row.resource, {}});
    // Merges rows for the same resource: [get, list] followed by [list, watch] ends as [get, list,
    // watch].
    for (const auto& v : row.verbs) {
      if (std::find(rule->verbs.begin(), rule->verbs.end(), v) == rule->verbs.end()) {
        rule->verbs.push_back(v);
      }
    }
  }
  return groups;
}

}  // namespace

// Builds two documents as text: a Role for the namespace and a ClusterRole for the reads outside
// it. No request is made. The rules come from the rows for the controller's own account.
std::string PermissionChecker::generateRoleManifest(const std::string& ns,
                                                    const std::string& roleName) const {
  RoleRuleGroups groups = roleRulesOf(getRequiredPermissions(ns));
  const std::string clusterRole = roleName + "-cluster";
  std::string out;
  // The hint names them on command lines: only names that are names.
  if (k8s::validateObjectName("role", roleName) && k8s::validateNamespace(ns)) {
    out = "# What a deployer needs in namespace " + ns +
          " (install, upgrade, observe, uninstall), and the\n# few reads outside it. Bind both "
          "to the deploying user, for example:\n#   kubectl create rolebinding " +
          roleName + " --role=" + roleName + " --user=USER --namespace=" + ns +
          "\n#   kubectl create clusterrolebinding " + clusterRole +
          " --clusterrole=" + clusterRole + " --user=USER\n";
  }
  out += "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata:\n  name: " +
         scalar(roleName) + "\n  namespace: " + scalar(ns) + "\nrules:\n";
  for (const auto& [group, rules] : groups) {
    // Turns the grouping key back into the empty string, which is how RBAC names the core group.
    std::string g = group == "core" ? "" : group;
    for (const auto& rule : rules) {
      out += "- apiGroups: [\"" + g + "\"]\n";
      out += "  resources: [\"" + rule.resource + "\"]\n";
      out += "  verbs: [";
      for (size_t i = 0; i < rule.verbs.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + rule.verbs[i] + "\"";
      }
      out += "]\n";
    }
  }
  // Binding the controller's Role needs the bind verb on it or a look at the Role, which a
  // dry run before the Role exists cannot have.
  out +=
      "- apiGroups: [\"rbac.authorization.k8s.io\"]\n  resources: [\"roles\"]\n  "
      "resourceNames: [\"controller-deployment-manager\"]\n  verbs: [\"bind\"]\n";
  // Cluster-scoped: the namespace itself (by name) and the storage classes the install and its
  // pre-flight look at.
  out += "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: " +
         scalar(clusterRole) + "\nrules:\n";
  // The name is written as a quoted JSON string, which is valid YAML, so a name such as "123"
  // stays a string.
  out += "- apiGroups: [\"\"]\n  resources: [\"namespaces\"]\n  resourceNames: [" +
         Json(ns).dump() + "]\n  verbs: [\"get\"]\n";
  out +=
      "- apiGroups: [\"storage.k8s.io\"]\n  resources: [\"storageclasses\"]\n  verbs: [\"get\", "
      "\"list\"]\n";
  return out;
}

size_t PermissionReport::allowed() const {
  size_t n = 0;
  // Each flag adds 0 or 1. The namespace check is not part of the results and is not counted.
  for (const auto& r : results) n += r.allowed;
  return n;
}

size_t PermissionReport::denied() const {
  size_t n = 0;
  // Counts rows with at least one verb refused. A row whose first review failed has no denied
  // verbs and is left out; one with a refusal before the failure counts.
  for (const auto& r : results) n += !r.allowed && !r.deniedVerbs.empty();
  return n;
}

Result<PermissionReport> checkDeploymentPermissions(const Context& ctx,
                                                    const PermissionChecker& checker,
                                                    const std::string& ns) {
  // The namespace check beside the reviews: neither waits for the other.
  std::optional<Result<PermissionCheckResult>> nsCheck;
  Result<std::vector<PermissionCheckResult>> results = std::vector<PermissionCheckResult>{};
  {
    // The thread joins at the end of this block, so the namespace check is filled in before it is
    // read below. Moving that read inside the block would race with the thread.
    std::jthread beside([&] { nsCheck.emplace(checker.checkNamespaceAccess(ctx, ns)); });
    results = checker.checkPermissions(ctx, ns);
  }
  // When both parts fail, the namespace error is the one returned.
  if (!*nsCheck) return fail(nsCheck->error(), "failed to check namespace access");
  if (!results) return fail(results.error(), "failed to check permissions");
  return PermissionReport{ns, std::move(**nsCheck), std::move(*results)};
}

Json toJson(const PermissionReport& r) {
  Json doc = Json::object();
  doc["namespace"] = r.ns;
  doc["namespace_check"] = toJson(r.namespaceCheck);
  Json list = Json::array();
  for (const auto& p : r.results) list.push_back(toJson(p));
  doc["permissions"] = list;
  // Totals cover the permission rows alone; the outcome for the namespace has to be read from
  // namespace_check.
  doc["summary"] = Json{{"total", r.results.size()},
                        {"allowed", r.allowed()},
                        {"denied", r.denied()},
                        {"unknown", r.unknown()}};
  return doc;
}

}  // namespace quillfen::cluster
