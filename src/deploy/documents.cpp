/*
 * Reads facts out of decoded manifest documents for the deploy commands: which API resource serves
 * an object, what a file's objects are called, whether a Secret's data would decode, and who
 * manages an object. The functions hold no state and send no requests. Kind lookups go through one
 * helper that answers with an empty string for malformed input, so documents without a usable kind
 * are skipped instead of failing. Cluster scope and known plurals come from the kind table, and
 * the rest from the JSON itself.
 */
#include "deploy/documents.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"
#include "k8s/kinds.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {
std::string kindOf(const Json& d) {
  if (!d.is_object()) return "";
  auto it = d.find("kind");
  return it != d.end() && it->is_string() ? it->get<std::string>() : "";
}
}  // namespace

k8s::GroupVersionResource getGroupVersionResource(const Json& obj) {
  k8s::GroupVersionResource gvr;
  std::string apiVersion =
      obj.is_object() && obj.contains("apiVersion") && obj["apiVersion"].is_string()
          ? obj["apiVersion"].get<std::string>()
          : "";
  // "apps/v1" gives group "apps" and version "v1"; a plain "v1" has no slash and leaves the group
  // empty, as the core API expects.
  if (auto slash = apiVersion.find('/'); slash != std::string::npos) {
    gvr.group = apiVersion.substr(0, slash);
    gvr.version = apiVersion.substr(slash + 1);
  } else {
    gvr.version = apiVersion;
  }
  std::string kind = kindOf(obj);
  // The table supplies only the plural. Group and version stay those the document states.
  if (const k8s::KindInfo* known = k8s::findKind(kind)) {
    gvr.resource = known->resource;
    return gvr;
  }
  std::string r = base::toLower(kind);
  auto isVowel = [](char c) { return std::string_view("aeiou").find(c) != std::string_view::npos; };
  // The size check keeps the index of the letter before the y in range for a one-letter kind.
  if (r.ends_with("y") && !(r.size() > 1 && isVowel(r[r.size() - 2]))) {
    // A consonant before the y: policy -> policies. After a vowel the y stays: gateway ->
    // gateways, which is the resource name API servers serve.
    r = r.substr(0, r.size() - 1) + "ies";
  } else if (r.ends_with("s") || r.ends_with("x") || r.ends_with("z") || r.ends_with("sh") ||
             r.ends_with("ch")) {
    r += "es";
  } else {
    r += "s";
  }
  gvr.resource = r;
  return gvr;
}

// A kind the table doesn't hold answers false, so callers see it as namespaced.
bool isClusterScopedResource(const std::string& kind) {
  const k8s::KindInfo* known = k8s::findKind(kind);
  return known && !known->namespaced();
}

std::vector<std::string> extractResourceTypes(const manifests::ManifestObjects& objects) {
  std::vector<std::string> kinds;
  for (const auto& d : objects) {
    if (std::string k = kindOf(d); !k.empty()) kinds.push_back(k);
  }
  return kinds;
}

std::string extractResourceKind(const manifests::ManifestObjects& objects) {
  for (const auto& d : objects) {
    if (std::string k = kindOf(d); !k.empty()) return k;
  }
  return "";
}

// An object with a kind but no usable name is passed over and the search goes on. The name can
// therefore come from a later object than the kind extractResourceKind returns for the same file.
base::Result<std::string> extractResourceName(const manifests::ManifestObjects& objects) {
  for (const auto& d : objects) {
    if (kindOf(d).empty()) continue;
    auto meta = d.find("metadata");
    if (meta == d.end() || !meta->is_object()) continue;
    auto name = meta->find("name");
    if (name != meta->end() && name->is_string() && !name->get<std::string>().empty()) {
      return name->get<std::string>();
    }
  }
  return base::fail("no resource name found in manifest");
}

// The result points into `items`, so it lasts only as long as that vector is neither changed nor
// destroyed.
const ManifestInfo* findManifestByResourceName(const std::vector<ManifestInfo>& items,
                                               const std::string& name) {
  for (const auto& item : items) {
    auto n = extractResourceName(*item.objects);
    if (n && *n == name) return &item;
  }
  return nullptr;
}

// Matches by address, not by name: `item` must point into this same `items`, as
// findManifestByResourceName returns it. Null or a pointer to a copy removes nothing.
std::vector<ManifestInfo> removeManifestFromList(const std::vector<ManifestInfo>& items,
                                                 const ManifestInfo* item) {
  std::vector<ManifestInfo> out;
  for (const auto& i : items) {
    if (&i != item) out.push_back(i);
  }
  return out;
}

bool isCRDFile(const std::string& fileName) {
  return fileName.find("crd") != std::string::npos ||
         fileName.find("customresourcedefinition") != std::string::npos;
}

// The error names the Secret and the key at fault but leaves out the value, so credentials don't
// reach the output.
base::Result<void> checkSecretData(const Json& doc) {
  if (!doc.is_object() || doc.value("kind", Json()) != "Secret") return {};
  std::string name = k8s::obj::str(doc, {"metadata", "name"});
  auto invalid = [&](const std::string& why) {
    return base::fail("Secret " + base::quote(name) + " has invalid data: " + why +
                      " (it is not sent)");
  };
  const Json* data = k8s::obj::find(doc, {"data"});
  if (data && data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it) {
      if (!it->is_string() || !base::base64Decode(it->get<std::string>())) {
        return invalid("the value of " + base::quote(it.key()) + " is not base64");
      }
    }
  }
  if (k8s::obj::str(doc, {"type"}) == "kubernetes.io/dockerconfigjson") {
    const Json* config = data && data->is_object() && data->contains(".dockerconfigjson")
                             ? &(*data)[".dockerconfigjson"]
                             : nullptr;
    // Reading the value as a string can't throw here, because the loop above has already turned
    // away values that aren't strings.
    auto text = config ? base::base64Decode(config->get<std::string>()) : std::nullopt;
    // A missing key, undecodable text and malformed JSON all end in the one message below;
    // "missing" itself is not shown.
    auto parsed = text ? base::parseJSON(*text) : base::Result<Json>(base::fail("missing"));
    if (!parsed || !parsed->is_object()) {
      return invalid("\".dockerconfigjson\" is not a registry configuration document");
    }
  }
  return {};
}

Owner ownerOf(const Json& obj) {
  const Json* meta = k8s::obj::find(obj, {"metadata"});
  auto value = [&](const char* field) -> std::optional<std::string> {
    const Json* m = meta && meta->is_object() ? k8s::obj::find(*meta, {field}) : nullptr;
    if (!m || !m->is_object()) return std::nullopt;
    auto it = m->find(kManagedByLabel);
    if (it == m->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The label decides when there is one; the annotation stands in for it otherwise.
  auto manager = value("labels");
  if (!manager) manager = value("annotations");
  if (!manager) return Owner::Nobody;
  // A label that is present but empty still counts as another manager, and a label "helm" wins
  // over an annotation naming this tool.
  return *manager == kManagedByValue || *manager == "controller" ? Owner::Us : Owner::OtherManager;
}

}  // namespace quillfen::deploy
