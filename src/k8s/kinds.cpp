/*
 * Holds the built-in table of object kinds and answers lookups and ordered listings from it. Each
 * row carries its ranks and points to its own access entries, so an order is never stored as a
 * list: it is gathered from the rows and sorted on each call. Lookups go through one atomic
 * pointer to the table in use, which ScopedKindTable swaps and later puts back. The gvr constants
 * bypass that pointer and are copied from the built-in rows while the program starts. What the
 * lookups and listings return points into the rows, which must therefore outlive it.
 */
#include "k8s/kinds.h"

#include <algorithm>
#include <atomic>

namespace quillfen::k8s {

namespace {

// The rows, in a namespace of their own: the enumerators they name unqualified stay out of the
// rest of the folder's unity batch.
namespace rows {

using enum AccessList;
using enum Verbs;
using enum When;

// Must equal the API group exactly, since the role and binding rows take their group from here.
constexpr std::string_view kRbac = "rbac.authorization.k8s.io";

// Where each kind stands in the access lists. A service account the operator names replaces the
// controller's own account and RBAC; it is then only read. The controller's own Role grants
// what the OwnAccount entries hold, and RBAC lets only someone who holds all of it create it.
constexpr Access kServiceAccountAccess[] = {
    {Deployer, 11, Write, OwnAccount},
    {Deployer, 11, Read, GivenAccount},
    {Install, 11, Write, OwnAccount},
    {Install, 11, Read, GivenAccount},
    {Readiness, 4, Create},
};
// With a given account neither the deployer nor the install list asks for roles. The readiness
// entry carries no condition and leaves out delete.
constexpr Access kRoleAccess[] = {
    {Deployer, 12, Write, OwnAccount},
    {Install, 12, Write, OwnAccount},
    {Readiness, 7, Change},
};
// Ranked directly after the Role in each of the three lists: 13 after 12, 13 after 12, and 8 after
// 7.
constexpr Access kRoleBindingAccess[] = {
    {Deployer, 13, Write, OwnAccount},
    {Install, 13, Write, OwnAccount},
    {Readiness, 8, Change},
};
// Manage has neither list nor watch, so the readiness check asks for less here than the other two
// lists do.
constexpr Access kSecretAccess[] = {{Deployer, 4, All}, {Install, 3, All}, {Readiness, 5, Manage}};
// Takes the place after Secret in each list: 5 after 4, 4 after 3, and 6 after 5. A rank counts
// within its own list only, so the numbers of different lists are not comparable.
constexpr Access kConfigMapAccess[] = {
    {Deployer, 5, All}, {Install, 4, All}, {Readiness, 6, Manage}};
// Claims are made by the StatefulSet's templates as well as by manifests.
constexpr Access kClaimAccess[] = {
    {Deployer, 6, Write},
    {Install, 8, Write, InSetOrClaimed},
    {Readiness, 9, Change, Optional},
};
constexpr Access kServiceAccess[] = {{Deployer, 3, All}, {Install, 2, All}, {Readiness, 3, Manage}};
// The deployer list names Deployments twice: the object itself at rank 1, and its status
// subresource at rank 18, which applies only when the controller gets its own account. A
// subresource needs an entry of its own, because RBAC does not include it in the rights on the
// object.
constexpr Access kDeploymentAccess[] = {
    {Deployer, 1, All},
    {Deployer, 18, Watch, OwnAccount, "status"},
    {Install, 1, All},
    {Readiness, 1, Manage},
};
// The install reviews this only when its set holds a StatefulSet, and a refusal in the readiness
// check does not block. The deployer entry applies in either case.
constexpr Access kStatefulSetAccess[] = {
    {Deployer, 2, All}, {Install, 7, All, InSet}, {Readiness, 2, Manage, Optional}};
// Same conditions as for the StatefulSet: tied to the set in an install, optional in the readiness
// check.
constexpr Access kIngressAccess[] = {
    {Deployer, 7, All}, {Install, 9, All, InSet}, {Readiness, 10, Manage, Optional}};
constexpr Access kAutoscalerAccess[] = {
    {Deployer, 8, All}, {Install, 10, All, InSet}, {Readiness, 11, Manage, Optional}};
// Named in the deployer list alone, so neither an install's review nor the readiness check asks
// about it.
constexpr Access kDisruptionBudgetAccess[] = {{Deployer, 17, All}};
// Only get is asked for, on a cluster-scoped kind; listing or creating namespaces is not part of
// any list.
constexpr Access kNamespaceAccess[] = {{Deployer, 14, Get}};
// Failed pods of a StatefulSet are deleted after its update; logs are read.
constexpr Access kPodAccess[] = {
    {Deployer, 9, WatchDelete},
    {Deployer, 15, Get, Always, "log"},
    {Install, 5, Watch},
    {Readiness, 12, Watch},
};
// Read is get and list without watch.
constexpr Access kEventAccess[] = {{Deployer, 10, Read}, {Install, 6, Read}, {Readiness, 13, Read}};
constexpr Access kEndpointsAccess[] = {{Deployer, 16, Read}};
// This and the next entry close the deployer list at ranks 19 and 20. They drop out when the
// operator names an account.
constexpr Access kGatewayAccess[] = {{Deployer, 19, All, OwnAccount}};
constexpr Access kVirtualServiceAccess[] = {{Deployer, 20, All, OwnAccount}};

// Tagged kinds first, in the order describe lists them.
constexpr KindInfo kBuiltin[] = {
    {.kind = "Namespace",
     .version = "v1",
     .resource = "namespaces",
     .scope = Scope::Cluster,
     .applyRank = 1,
     .tag = "[NS]",
     .access = kNamespaceAccess},
    {.kind = "CustomResourceDefinition",
     .group = "apiextensions.k8s.io",
     .version = "v1",
     .resource = "customresourcedefinitions",
     .scope = Scope::Cluster,
     .tag = "[CRD]"},
    {.kind = "ServiceAccount",
     .version = "v1",
     .resource = "serviceaccounts",
     .applyRank = 4,
     .tag = "[SA]",
     .access = kServiceAccountAccess},
    {.kind = "ClusterRole",
     .group = kRbac,
     .version = "v1",
     .resource = "clusterroles",
     .scope = Scope::Cluster,
     .applyRank = 5,
     .tag = "[CR]"},
    {.kind = "ClusterRoleBinding",
     .group = kRbac,
     .version = "v1",
     .resource = "clusterrolebindings",
     .scope = Scope::Cluster,
     .applyRank = 7,
     .tag = "[CRB]"},
    {.kind = "Role",
     .group = kRbac,
     .version = "v1",
     .resource = "roles",
     .applyRank = 6,
     .tag = "[ROLE]",
     .sweepRank = 9,
     .access = kRoleAccess},
    {.kind = "RoleBinding",
     .group = kRbac,
     .version = "v1",
     .resource = "rolebindings",
     .applyRank = 8,
     .tag = "[RB]",
     .sweepRank = 8,
     .access = kRoleBindingAccess},
    {.kind = "Secret",
     .version = "v1",
     .resource = "secrets",
     .shape = Shape::Secret,
     .applyRank = 2,
     .tag = "[SECRET]",
     .sweepRank = 4,
     .health = Health::SecretKeys,
     .statusRank = 5,
     .healthNoun = "config resource",
     .access = kSecretAccess},
    {.kind = "ConfigMap",
     .version = "v1",
     .resource = "configmaps",
     .shape = Shape::ConfigMap,
     .applyRank = 3,
     .tag = "[CM]",
     .sweepRank = 3,
     .health = Health::ConfigKeys,
     .statusRank = 4,
     .healthNoun = "config resource",
     .access = kConfigMapAccess},
    {.kind = "PersistentVolumeClaim",
     .version = "v1",
     .resource = "persistentvolumeclaims",
     .shape = Shape::Claim,
     .applyRank = 12,
     .tag = "[PVC]",
     .noun = "PVC",
     .sweepRank = 7,
     .health = Health::Binding,
     .statusRank = 6,
     .healthNoun = "PVC",
     .access = kClaimAccess},
    {.kind = "Service",
     .version = "v1",
     .resource = "services",
     .shape = Shape::Service,
     .applyRank = 9,
     .tag = "[SVC]",
     .sweepRank = 2,
     .health = Health::Endpoints,
     .statusRank = 3,
     .healthNoun = "service",
     .access = kServiceAccess},
    {.kind = "Deployment",
     .group = "apps",
     .version = "v1",
     .resource = "deployments",
     .shape = Shape::Workload,
     .applyRank = 14,
     .tag = "[DEPLOY]",
     .health = Health::Rollout,
     .statusRank = 1,
     .healthNoun = "deployment",
     .access = kDeploymentAccess},
    {.kind = "StatefulSet",
     .group = "apps",
     .version = "v1",
     .resource = "statefulsets",
     .shape = Shape::ClaimingWorkload,
     .applyRank = 13,
     .tag = "[STS]",
     .sweepRank = 1,
     .health = Health::Replicas,
     .statusRank = 2,
     .healthNoun = "statefulset",
     .access = kStatefulSetAccess},
    {.kind = "DaemonSet",
     .group = "apps",
     .version = "v1",
     .resource = "daemonsets",
     .shape = Shape::NodeWorkload,
     .applyRank = 15,
     .tag = "[DS]"},
    {.kind = "Job",
     .group = "batch",
     .version = "v1",
     .resource = "jobs",
     .applyRank = 16,
     .tag = "[JOB]"},
    {.kind = "CronJob",
     .group = "batch",
     .version = "v1",
     .resource = "cronjobs",
     .applyRank = 17,
     .tag = "[CRON]"},
    {.kind = "Ingress",
     .group = "networking.k8s.io",
     .version = "v1",
     .resource = "ingresses",
     .shape = Shape::Ingress,
     .applyRank = 18,
     .tag = "[ING]",
     .access = kIngressAccess},
    {.kind = "NetworkPolicy",
     .group = "networking.k8s.io",
     .version = "v1",
     .resource = "networkpolicies",
     .applyRank = 19,
     .tag = "[NP]"},
    {.kind = "PodDisruptionBudget",
     .group = "policy",
     .version = "v1",
     .resource = "poddisruptionbudgets",
     .tag = "[PDB]",
     .noun = "PDB",
     .sweepRank = 6,
     .access = kDisruptionBudgetAccess},
    {.kind = "HorizontalPodAutoscaler",
     .group = "autoscaling",
     .version = "v2",
     .resource = "horizontalpodautoscalers",
     .tag = "[HPA]",
     .noun = "HPA",
     .sweepRank = 5,
     .access = kAutoscalerAccess},
    {.kind = "StorageClass",
     .group = "storage.k8s.io",
     .version = "v1",
     .resource = "storageclasses",
     .scope = Scope::Cluster,
     .applyRank = 10},
    {.kind = "PersistentVolume",
     .version = "v1",
     .resource = "persistentvolumes",
     .scope = Scope::Cluster,
     .applyRank = 11},
    {.kind = "Pod", .version = "v1", .resource = "pods", .access = kPodAccess},
    {.kind = "Event", .version = "v1", .resource = "events", .access = kEventAccess},
    {.kind = "Endpoints", .version = "v1", .resource = "endpoints", .access = kEndpointsAccess},
    {.kind = "Node", .version = "v1", .resource = "nodes", .scope = Scope::Cluster},
    {.kind = "ReplicaSet", .group = "apps", .version = "v1", .resource = "replicasets"},
    {.kind = "CSIDriver",
     .group = "storage.k8s.io",
     .version = "v1",
     .resource = "csidrivers",
     .scope = Scope::Cluster},
    {.kind = "IngressClass",
     .group = "networking.k8s.io",
     .version = "v1",
     .resource = "ingressclasses",
     .scope = Scope::Cluster},
    {.kind = "APIService",
     .group = "apiregistration.k8s.io",
     .version = "v1",
     .resource = "apiservices",
     .scope = Scope::Cluster},
    {.kind = "SelfSubjectAccessReview",
     .group = "authorization.k8s.io",
     .version = "v1",
     .resource = "selfsubjectaccessreviews",
     .scope = Scope::Cluster},
    {.kind = "Gateway",
     .group = "networking.istio.io",
     .version = "v1",
     .resource = "gateways",
     .access = kGatewayAccess},
    {.kind = "VirtualService",
     .group = "networking.istio.io",
     .version = "v1",
     .resource = "virtualservices",
     .access = kVirtualServiceAccess},
};

}  // namespace rows

// A view of the rows, which have static storage; copying the span never copies a row.
constexpr std::span<const KindInfo> kBuiltinTable{rows::kBuiltin};
// The atomic holds a pointer to a span, not the span, so that address and length change together
// in one step. constinit sets it before any dynamic initialization runs, so kinds() already works
// in the initializers of other static objects.
constinit std::atomic<const std::span<const KindInfo>*> gTable{&kBuiltinTable};

// A linear, case-sensitive search; of two rows with the same kind the first wins. The result
// points into the rows, not into the span passed by value, so it stays valid after the call.
const KindInfo* findIn(std::span<const KindInfo> table, std::string_view kind) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const KindInfo& k) { return k.kind == kind; });
  return it == table.end() ? nullptr : &*it;
}

