#include "cluster/info.h"

#include "base/text.h"
#include "k8s/object.h"

namespace quillfen::cluster {

using base::Json;
namespace obj = k8s::obj;

namespace {

const Json& labelsOf(const Json& o) {
  static const Json empty = Json::object();
  const Json& l = obj::at(o, {"metadata", "labels"});
  return l.is_object() ? l : empty;
}

bool namespaceExists(const base::Context& ctx, const k8s::Client& c, const std::string& name) {
  return c.rest->Get(ctx, k8s::gvr::Namespaces, "", name).has_value();
}

std::string getClusterName(const base::Context& ctx, const k8s::Client& c) {
  std::string host = c.Config.Host;
  if (auto p = host.find("://"); p != std::string::npos) {
    host = host.substr(p + 3);
    if (auto colon = host.find(':'); colon != std::string::npos && colon != 0)
      host = host.substr(0, colon);
    if (host.find('.') == std::string::npos) return host;
  }
  auto cm = c.rest->Get(ctx, k8s::gvr::ConfigMaps, "kube-public", "cluster-info");
  if (cm && obj::at(*cm, {"data"}).is_object() && (*cm)["data"].contains("kubeconfig")) {
    return "kubernetes";
  }
  return "";
}

std::string detectClusterFlavor(const base::Context& ctx, const k8s::Client& c,
                                const Json& version) {
  if (auto nodes = c.rest->List(ctx, k8s::gvr::Nodes, "")) {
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
  if (auto nss = c.rest->List(ctx, k8s::gvr::Namespaces, "")) {
    for (const auto& ns : obj::items(*nss)) {
      if (obj::str(ns, {"metadata", "name"}).starts_with("openshift-")) return "Red Hat OpenShift";
    }
  }
  if (namespaceExists(ctx, c, "cattle-system")) return "Rancher";
  std::string git = obj::str(version, {"gitVersion"});
  if (git.find("minikube") != std::string::npos) return "Minikube";
  if (git.find("k3s") != std::string::npos) return "K3s";
  return "Vanilla Kubernetes";
}

AddonSet detectAddons(const base::Context& ctx, const k8s::Client& c) {
  AddonSet a;
  for (const char* ns : {"ingress-nginx", "nginx-ingress", "traefik", "istio-system", "kong"}) {
    if (namespaceExists(ctx, c, ns)) {
      a.IngressController = true;
      break;
    }
  }
  if (namespaceExists(ctx, c, "kube-system")) {
    if (auto deps = c.rest->List(ctx, k8s::gvr::Deployments, "kube-system")) {
      for (const auto& d : obj::items(*deps)) {
        if (obj::str(d, {"metadata", "name"}).find("metrics-server") != std::string::npos) {
          a.MetricsServer = true;
          break;
        }
      }
    }
  }
  a.CertManager = namespaceExists(ctx, c, "cert-manager");
  a.ServiceMesh = namespaceExists(ctx, c, "istio-system") ? "Istio"
                  : namespaceExists(ctx, c, "linkerd")    ? "Linkerd"
                  : namespaceExists(ctx, c, "consul")     ? "Consul"
                                                          : "";
  a.GitOps = namespaceExists(ctx, c, "argocd")        ? "ArgoCD"
             : namespaceExists(ctx, c, "flux-system") ? "Flux"
                                                      : "";
  return a;
}

// A capacity value as written: text as is, anything else in its JSON form.
std::string capacityText(const Json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

NodeInfo nodeInfoOf(const Json& n) {
  NodeInfo info;
  info.Name = obj::str(n, {"metadata", "name"});
  info.Status = "Unknown";
  const Json& conds = obj::at(n, {"status", "conditions"});
  if (conds.is_array()) {
    for (const auto& cond : conds) {
      if (obj::str(cond, {"type"}) == "Ready")
        info.Status = obj::str(cond, {"status"}) == "True" ? "Ready" : "NotReady";
    }
  }
  info.Roles = getNodeRoles(labelsOf(n));
  auto ni = [&](const char* k) { return obj::str(n, {"status", "nodeInfo", k}); };
  info.OperatingSystem = ni("operatingSystem");
  info.OSImage = ni("osImage");
  info.KernelVersion = ni("kernelVersion");
  info.ContainerRuntimeVersion = ni("containerRuntimeVersion");
  info.Architecture = ni("architecture");
  info.KubeletVersion = ni("kubeletVersion");
  info.KubeProxyVersion = ni("kubeProxyVersion");
  const Json& cap = obj::at(n, {"status", "capacity"});
  if (cap.is_object()) {
    if (cap.contains("cpu")) info.CPU = capacityText(cap["cpu"]);
    if (cap.contains("memory")) info.Memory = capacityText(cap["memory"]);
    if (cap.contains("pods")) info.Pods = capacityText(cap["pods"]);
  }
  return info;
}

}  // namespace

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

base::Result<ClusterInfo> getClusterInfo(const base::Context& ctx, const k8s::Client& client) {
  auto version = client.rest->ServerVersion(ctx);
  if (!version) return base::fail(version.error(), "failed to get server version");
  ClusterInfo info;
  info.Version = std::move(*version);
  info.Name = getClusterName(ctx, client);
  info.Host = client.Config.Host;
  info.Flavor = detectClusterFlavor(ctx, client, info.Version);
  if (auto nodes = client.rest->List(ctx, k8s::gvr::Nodes, ""); !nodes) {
    info.Nodes = base::fail(nodes.error());
  } else {
    std::vector<NodeInfo> list;
    for (const auto& n : obj::items(*nodes)) list.push_back(nodeInfoOf(n));
    info.Nodes = std::move(list);
  }
  if (auto nss = client.rest->List(ctx, k8s::gvr::Namespaces, "")) {
    std::vector<std::string> names;
    for (const auto& ns : obj::items(*nss)) names.push_back(obj::str(ns, {"metadata", "name"}));
    info.Namespaces = std::move(names);
  }
  info.Addons = detectAddons(ctx, client);
  if (auto scs = client.rest->List(ctx, k8s::gvr::StorageClasses, "")) {
    for (const auto& sc : obj::items(*scs)) {
      info.StorageClasses.push_back(
          {obj::str(sc, {"metadata", "name"}), obj::str(sc, {"provisioner"}),
           obj::str(sc, {"metadata", "annotations",
                         "storageclass.kubernetes.io/is-default-class"}) == "true"});
    }
  }
  return info;
}

}  // namespace quillfen::cluster
