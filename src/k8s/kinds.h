#pragma once
// The object kinds the program knows, in one table: per kind its API group, version and
// resource, its scope, its place in an apply, and what describe, processing, the access lists,
// uninstall and status do with it. Code asks the table rather than keeping a list of its own, so
// that a kind is added with one row (and the manifest that holds it).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::k8s {

struct GroupVersionResource {
  std::string group;
  std::string version;
  std::string resource;
  // "v1" or "apps/v1".
  std::string groupVersion() const { return group.empty() ? version : group + "/" + version; }
};

enum class Scope : uint8_t { Namespaced, Cluster };

// What an object of the kind holds that processing fills in and describe shows.
enum class Shape : uint8_t {
  Plain,
  Secret,            // data in base64, string data
  ConfigMap,         // data
  Service,           // a type and ports
  Ingress,           // rules by host, TLS
  Claim,             // a storage class and a size
  Workload,          // pods from a template, `replicas` of them
  ClaimingWorkload,  // the same, each pod with claims made from templates
  NodeWorkload,      // pods from a template, one per node
};
bool runsPods(Shape s);
bool hasReplicas(Shape s);
bool makesClaims(Shape s);

// How `status` judges an object of the kind.
enum class Health : uint8_t {
  None,        // not shown
  Rollout,     // ready replicas, and a rollout that stopped progressing
  Replicas,    // ready replicas
  Endpoints,   // type, ports, load balancer and ready endpoints
  ConfigKeys,  // configuration keys
  SecretKeys,  // secret keys
  Binding,     // the claim's volume
};

// The lists of access the program reviews or grants.
enum class AccessList : uint8_t {
  Deployer,   // what a deployer needs: the permission report and the generated Role
  Install,    // what an install reviews for the kinds of its set before writing
  Readiness,  // the readiness check's manifest deployment permissions
};
enum class Verbs : uint8_t {
  All,          // get list watch create update patch delete
  Write,        // get create update patch list delete: writes, and an uninstall's list and delete
  WatchDelete,  // get list watch delete
  Watch,        // get list watch
  Read,         // get list
  Get,          // get
  Manage,       // create get update patch delete
  Change,       // create get update patch
  Create,       // create get
};
const std::vector<std::string>& verbNames(Verbs v);
// When an entry of a list applies.
enum class When : uint8_t {
  Always,
  OwnAccount,      // the controller gets its own service account and RBAC
  GivenAccount,    // the controller runs as a service account the operator names
  InSet,           // the set holds the kind
  InSetOrClaimed,  // the set holds the kind, or a workload kind that makes claims
  Optional,        // reviewed, but a refusal does not block
};
struct Access {
  AccessList list;
  uint8_t rank;  // place in the list, from 1
  Verbs verbs;
  When when = When::Always;
  std::string_view subresource = {};
};

struct KindInfo {
  std::string_view kind;
  std::string_view group;  // empty: the core group
  std::string_view version;
  std::string_view resource;  // the plural the API serves it under
  Scope scope = Scope::Namespaced;
  Shape shape = Shape::Plain;
  // Place in an apply, from 1; 0: after the ranked kinds.
  uint8_t applyRank = 0;
  // Describe's tag ("[DEPLOY]"); tagged kinds are listed first, in table order. Empty: listed
  // after them as "[RESOURCE]".
  std::string_view tag;
  // How uninstall's lines name one ("PVC"); empty: by its kind.
  std::string_view noun;
  // Place in uninstall's sweep of whatever carries the managed-by labels; 0: not swept.
  uint8_t sweepRank = 0;
  Health health = Health::None;
  // Place among status's groups, and in which order failed reads are reported; from 1.
  uint8_t statusRank = 0;
  // Status's "failed to get <noun> health".
  std::string_view healthNoun;
  std::span<const Access> access = {};

  GroupVersionResource gvr() const;
  bool namespaced() const { return scope == Scope::Namespaced; }
  // The noun, or the kind when it has none.
  std::string_view named() const { return noun.empty() ? kind : noun; }
};

// The table in use: the built-in one, unless a test put another in its place.
std::span<const KindInfo> kinds();
std::span<const KindInfo> builtinKinds();
const KindInfo* findKind(std::string_view kind);
// A kind the code names itself ("Secret"): its row in the table in use, else the built-in row
// (a row with only the kind when neither has one).
const KindInfo& kindInfo(std::string_view kind);
// The kinds that take a place in an order (their `rank` above 0), in that order.
std::vector<const KindInfo*> rankedKinds(uint8_t KindInfo::*rank);
// The entries of an access list with their kinds, in list order.
std::vector<std::pair<const KindInfo*, const Access*>> accessList(AccessList list);

// Puts `table` in place of the built-in one for as long as it lives: a test adds a kind as one
// row and sees where it goes. The rows must outlive it; one at a time.
class ScopedKindTable {
 public:
  explicit ScopedKindTable(std::span<const KindInfo> table);
  ~ScopedKindTable();
  ScopedKindTable(const ScopedKindTable&) = delete;
  ScopedKindTable& operator=(const ScopedKindTable&) = delete;

 private:
  std::span<const KindInfo> table_;
  const std::span<const KindInfo>* previous_;
};

// The built-in resources the program works with, from the table.
namespace gvr {
extern const GroupVersionResource kNamespaces, kPods, kServices, kSecrets, kConfigMaps,
    kServiceAccounts, kPersistentVolumeClaims, kEvents, kNodes, kEndpoints;
extern const GroupVersionResource kDeployments, kStatefulSets, kReplicaSets, kDaemonSets;
extern const GroupVersionResource kRoles, kRoleBindings, kClusterRoles, kClusterRoleBindings;
extern const GroupVersionResource kStorageClasses, kCsiDrivers;
extern const GroupVersionResource kIngresses, kIngressClasses, kNetworkPolicies;
extern const GroupVersionResource kHorizontalPodAutoscalers, kPodDisruptionBudgets;
extern const GroupVersionResource kCustomResourceDefinitions, kSelfSubjectAccessReviews;
}  // namespace gvr

}  // namespace quillfen::k8s
