/*
 * Predicts what an upgrade would change by sending objects to the API server as dry runs and
 * comparing the answers with the live objects. diffAgainstCluster narrows the set as the upgrade
 * would, turns its documents into ordered targets, runs diffOne on them in parallel, then adds
 * objects of the namespace that the set no longer holds. Comparing server answers instead of raw
 * manifests keeps defaulted fields out of the diff. For Secrets, comparableObject hides the values
 * and secretKeyChanges names the keys that differ. The parallel calls share the narrowed set and
 * the early reads without changing them.
 */
#include "deploy/diff.h"

#include <fmt/format.h>
#include "deploy/revisions.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "base/line_diff.h"
#include "base/parallel.h"
#include "base/yaml.h"
#include "deploy/apply.h"
#include "deploy/controller_workload.h"
#include "deploy/documents.h"
#include "deploy/ownership.h"
#include "deploy/recovery.h"
#include "deploy/revisions.h"
#include "k8s/kinds.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

// These words also go into the output of toJson. The switch has no default, so a compiler can warn
// about an action left out; the last return covers a value outside the enum.
std::string_view diffActionText(DiffAction action) {
  switch (action) {
    case DiffAction::Created:
      return "created";
    case DiffAction::Changed:
      return "changed";
    case DiffAction::Removed:
      return "removed";
    case DiffAction::NotOurs:
      return "not ours";
  }
  return "";
}

namespace {

// Written by the server or by controllers, never by an apply: they differ on every write.
constexpr const char* kServerMetadata[] = {"managedFields", "resourceVersion",   "uid",
                                           "generation",    "creationTimestamp", "selfLink"};
constexpr const char* kServerAnnotations[] = {"deployment.kubernetes.io/revision"};
// Dry runs over a version a controller has since replaced, before the conflict is the answer.
constexpr int kDiffConflictAttempts = 5;
constexpr const char* kHiddenValue = "(hidden)";
constexpr const char* kSecretValueFields[] = {"data", "stringData"};

bool isSecretObject(const Json& obj) {
  return k8s::obj::str(obj, {"kind"}) == "Secret";
}

}  // namespace

// Works on a copy, so the caller's object keeps its resourceVersion and its Secret values. A value
// that is not an object comes back unchanged.
Json comparableObject(const Json& obj) {
  Json out = obj;
  if (!out.is_object()) return out;
  out.erase("status");
  if (auto meta = out.find("metadata"); meta != out.end() && meta->is_object()) {
    for (const char* key : kServerMetadata) meta->erase(key);
    if (auto ann = meta->find("annotations"); ann != meta->end() && ann->is_object()) {
      for (const char* key : kServerAnnotations) ann->erase(key);
      // An object whose only annotation was the revision must equal one with no annotations at
      // all; an empty map left behind would show up as a difference.
      if (ann->empty()) meta->erase("annotations");
    }
  }
  if (isSecretObject(out)) {
    for (const char* field : kSecretValueFields) {
      auto values = out.find(field);
      if (values == out.end() || !values->is_object()) continue;
      // Keys stay visible and values all become the same placeholder. Two different values
      // therefore look equal in the text diff, which is why objectDiff puts secretKeyChanges in
      // front of it.
      for (auto& [key, value] : values->items()) value = kHiddenValue;
    }
  }
  return out;
}

// Lists changed keys without their values. With live data a=1, b=2 and next data b=3, c=4 it gives
// "data.a: (removed)", "data.b: (changed)" and "data.c: (added)", one per line. Equal Secrets give
// an empty string.
std::string secretKeyChanges(const Json& live, const Json& next) {
  std::string out;
  for (const char* field : kSecretValueFields) {
    // Pairs the live value with the next one under each key; a null side means the key is missing
    // there. The pointers lead into `live` and `next`, so nothing is copied, and the map puts the
    // lines in key order.
    std::map<std::string, std::pair<const Json*, const Json*>> keys;
    if (const Json* d = k8s::obj::find(live, {field}); d && d->is_object()) {
      for (const auto& [key, value] : d->items()) keys[key].first = &value;
    }
    if (const Json* d = k8s::obj::find(next, {field}); d && d->is_object()) {
      for (const auto& [key, value] : d->items()) keys[key].second = &value;
    }
    for (const auto& [key, sides] : keys) {
      const char* change = !sides.first                    ? "added"
                           : !sides.second                 ? "removed"
                           : *sides.first != *sides.second ? "changed"
                                                           : nullptr;
      if (change) out += fmt::format("{}.{}: ({})\n", field, key, change);
    }
  }
  return out;
}