// The gvr constants stand for the built-in rows, whatever table a test puts in place.
GroupVersionResource builtin(std::string_view kind) {
  // A name that no row has gives three empty strings instead of an error, so the name must match a
  // row's kind letter for letter.
  const KindInfo* k = findIn(kBuiltinTable, kind);
  return k ? k->gvr() : GroupVersionResource{};
}

}  // namespace

// Decided by shape alone: Deployment, StatefulSet and DaemonSet rows pass. The Job and CronJob
// rows keep the default shape, Plain, and give false.
bool runsPods(Shape s) {
  return s == Shape::Workload || s == Shape::ClaimingWorkload || s == Shape::NodeWorkload;
}

// NodeWorkload is left out because the number of its pods follows from the nodes, not from a
// `replicas` field.
bool hasReplicas(Shape s) {
  return s == Shape::Workload || s == Shape::ClaimingWorkload;
}

// Among the built-in rows only StatefulSet has this shape. A pod template that merely refers to an
// existing claim does not count.
bool makesClaims(Shape s) {
  return s == Shape::ClaimingWorkload;
}

// The lists are built once, on the first call, and live until the program ends, so callers may
// keep the reference.
const std::vector<std::string>& verbNames(Verbs v) {
  static const std::vector<std::string> kAll = {"get",    "list",  "watch", "create",
                                                "update", "patch", "delete"};
  // The same verbs as kAll without watch.
  static const std::vector<std::string> kWrite = {"get",   "create", "update",
                                                  "patch", "list",   "delete"};
  static const std::vector<std::string> kWatchDelete = {"get", "list", "watch", "delete"};
  static const std::vector<std::string> kWatch = {"get", "list", "watch"};
  static const std::vector<std::string> kRead = {"get", "list"};
  static const std::vector<std::string> kGet = {"get"};
  // Differs from kChange below only by delete.
  static const std::vector<std::string> kManage = {"create", "get", "update", "patch", "delete"};
  static const std::vector<std::string> kChange = {"create", "get", "update", "patch"};
  static const std::vector<std::string> kCreate = {"create", "get"};
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when one is added to Verbs.
  switch (v) {
    case Verbs::All:
      return kAll;
    case Verbs::Write:
      return kWrite;
    case Verbs::WatchDelete:
      return kWatchDelete;
    case Verbs::Watch:
      return kWatch;
    case Verbs::Read:
      return kRead;
    case Verbs::Get:
      return kGet;
    case Verbs::Manage:
      return kManage;
    case Verbs::Change:
      return kChange;
    // Leaves the switch for the return below it, which also gives every path a value: an
    // enumerator without a case would get create and get.
    case Verbs::Create:
      break;
  }
  return kCreate;
}

