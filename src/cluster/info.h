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

struct NodeInfo {
  std::string Name;
  std::string Status;  // "Ready", "NotReady" or "Unknown"
  std::string Roles;   // "control-plane, master", or "worker" without role labels
  std::string OperatingSystem, OSImage, KernelVersion, ContainerRuntimeVersion;
  std::string Architecture, KubeletVersion, KubeProxyVersion;
  // Capacity, each present only when the node reports it.
  std::optional<std::string> CPU, Memory, Pods;
};

struct StorageClassSummary {
  std::string Name;
  std::string Provisioner;
  bool IsDefault = false;
};

struct AddonSet {
  bool IngressController = false;
  bool MetricsServer = false;
  bool CertManager = false;
  std::string ServiceMesh;  // "Istio", "Linkerd", "Consul" or empty
  std::string GitOps;       // "ArgoCD", "Flux" or empty
};

struct ClusterInfo {
  std::string Name;  // empty when it cannot be told
  std::string Host;
  base::Json Version;  // the server's version document
  std::string Flavor;
  base::Result<std::vector<NodeInfo>> Nodes;
  std::optional<std::vector<std::string>> Namespaces;  // nullopt when they cannot be listed
  AddonSet Addons;
  std::vector<StorageClassSummary> StorageClasses;
};

// Fails only when the server's version cannot be read ("failed to get server version").
base::Result<ClusterInfo> getClusterInfo(const base::Context& ctx, const k8s::Client& client);

// The node roles from its labels, as kubectl shows them.
std::string getNodeRoles(const base::Json& labels);

}  // namespace quillfen::cluster
