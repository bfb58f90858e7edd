/*
 * Builds the rollback set in two passes. The first walks the current files, swaps in the recorded
 * object of the same key and notes the key as used; the second adds the recorded objects not used.
 * Recorded Secrets contribute only their names, so their stored contents cannot reach the result.
 * Both passes apply the same controller test, so a named mode never yields both controller kinds.
 */
#include "deploy/rollback.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <string>

#include "base/text.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

namespace {

std::string objectKey(const Json& doc) {
  return k8s::obj::str(doc, {"kind"}) + "/" + k8s::obj::name(doc);
}

bool isControllerWorkload(const Json& doc) {
  std::string kind = k8s::obj::str(doc, {"kind"});
  return (kind == "StatefulSet" || kind == "Deployment") && k8s::obj::name(doc) == "controller";
}

}  // namespace

ControllerMode recordedControllerMode(const Revision& target) {
  if (target.controllerMode == "StatefulSet") return ControllerMode::StatefulSet;
  if (target.controllerMode == "Deployment") return ControllerMode::Deployment;
  return ControllerMode::Auto;
}

manifests::ManifestSet rollbackSet(const manifests::ManifestSet& current, const Revision& target) {
  std::map<std::string, const Json*> recorded;
  std::set<std::string> secrets;
  for (const auto& obj : target.objects) {
    if (k8s::obj::str(obj, {"kind"}) == "Secret") {
      secrets.insert(k8s::obj::name(obj));
    } else {
      // Holds pointers into target.objects, which must stay unchanged while the map is in use; of
      // two objects with one key, the first wins.
      recorded.emplace(objectKey(obj), &obj);
    }
  }
  const std::string& mode = target.controllerMode;
  std::set<std::string> used;
  manifests::ManifestSet out;
  for (const auto& [file, objects] : current) {
    manifests::ManifestObjects kept;
    for (const auto& doc : objects) {
      std::string kind = k8s::obj::str(doc, {"kind"});
      if (kind == "Secret") {
        if (secrets.contains(k8s::obj::name(doc))) kept.push_back(doc);
        continue;
      }
      // With mode "Deployment", a current StatefulSet/controller is dropped here, and a recorded
      // Deployment/controller that matched nothing arrives in the second loop. An empty mode
      // filters nothing.
      if (isControllerWorkload(doc) && !mode.empty() && kind != mode) continue;
      auto it = recorded.find(objectKey(doc));
      if (it == recorded.end()) {
        kept.push_back(doc);
        continue;
      }
      used.insert(it->first);
      kept.push_back(*it->second);
    }
    if (!kept.empty()) out.emplace(file, std::move(kept));
  }
  // What the revision had that today's bundle no longer names goes back too.
  for (const auto& [key, obj] : recorded) {
    if (used.contains(key)) continue;
    if (isControllerWorkload(*obj) && !mode.empty() && k8s::obj::str(*obj, {"kind"}) != mode) {
      continue;
    }
    // Revision 7's ConfigMap "web" goes to revision-7-configmap-web.yaml.
    std::string file =
        base::toLower(fmt::format("revision-{}-{}-{}.yaml", target.number,
                                  k8s::obj::str(*obj, {"kind"}), k8s::obj::name(*obj)));
    out[file].push_back(*obj);
  }
  return out;
}

}  // namespace quillfen::deploy