// Copies the views into strings of its own, so the result stays valid when the row it came from is
// gone.
GroupVersionResource KindInfo::gvr() const {
  return {std::string(group), std::string(version), std::string(resource)};
}

// Acquire pairs with the release in ScopedKindTable: a thread that sees the new pointer also sees
// the span behind it filled in. The span is returned by value, and a copy taken earlier keeps
// showing the table it was taken from.
std::span<const KindInfo> kinds() {
  return *gTable.load(std::memory_order_acquire);
}

// Reads past the pointer on purpose: the answer is the same while a ScopedKindTable is alive.
std::span<const KindInfo> builtinKinds() {
  return kBuiltinTable;
}

// Null for a kind the table in use lacks, even when the built-in table has it; callers must check.
const KindInfo* findKind(std::string_view kind) {
  return findIn(kinds(), kind);
}

// Tries three places in turn and so always has a row to refer to. With a test table that has no
// "Secret" row, the built-in row answers. A kind that neither table knows gets one shared row
// whose texts are empty and whose ranks are 0, so a caller can tell it by its empty resource.
const KindInfo& kindInfo(std::string_view kind) {
  if (const KindInfo* k = findKind(kind)) return *k;
  if (const KindInfo* k = findIn(kBuiltinTable, kind)) return *k;
  static const KindInfo kUnknown{};
  return kUnknown;
}