// An empty result means no difference, and diffOne relies on that to drop the object. For a Secret
// the key lines come first, so a change of value alone still gives a non-empty result.
std::string objectDiff(const Json& live, const Json& next) {
  std::string out = isSecretObject(next) ? secretKeyChanges(live, next) : "";
  std::string what = k8s::obj::str(next, {"kind"}) + "/" + k8s::obj::name(next);
  out += base::unifiedDiff(base::splitLines(base::toYAML(comparableObject(live))),
                           base::splitLines(base::toYAML(comparableObject(next))),
                           what + " (cluster)", what + " (upgrade)");
  return out;
}

namespace {

// One object of the set, where the upgrade would write it.
struct DiffTarget {
  // Points into the set that diffAgainstCluster holds, which must not change once targets are
  // collected.
  const Json* doc;
  std::string kind, ns, name;
  k8s::GroupVersionResource res;
};

// Replaces metadata or labels that are missing or not objects, since indexing by key into another
// JSON type would throw. Other labels are kept.
void labelAsOurs(Json& doc) {
  Json& meta = doc["metadata"];
  if (!meta.is_object()) meta = Json::object();
  Json& labels = meta["labels"];
  if (!labels.is_object()) labels = Json::object();
  labels[kManagedByLabel] = kManagedByValue;
}

base::Error refusedDryRun(const DiffTarget& t, const base::Error& err) {
  return base::wrap(err, fmt::format("dry run of {}/{} refused", t.kind, t.name));
}

// A StatefulSet update the server refuses (immutable fields) is done by recreating it: its dry
// run is then a create, under a name of its own, of the object as the upgrade would write it.
base::Result<Json> recreatedStatefulSet(const base::Context& ctx, const k8s::Client& client,
                                        const DiffTarget& t, Json doc) {
  // The API server refuses a create that carries a resourceVersion, and the update tried before
  // had set one.
  doc["metadata"].erase("resourceVersion");
  // The live StatefulSet still holds its name, so a create under it would be refused as already
  // existing. "controller" is tried as "controller-diff", and the real name is put back afterwards
  // to keep the rename out of the diff.
  doc["metadata"]["name"] = t.name + "-diff";
  auto made = client.rest->create(ctx, t.res, t.ns, doc, {.dryRun = true});
  if (!made) return base::fail(refusedDryRun(t, made.error()));
  (*made)["metadata"]["name"] = t.name;
  return made;
}

// What the upgrade would do to one object: nothing (nullopt), or the difference.
base::Result<std::optional<ObjectDiff>> diffOne(const base::Context& ctx, const k8s::Client& client,
                                                const DiffTarget& t, const LiveObjects& known,
                                                bool namespaceMissing) {
  ObjectDiff d{.kind = t.kind, .ns = t.ns, .name = t.name};
  Json doc = *t.doc;
  if (!doc["metadata"].is_object()) doc["metadata"] = Json::object();
  // A cluster-scoped target has an empty namespace and must not be given one.
  if (!t.ns.empty()) doc["metadata"]["namespace"] = t.ns;
  // The update replaces the whole object, so without the label here the diff of an unchanged
  // Secret would show it as removed.
  if (t.kind == "Secret") labelAsOurs(doc);
  if (namespaceMissing) {
    // Nothing can be tried in a namespace that is not there yet; the upgrade would make it.
    d.action = DiffAction::Created;
    return d;
  }
  const base::Result<Json>* seen = known.find(t.res, t.ns, t.name);
  // Controllers write the status of what they run: a workload may move between its read and
  // its dry run, which is then sent again over the newer version.
  for (int attempt = 1;; ++attempt) {
    // The first attempt uses the early read when there is one. After a conflict that read is out
    // of date, so `seen` is cleared and each later attempt asks the server again.
    base::Result<Json> live = seen ? *seen : client.rest->get(ctx, t.res, t.ns, t.name);
    seen = nullptr;
    if (!live && !k8s::isNotFound(live.error())) {
      return base::fail(
          base::wrap(live.error(), fmt::format("failed to read {}/{}", t.kind, t.name)));
    }
    if (!live) {
      // The dry run has the server check an object that does not exist yet, so a refusal appears
      // now and not halfway through an upgrade.
      auto made = client.rest->create(ctx, t.res, t.ns, doc, {.dryRun = true});
      if (!made) return base::fail(refusedDryRun(t, made.error()));
      d.action = DiffAction::Created;
      return d;
    }
    if (keptByOtherManager(t.kind, *live)) return std::nullopt;  // the upgrade leaves it alone
    if (t.kind != "Namespace" && !isManagedByUs(*live)) {
      d.action = DiffAction::NotOurs;
      return d;
    }
    Json write = doc;
    // Carrying the live version makes the server answer with a conflict if the object has changed
    // since the read; the comparison then never mixes two versions.
    if (const Json* rv = k8s::obj::find(*live, {"metadata", "resourceVersion"})) {
      write["metadata"]["resourceVersion"] = *rv;
    }
    if (t.kind == "StatefulSet") keepLiveClaimTemplates(write, *live);
    auto next = client.rest->update(ctx, t.res, t.ns, write, {.dryRun = true});
    // Attempts 1 to 4 go round again on a conflict. The fifth falls through and is reported as a
    // refused dry run.
    if (!next && k8s::isConflict(next.error()) && attempt < kDiffConflictAttempts) continue;
    if (!next && t.kind == "StatefulSet" && isStatefulSetUpdateForbidden(next.error())) {
      // `next` now holds the answer to the create, so the comparison below runs the same way for
      // an update and a recreation.
      next = recreatedStatefulSet(ctx, client, t, write);
      if (!next) return base::fail(next.error());
      d.note = "an upgrade would recreate it";
    } else if (!next) {
      return base::fail(refusedDryRun(t, next.error()));
    }
    d.diff = objectDiff(*live, *next);
    if (d.diff.empty()) return std::nullopt;
    d.action = DiffAction::Changed;
    return d;
  }
}

// With neither controller workload installed, the upgrade tries the StatefulSet first and
// writes the Deployment only when that fails: a failure the StatefulSet's dry run reports.
void dropFallbackController(manifests::ManifestSet& set) {
  const std::string* statefulSet = nullptr;
  const std::string* deployment = nullptr;
  for (const auto& [file, objects] : set) {
    auto name = extractResourceName(objects);
    if (!name || *name != "controller") continue;
    std::string kind = extractResourceKind(objects);
    if (kind == "StatefulSet") statefulSet = &file;
    if (kind == "Deployment") deployment = &file;
  }
  if (statefulSet && deployment) set.erase(*deployment);
}

// A kind's place in an apply; kinds without one come after the ranked ones.
int applyPlace(const std::string& kind) {
  const k8s::KindInfo* info = k8s::findKind(kind);
  return info && info->applyRank > 0 ? info->applyRank : 1000;
}

// The kinds the bundle writes into the namespace: what a removal may concern.
base::Result<std::set<std::string>> bundledNamespacedKinds() {
  auto bundle = manifests::readBundledManifests();
  if (!bundle) return base::fail(bundle.error());
  std::set<std::string> kinds;
  for (const auto& [file, objects] : *bundle) {
    for (const auto& kind : extractResourceTypes(objects)) {
      const k8s::KindInfo* info = k8s::findKind(kind);
      if (info && info->namespaced()) kinds.insert(kind);
    }
  }
  return kinds;
}

// Objects of ours in `ns` that the set no longer holds.
base::Result<std::vector<ObjectDiff>> removedObjects(const base::Context& ctx,
                                                     const k8s::Client& client,
                                                     const std::string& ns,
                                                     const std::set<std::string>& inSet,
                                                     const DiffOptions& options) {
  auto kinds = bundledNamespacedKinds();
  if (!kinds) return base::fail(kinds.error());
  // The parallel calls need an index, which a std::set does not offer; lists[i] belongs to
  // order[i].
  std::vector<std::string> order(kinds->begin(), kinds->end());
  const std::string selector = std::string(kManagedByLabel) + "=" + kManagedByValue;
  auto lists = base::parallelMap<base::Result<Json>>(order.size(), [&](size_t i) {
    return client.rest->listAll(ctx, k8s::kindInfo(order[i]).gvr(), ns,
                                {.labelSelector = selector});
  });
  std::vector<ObjectDiff> out;
  for (size_t i = 0; i < order.size(); ++i) {
    // One failed list fails the whole answer, since leaving that kind out would look as if nothing
    // of it were removed.
    if (!lists[i]) {
      return base::fail(base::wrap(lists[i].error(), fmt::format("failed to list {} objects of "
                                                                 "namespace {}",
                                                                 order[i], ns)));
    }
    for (const auto& obj : k8s::obj::items(*lists[i])) {
      std::string name = k8s::obj::name(obj);
      // The key must have the form the callers build, such as "Secret/db". The selector has
      // already narrowed the list on the server; isManagedByUs decides again on the object itself.
      if (inSet.contains(order[i] + "/" + name) || !isManagedByUs(obj)) continue;
      // The history is no object of the set: no upgrade removes it.
      if (k8s::obj::str(obj, {"type"}) == kRevisionSecretType) continue;
      // Secrets that stay, or that are written outside the set under a name in writtenBeside, are
      // missing from the set without being removed.
      if (order[i] == "Secret" && (options.secretsKept || options.writtenBeside.contains(name))) {
        continue;
      }
      out.push_back({.kind = order[i], .ns = ns, .name = name, .action = DiffAction::Removed});
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<ObjectDiff>> diffAgainstCluster(const base::Context& ctx,
                                                         const k8s::Client& client,
                                                         const manifests::ManifestSet& given,
                                                         const std::string& ns,
                                                         const DiffOptions& options) {
  auto nsRead = client.rest->get(ctx, k8s::gvr::kNamespaces, "", ns);
  // Only not found may pass as a missing namespace. Any other error stops here, or an unreadable
  // cluster would be reported as a fresh install.
  if (!nsRead && !k8s::isNotFound(nsRead.error())) {
    return base::fail(nsRead.error(), "failed to read namespace " + ns);
  }
  const bool namespaceMissing = !nsRead;
  // With the namespace missing, diffOne returns before it looks at `known`, so an empty one will
  // do.
  LiveObjects known = namespaceMissing ? LiveObjects{} : LiveObjects::read(ctx, client, given);
  // The upgrade's own narrowing: the controller kind that is installed stays, and so does a
  // replica count changed in the cluster.
  manifests::ManifestSet set = given;
  if (!namespaceMissing) {
    auto kept = keepInstalledControllerKind(ctx, client, ns, given, &known);
    if (!kept) return base::fail(kept.error());
    set = std::move(kept->set);
    (void)keepLiveReplicas(ctx, client, set, ns, &known, options.replicasChosen);
  }
  // Runs after the narrowing, so that an installed controller kind has been settled before the
  // fallback is dropped.
  dropFallbackController(set);

  std::vector<DiffTarget> targets;
  std::set<std::string> inSet;
  for (const auto& [file, objects] : set) {
    if (isCRDFile(file)) continue;
    for (const auto& doc : objects) {
      DiffTarget t{&doc, k8s::obj::str(doc, {"kind"}),
                   k8s::obj::str(doc, {"metadata", "namespace"}), k8s::obj::name(doc),
                   getGroupVersionResource(doc)};
      if (t.kind.empty() || t.name.empty() || t.kind == "Namespace") continue;
      // A namespaced document may leave its namespace out and then belongs to the release's; a
      // cluster-scoped one keeps it empty.
      if (t.ns.empty() && !isClusterScopedResource(t.kind)) t.ns = ns;
      // Records the object for removedObjects and drops repeats in one step: a second document
      // with the same kind and name is not tried again.
      if (!inSet.insert(t.kind + "/" + t.name).second) continue;
      targets.push_back(std::move(t));
    }
  }
  // In the order the upgrade writes them.
  std::stable_sort(targets.begin(), targets.end(), [](const DiffTarget& a, const DiffTarget& b) {
    return applyPlace(a.kind) < applyPlace(b.kind);
  });
  auto outcomes = base::parallelMap<base::Result<std::optional<ObjectDiff>>>(
      targets.size(),
      [&](size_t i) { return diffOne(ctx, client, targets[i], known, namespaceMissing); });
  std::vector<ObjectDiff> diffs;
  for (auto& o : outcomes) {
    // Outcomes are in target order, so with several failures the first in apply order is returned,
    // whichever call ended first.
    if (!o) return base::fail(o.error());
    if (*o) diffs.push_back(std::move(**o));
  }
  // A namespace that does not exist holds nothing that could be removed.
  if (namespaceMissing) return diffs;
  auto removed = removedObjects(ctx, client, ns, inSet, options);
  if (!removed) return base::fail(removed.error());
  for (auto& r : *removed) diffs.push_back(std::move(r));
  return diffs;
}

// Compares by name only, with no dry run. The set is taken as given: if it holds both controller
// kinds, neither is listed as left over, and CRD files count as part of it too.
base::Result<std::vector<ObjectDiff>> objectsNotInSet(const base::Context& ctx,
                                                      const k8s::Client& client,
                                                      const manifests::ManifestSet& set,
                                                      const std::string& ns,
                                                      const DiffOptions& options) {
  std::set<std::string> inSet;
  for (const auto& [file, objects] : set) {
    for (const auto& doc : objects) {
      inSet.insert(k8s::obj::str(doc, {"kind"}) + "/" + k8s::obj::name(doc));
    }
  }
  return removedObjects(ctx, client, ns, inSet, options);
}

Json toJson(const std::vector<ObjectDiff>& diffs) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& d : diffs) {
    out.push_back({{"kind", d.kind},
                   {"namespace", d.ns},
                   {"name", d.name},
                   {"action", std::string(diffActionText(d.action))},
                   {"diff", d.diff}});
  }
  return out;
}

}  // namespace quillfen::deploy
