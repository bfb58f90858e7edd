#pragma once
// What `cluster info` tells about a cluster: server and version, the flavor guessed from node
// labels and namespaces, nodes, namespaces, well-known add-ons and storage classes. Read-only;
// a part that cannot be read is left out rather than failing the whole.
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "k8s/client.h"

namespace quillfen::cluster {

// A node's readiness from its Ready condition; Unknown when it reports none.
enum class NodeStatus { Ready, NotReady, Unknown };
// "Ready", "NotReady" or "Unknown", as the reports show it.
const char* nodeStatusText(NodeStatus s);

struct NodeInfo {
  std::string name;
  NodeStatus status = NodeStatus::Unknown;
  std::string roles;  // "control-plane, master", or "worker" without role labels
  std::string operatingSystem, osImage, kernelVersion, containerRuntimeVersion;
  std::string architecture, kubeletVersion, kubeProxyVersion;
  // Capacity, each present only when the node reports it.
  std::optional<std::string> cpu, memory, pods;
};

struct StorageClassSummary {
  std::string name;
  std::string provisioner;
  bool isDefault = false;
};

struct AddonSet {
  bool ingressController = false;
  bool metricsServer = false;
  bool certManager = false;
  std::string serviceMesh;  // "Istio", "Linkerd", "Consul" or empty
  std::string gitOps;       // "ArgoCD", "Flux" or empty
};

struct ClusterInfo {
  std::string name;  // empty when it cannot be told
  std::string host;
  base::Json version;  // the server's version document
  std::string flavor;
  base::Result<std::vector<NodeInfo>> nodes;
  std::optional<std::vector<std::string>> namespaces;  // nullopt when they cannot be listed
  AddonSet addons;
  std::vector<StorageClassSummary> storageClasses;
};

// Fails only when the server's version cannot be read ("failed to get server version").
base::Result<ClusterInfo> getClusterInfo(const base::Context& ctx, const k8s::Client& client);

// The detection rules every report of a cluster shares (cluster info, the troubleshoot report).

// The node roles from its labels, as kubectl shows them: "control-plane, master", or "worker"
// without role labels; nodeRoleList has them as they stand, an empty list without any.
std::string getNodeRoles(const base::Json& labels);
std::vector<std::string> nodeRoleList(const base::Json& labels);
// Ready or NotReady from the node's (last) Ready condition; Unknown without one.
NodeStatus nodeReadyStatus(const base::Json& node);
// The platform the server's version text names ("v1.29.3-eks-..."): "Google GKE", "Amazon
// EKS", "Azure AKS" or "Unknown". Coarser than the flavor getClusterInfo reads from the nodes.
std::string platformFromVersion(const std::string& gitVersion);
// The metrics server among a list of kube-system deployments (by name); null when absent.
const base::Json* findMetricsServer(const base::Json& deployments);
// A storage class's name, provisioner and default mark.
StorageClassSummary storageClassSummary(const base::Json& storageClass);

}  // namespace quillfen::cluster
