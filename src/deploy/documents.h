#pragma once
// Small shared operations on manifests and Kubernetes kinds used by the deploy commands.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "k8s/rest.h"

namespace quillfen::deploy {

inline constexpr const char* kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr const char* kManagedByValue = "quillfen-cli";

struct ManifestInfo {
  std::string name;
  std::string content;
};

// Documents of a file that carry a kind (JSON is read too).
base::Result<std::vector<base::Json>> manifestObjects(const std::string& content);

// The API resource that serves a decoded document: its apiVersion, and the kind's plural.
k8s::GroupVersionResource getGroupVersionResource(const base::Json& obj);
bool isClusterScopedResource(const std::string& kind);
base::Result<std::vector<std::string>> extractResourceTypes(const std::string& content);
std::string extractResourceKind(const std::string& content);
base::Result<std::string> extractResourceName(const std::string& content);
const ManifestInfo* findManifestByResourceName(const std::vector<ManifestInfo>& items,
                                               const std::string& name);
std::vector<ManifestInfo> removeManifestFromList(const std::vector<ManifestInfo>& items,
                                                 const ManifestInfo* item);
bool isCRDFile(const std::string& fileName);
// A Secret's `data` must be base64 (and a dockerconfigjson Secret's key a JSON document), or the
// cluster refuses it; such a Secret is never sent. Other documents pass.
base::Result<void> checkSecretData(const base::Json& doc);
// The ownership rule, on a Secret's metadata (typed or generic: both are JSON here).
bool isSecretManagedByUs(const base::Json& secret);
inline bool isUnstructuredSecretManagedByUs(const base::Json& obj) {
  return isSecretManagedByUs(obj);
}

}  // namespace quillfen::deploy