// The caller picks the order by naming the member, as in rankedKinds(&KindInfo::statusRank). With
// the built-in table that gives Deployment, StatefulSet, Service, ConfigMap, Secret and
// PersistentVolumeClaim, ranks 1 to 6.
std::vector<const KindInfo*> rankedKinds(uint8_t KindInfo::*rank) {
  std::vector<const KindInfo*> out;
  for (const auto& k : kinds()) {
    // Rank 0 means the kind has no place, so the row is left out rather than sorted first. For
    // applyRank that drops CustomResourceDefinition, for one, and a caller has to place such kinds
    // after the ranked ones itself.
    if (k.*rank > 0) out.push_back(&k);
  }
  // Stable, so that rows sharing a rank keep their table order and the result is the same on each
  // run.
  std::stable_sort(out.begin(), out.end(),
                   [&](const KindInfo* a, const KindInfo* b) { return a->*rank < b->*rank; });
  return out;
}

// Conditions are not applied here: an entry comes back whatever its `when` says, and the caller
// has to sort out those that do not hold.
std::vector<std::pair<const KindInfo*, const Access*>> accessList(AccessList list) {
  std::vector<std::pair<const KindInfo*, const Access*>> out;
  for (const auto& k : kinds()) {
    for (const auto& a : k.access) {
      // A kind appears once for each matching entry, so the deployer list has 21 entries on 20
      // ranks: ServiceAccount holds rank 11 twice, for its own and for a given account.
      if (a.list == list) out.emplace_back(&k, &a);
    }
  }
  // Equal ranks keep the order of the row's array, so for ServiceAccount the Write entry comes
  // before the Read one.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second->rank < b.second->rank; });
  return out;
}

