/*
 * Gathers a picture of a cluster through read requests and turns the answers into plain
 * structures. getClusterInfo drives it: the server version comes first and is the one required
 * answer, then name, flavor, nodes, namespaces, add-ons and storage classes follow. The rules that
 * judge a single JSON object, such as a node's roles or readiness, make no requests, so other
 * reports can apply them to data they have already read.
 */
#include "cluster/info.h"

#include "base/text.h"
#include "k8s/object.h"

namespace quillfen::cluster {

using base::Json;
namespace obj = k8s::obj;

namespace {

// Returns a reference into `o`, or to one shared empty object when labels are absent or of another
// type. Callers can look up keys without a check, but must keep `o` alive.
const Json& labelsOf(const Json& o) {
  static const Json kEmpty = Json::object();
  const Json& l = obj::at(o, {"metadata", "labels"});
  return l.is_object() ? l : kEmpty;
}

// Any failed read counts as absent, a refused one included, so a false answer does not prove that
// the namespace is missing.
bool namespaceExists(const base::Context& ctx, const k8s::Client& c, const std::string& name) {
  return c.rest->get(ctx, k8s::gvr::kNamespaces, "", name).has_value();
}

std::string getClusterName(const base::Context& ctx, const k8s::Client& c) {
  std::string host = c.config.host;
  if (auto p = host.find("://"); p != std::string::npos) {
    host = host.substr(p + 3);
    if (auto colon = host.find(':'); colon != std::string::npos && colon != 0)
      host = host.substr(0, colon);
    if (host.find('.') == std::string::npos) return host;
  }
  auto cm = c.rest->get(ctx, k8s::gvr::kConfigMaps, "kube-public", "cluster-info");
  // Only the presence of the kubeconfig entry counts; its content is not read, and the name given
  // is the fixed word "kubernetes".
  if (cm && obj::at(*cm, {"data"}).is_object() && (*cm)["data"].contains("kubeconfig")) {
    return "kubernetes";
  }
  return "";
}

// The first match returns, so the order of the tests decides: nodes, then namespaces, then the
// version text. A list that cannot be read is skipped and the next source is tried.
std::string detectClusterFlavor(const base::Context& ctx, const k8s::Client& c,
                                const Json& version) {
  if (auto nodes = c.rest->list(ctx, k8s::gvr::kNodes, "")) {
    for (const auto& n : obj::items(*nodes)) {
      const Json& l = labelsOf(n);
      std::string pid = obj::str(n, {"spec", "providerID"});
      if (l.contains("eks.amazonaws.com/nodegroup") || pid.find("aws") != std::string::npos)
        return "Amazon EKS";
      if (l.contains("cloud.google.com/gke-nodepool") || pid.find("gce") != std::string::npos)
        return "Google GKE";
      if (l.contains("kubernetes.azure.com/cluster") || pid.find("azure") != std::string::npos)
        return "Azure AKS";
      if (l.contains("node.openshift.io/os_id")) return "Red Hat OpenShift";
    }
  }
  if (auto nss = c.rest->list(ctx, k8s::gvr::kNamespaces, "")) {
    for (const auto& ns : obj::items(*nss)) {
      if (obj::str(ns, {"metadata", "name"}).starts_with("openshift-")) return "Red Hat OpenShift";
    }
  }
  if (namespaceExists(ctx, c, "cattle-system")) return "Rancher";
  // Reached when neither nodes nor namespaces told anything; a version such as "v1.29.3+k3s1"
  // gives K3s.
  std::string git = obj::str(version, {"gitVersion"});
  if (git.find("minikube") != std::string::npos) return "Minikube";
  if (git.find("k3s") != std::string::npos) return "K3s";
  return "Vanilla Kubernetes";
}

// Judges nearly everything by well-known namespace names. istio-system counts twice, as an ingress
// controller and as the service mesh.
AddonSet detectAddons(const base::Context& ctx, const k8s::Client& c) {
  AddonSet a;
  for (const char* ns : {"ingress-nginx", "nginx-ingress", "traefik", "istio-system", "kong"}) {
    if (namespaceExists(ctx, c, ns)) {
      a.ingressController = true;
      break;
    }
  }
  if (namespaceExists(ctx, c, "kube-system")) {
    if (auto deps = c.rest->list(ctx, k8s::gvr::kDeployments, "kube-system")) {
      // The pointer leads into the list just read, so it is compared with null here and not kept.
      a.metricsServer = findMetricsServer(*deps) != nullptr;
    }
  }
  a.certManager = namespaceExists(ctx, c, "cert-manager");
  // At most one mesh is reported; with both istio-system and linkerd present, Istio wins by order.
  a.serviceMesh = namespaceExists(ctx, c, "istio-system") ? "Istio"
                  : namespaceExists(ctx, c, "linkerd")    ? "Linkerd"
                  : namespaceExists(ctx, c, "consul")     ? "Consul"
                                                          : "";
  a.gitOps = namespaceExists(ctx, c, "argocd")        ? "ArgoCD"
             : namespaceExists(ctx, c, "flux-system") ? "Flux"
                                                      : "";
  return a;
}

// A capacity value as written: text as is, anything else in its JSON form.
std::string capacityText(const Json& v) {
  // Dumping a string would add quotes: "16Gi" has to stay 16Gi, while a number 8 becomes "8".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

NodeInfo nodeInfoOf(const Json& n) {
  NodeInfo info;
  info.name = obj::str(n, {"metadata", "name"});
  info.status = nodeReadyStatus(n);
  info.roles = getNodeRoles(labelsOf(n));
  auto ni = [&](const char* k) { return obj::str(n, {"status", "nodeInfo", k}); };
  info.operatingSystem = ni("operatingSystem");
  info.osImage = ni("osImage");
  info.kernelVersion = ni("kernelVersion");
  info.containerRuntimeVersion = ni("containerRuntimeVersion");
  info.architecture = ni("architecture");
  info.kubeletVersion = ni("kubeletVersion");
  info.kubeProxyVersion = ni("kubeProxyVersion");
  const Json& cap = obj::at(n, {"status", "capacity"});
  // Missing entries leave their optional unset, which differs from an empty text.
  if (cap.is_object()) {
    if (cap.contains("cpu")) info.cpu = capacityText(cap["cpu"]);
    if (cap.contains("memory")) info.memory = capacityText(cap["memory"]);
    if (cap.contains("pods")) info.pods = capacityText(cap["pods"]);
  }
  return info;
}

}  // namespace

// The role is what follows the prefix in the label's key, and the label's value is ignored:
// "node-role.kubernetes.io/control-plane" yields "control-plane". A key that is just the prefix
// would give an empty role and is skipped.
std::vector<std::string> nodeRoleList(const Json& labels) {
  std::vector<std::string> roles;
  if (!labels.is_object()) return roles;
  const std::string prefix = "node-role.kubernetes.io/";
  for (auto it = labels.begin(); it != labels.end(); ++it) {
    if (it.key().starts_with(prefix) && it.key().size() > prefix.size()) {
      roles.push_back(it.key().substr(prefix.size()));
    }
  }
  return roles;
}

std::string getNodeRoles(const Json& labels) {
  auto roles = nodeRoleList(labels);
  return roles.empty() ? "worker" : base::join(roles, ", ");
}

const char* nodeStatusText(NodeStatus s) {
  switch (s) {
    case NodeStatus::Ready:
      return "Ready";
    case NodeStatus::NotReady:
      return "NotReady";
    case NodeStatus::Unknown:
      break;
  }
  return "Unknown";
}

// The loop does not stop at the first match, so the last Ready condition wins. A Ready condition
// with status "Unknown" or none gives NotReady; Unknown is kept for nodes without such a
// condition.
NodeStatus nodeReadyStatus(const Json& node) {
  NodeStatus status = NodeStatus::Unknown;
  const Json& conds = obj::at(node, {"status", "conditions"});
  if (!conds.is_array()) return status;
  for (const auto& cond : conds) {
    if (obj::str(cond, {"type"}) == "Ready") {
      status = obj::str(cond, {"status"}) == "True" ? NodeStatus::Ready : NodeStatus::NotReady;
    }
  }
  return status;
}

// Lowercased first, so the match ignores case; "v1.29.3-eks-abc" gives Amazon EKS.
std::string platformFromVersion(const std::string& gitVersion) {
  std::string v = base::toLower(gitVersion);
  if (v.find("gke") != std::string::npos) return "Google GKE";
  if (v.find("eks") != std::string::npos) return "Amazon EKS";
  if (v.find("aks") != std::string::npos) return "Azure AKS";
  return "Unknown";
}

// The name only has to contain the text, which lets a release prefix through. The result points
// into `deployments` and is valid only as long as that document is.
const Json* findMetricsServer(const Json& deployments) {
  for (const auto& d : obj::items(deployments)) {
    if (obj::str(d, {"metadata", "name"}).find("metrics-server") != std::string::npos) return &d;
  }
  return nullptr;
}

// Annotations are strings, so only the exact text "true" marks the default.
StorageClassSummary storageClassSummary(const Json& sc) {
  return {obj::str(sc, {"metadata", "name"}), obj::str(sc, {"provisioner"}),
          obj::str(sc, {"metadata", "annotations",
                        "storageclass.kubernetes.io/is-default-class"}) == "true"};
}

base::Result<ClusterInfo> getClusterInfo(const base::Context& ctx, const k8s::Client& client) {
  auto version = client.rest->serverVersion(ctx);
  if (!version) return base::fail(version.error(), "failed to get server version");
  ClusterInfo info;
  // The local version is moved from here; later steps must read info.version, as the flavor
  // detection does.
  info.version = std::move(*version);
  info.name = getClusterName(ctx, client);
  info.host = client.config.host;
  info.flavor = detectClusterFlavor(ctx, client, info.version);
  // A failed node list is stored as an error inside the result, so a report can show the reason
  // while the other parts are still filled.
  if (auto nodes = client.rest->list(ctx, k8s::gvr::kNodes, ""); !nodes) {
    info.nodes = base::fail(nodes.error());
  } else {
    std::vector<NodeInfo> list;
    for (const auto& n : obj::items(*nodes)) list.push_back(nodeInfoOf(n));
    info.nodes = std::move(list);
  }
  if (auto nss = client.rest->list(ctx, k8s::gvr::kNamespaces, "")) {
    std::vector<std::string> names;
    for (const auto& ns : obj::items(*nss)) names.push_back(obj::str(ns, {"metadata", "name"}));
    info.namespaces = std::move(names);
  }
  info.addons = detectAddons(ctx, client);
  // A failed read leaves the list empty, which looks the same as a cluster without storage
  // classes.
  if (auto scs = client.rest->list(ctx, k8s::gvr::kStorageClasses, "")) {
    for (const auto& sc : obj::items(*scs)) info.storageClasses.push_back(storageClassSummary(sc));
  }
  return info;
}

}  // namespace quillfen::cluster
