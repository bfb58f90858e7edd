/*
 * Decides which live objects stand in the way of a manifest set and words the refusal.
 * foreignObjects matches the set against reads already made, and foreignObjectsError turns such a
 * list into one message; nothing here calls the cluster.
 */
#include "deploy/ownership.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

std::string foreignObjectText(const std::string& kind, const std::string& name,
                              const base::Json& live) {
  std::string text = kind + "/" + name;
  if (ownerOf(live) == Owner::OtherManager) {
    std::string manager = k8s::obj::str(live, {"metadata", "labels", kManagedByLabel});
    // The same key may be set as an annotation instead; the label wins when both are there.
    if (manager.empty())
      manager = k8s::obj::str(live, {"metadata", "annotations", kManagedByLabel});
    text += " (managed by " + manager + ")";
  }
  return text;
}

bool keptByOtherManager(const std::string& kind, const base::Json& live) {
  // Secrets only: a Deployment under another manager still counts as foreign.
  return kind == "Secret" && ownerOf(live) == Owner::OtherManager;
}

base::Error foreignObjectsError(const std::string& ns, const std::vector<std::string>& objects) {
  return base::Error(fmt::format(
      "namespace {} already holds {} that Quillfen did not create: {} - nothing was changed; "
      "rename or remove {}, or install into another namespace",
      ns, objects.size() == 1 ? "an object" : "objects", base::join(objects, ", "),
      objects.size() == 1 ? "it" : "them"));
}

std::vector<std::string> foreignObjects(const manifests::ManifestSet& set,
                                        const LiveObjects& known) {
  std::vector<std::string> found;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      std::string kind = k8s::obj::str(doc, {"kind"});
      std::string name = k8s::obj::name(doc);
      // The namespace holds the set; whoever made it, the set may live in it.
      if (kind.empty() || name.empty() || kind == "Namespace") continue;
      const base::Result<base::Json>* live = known.find(
          getGroupVersionResource(doc), k8s::obj::str(doc, {"metadata", "namespace"}), name);
      // The order matters: no answer, then "not found", must be ruled out before `**live` can be
      // read.
      if (!live || !*live || isManagedByUs(**live) || keptByOtherManager(kind, **live)) continue;
      std::string text = foreignObjectText(kind, name, **live);
      // An object listed in two files is named once. The text carries no namespace, so equal kind
      // and name in two namespaces also merge.
      if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    }
  }
  return found;
}

}  // namespace quillfen::deploy