// Members are initialized in the order they are declared, so table_ is complete before its address
// is published. That address is also why the class cannot be copied: the global pointer refers to
// this very object.
ScopedKindTable::ScopedKindTable(std::span<const KindInfo> table)
    : table_(table), previous_(gTable.exchange(&table_, std::memory_order_acq_rel)) {}

// Puts back what the constructor found, which need not be the built-in table. Two overlapping
// objects must therefore end in reverse order, or the pointer would be left on a table already
// destroyed.
ScopedKindTable::~ScopedKindTable() {
  gTable.store(previous_, std::memory_order_release);
}

namespace gvr {
// These hold strings and so are filled in by dynamic initialization. A static object in another
// source file must not read them in its initializer, where they may not be built yet.
const GroupVersionResource kNamespaces = builtin("Namespace");
const GroupVersionResource kPods = builtin("Pod");
const GroupVersionResource kServices = builtin("Service");
const GroupVersionResource kSecrets = builtin("Secret");
const GroupVersionResource kConfigMaps = builtin("ConfigMap");
const GroupVersionResource kServiceAccounts = builtin("ServiceAccount");
const GroupVersionResource kPersistentVolumeClaims = builtin("PersistentVolumeClaim");
const GroupVersionResource kEvents = builtin("Event");
const GroupVersionResource kNodes = builtin("Node");
const GroupVersionResource kEndpoints = builtin("Endpoints");
// Becomes group "apps", version "v1" and resource "deployments", so groupVersion() gives
// "apps/v1". A core kind such as Pod has an empty group and gives just "v1".
const GroupVersionResource kDeployments = builtin("Deployment");
const GroupVersionResource kStatefulSets = builtin("StatefulSet");
const GroupVersionResource kReplicaSets = builtin("ReplicaSet");
const GroupVersionResource kDaemonSets = builtin("DaemonSet");
const GroupVersionResource kRoles = builtin("Role");
const GroupVersionResource kRoleBindings = builtin("RoleBinding");
const GroupVersionResource kClusterRoles = builtin("ClusterRole");
const GroupVersionResource kClusterRoleBindings = builtin("ClusterRoleBinding");
const GroupVersionResource kStorageClasses = builtin("StorageClass");
// The argument follows the spelling of the row, "CSIDriver", not that of the constant; any other
// casing would find nothing.
const GroupVersionResource kCsiDrivers = builtin("CSIDriver");
const GroupVersionResource kIngresses = builtin("Ingress");
const GroupVersionResource kIngressClasses = builtin("IngressClass");
const GroupVersionResource kNetworkPolicies = builtin("NetworkPolicy");
// The version comes from the row as well, here "v2" where the other built-in rows have "v1";
// changing it there changes this constant too.
const GroupVersionResource kHorizontalPodAutoscalers = builtin("HorizontalPodAutoscaler");
const GroupVersionResource kPodDisruptionBudgets = builtin("PodDisruptionBudget");
const GroupVersionResource kCustomResourceDefinitions = builtin("CustomResourceDefinition");
const GroupVersionResource kSelfSubjectAccessReviews = builtin("SelfSubjectAccessReview");
}  // namespace gvr

}  // namespace quillfen::k8s
