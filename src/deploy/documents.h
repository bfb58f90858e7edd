#pragma once
// Small shared operations on manifests and Kubernetes kinds used by the deploy commands.
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "k8s/rest.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

inline constexpr const char* kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr const char* kManagedByValue = "quillfen-cli";

// One file of a set, as the apply groups its objects by kind.
struct ManifestInfo {
  std::string name;
  const manifests::ManifestObjects* objects = nullptr;
};

// The API resource that serves a decoded document: its apiVersion, and the kind's plural (the
// kind table's, else made from the kind as API servers make it).
k8s::GroupVersionResource getGroupVersionResource(const base::Json& obj);
bool isClusterScopedResource(const std::string& kind);
// The kinds of a file's objects, in order, one for each object that names one.
std::vector<std::string> extractResourceTypes(const manifests::ManifestObjects& objects);
// The first kind a file's objects name, or empty.
std::string extractResourceKind(const manifests::ManifestObjects& objects);
// The name of the first object with a kind and a name.
base::Result<std::string> extractResourceName(const manifests::ManifestObjects& objects);
const ManifestInfo* findManifestByResourceName(const std::vector<ManifestInfo>& items,
                                               const std::string& name);
std::vector<ManifestInfo> removeManifestFromList(const std::vector<ManifestInfo>& items,
                                                 const ManifestInfo* item);
bool isCRDFile(const std::string& fileName);
// A Secret's `data` must be base64 (and a dockerconfigjson Secret's key a JSON document), or the
// cluster refuses it; such a Secret is never sent. Other documents pass.
base::Result<void> checkSecretData(const base::Json& doc);
// Who keeps an object, by its managed-by label, else the same annotation.
enum class Owner {
  Us,            // this tool ("quillfen-cli") or the controller it installs ("controller")
  OtherManager,  // the label names another tool (helm, ...)
  Nobody,        // neither: made by hand, or by a tool that does not say so
};
Owner ownerOf(const base::Json& obj);
// Ours only when we made it: unlabelled objects, and `app=controller` alone, are not.
inline bool isManagedByUs(const base::Json& obj) {
  return ownerOf(obj) == Owner::Us;
}
// The ownership rule, on a Secret's metadata (typed or generic: both are JSON here).
inline bool isSecretManagedByUs(const base::Json& secret) {
  return isManagedByUs(secret);
}
inline bool isUnstructuredSecretManagedByUs(const base::Json& obj) {
  return isManagedByUs(obj);
}

}  // namespace quillfen::deploy
