/*
 * Reads a manifest set's objects from the cluster in one parallel round and files each answer
 * under the object's REST resource path. Lookups and recorded writes rebuild that path from
 * resource, namespace and name, so these must be given as the set's documents spell them, or the
 * lookup finds nothing.
 */
#include "deploy/live_objects.h"

#include <utility>
#include <vector>

#include "base/parallel.h"
#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

namespace {

struct Target {
  k8s::GroupVersionResource res;
  std::string ns, name;
};

}  // namespace

LiveObjects LiveObjects::read(const base::Context& ctx, const k8s::Client& client,
                              const manifests::ManifestSet& set) {
  // Keyed by path, so an object that appears twice in the set is read once; the first entry stays.
  std::map<std::string, Target> targets;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      std::string name = k8s::obj::name(doc);
      if (k8s::obj::str(doc, {"kind"}).empty() || name.empty()) continue;
      Target t{getGroupVersionResource(doc), k8s::obj::str(doc, {"metadata", "namespace"}), name};
      // std::move is only a cast here and emplace takes references, so the path is built from an
      // intact `t` whatever the order of evaluation.
      targets.emplace(k8s::RestClient::resourcePath(t.res, t.ns, t.name), std::move(t));
    }
  }
  std::vector<const std::pair<const std::string, Target>*> order;
  for (const auto& entry : targets) order.push_back(&entry);
  // A set holds a dozen objects: all of them at once, even before the connection is known to
  // multiplex (the client then queues what its pool cannot carry).
  auto reads = base::parallelMap<base::Result<base::Json>>(
      order.size(),
      [&](size_t i) {
        const Target& t = order[i]->second;
        return client.rest->get(ctx, t.res, t.ns, t.name);
      },
      order.size());
  LiveObjects live;
  for (size_t i = 0; i < order.size(); ++i) {
    // Failed reads are stored too; `find` decides which of them count as an answer.
    live.objects_.emplace(order[i]->first, std::move(reads[i]));
  }
  return live;
}

const base::Result<base::Json>* LiveObjects::find(const k8s::GroupVersionResource& r,
                                                  const std::string& ns,
                                                  const std::string& name) const {
  auto it = objects_.find(k8s::RestClient::resourcePath(r, ns, name));
  if (it == objects_.end()) return nullptr;
  const base::Result<base::Json>& seen = it->second;
  // "Not found" is a real answer, as the object can be created; after another error its state is
  // unknown.
  return seen || k8s::isNotFound(seen.error()) ? &seen : nullptr;
}

void LiveObjects::wrote(const k8s::GroupVersionResource& r, const std::string& ns,
                        const std::string& name, base::Json object) {
  objects_.insert_or_assign(k8s::RestClient::resourcePath(r, ns, name),
                            base::Result<base::Json>(std::move(object)));
}

}  // namespace quillfen::deploy
