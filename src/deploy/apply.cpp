#include "deploy/apply.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/parallel.h"
#include "base/reporter.h"
#include "base/text.h"
#include "deploy/controller_workload.h"
#include "deploy/documents.h"
#include "deploy/live_objects.h"
#include "deploy/ownership.h"
#include "deploy/preflight.h"
#include "deploy/recovery.h"
#include "k8s/kinds.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

std::vector<std::string> applyOrder() {
  std::vector<std::string> order;
  for (const k8s::KindInfo* k : k8s::rankedKinds(&k8s::KindInfo::applyRank)) {
    order.emplace_back(k->kind);
  }
  return order;
}

namespace {

// The file of the set whose first document is the controller workload of `kind`, or none.
const std::string* controllerFile(const manifests::ManifestSet& set, const std::string& kind) {
  for (const auto& [file, objects] : set) {
    auto name = extractResourceName(objects);
    if (extractResourceKind(objects) == kind && name && *name == "controller") return &file;
  }
  return nullptr;
}

}  // namespace

base::Result<KeptController> keepInstalledControllerKind(const base::Context& ctx,
                                                         const k8s::Client& client,
                                                         const std::string& ns,
                                                         manifests::ManifestSet set,
                                                         const LiveObjects* known) {
  const std::string* stsFile = controllerFile(set, "StatefulSet");
  const std::string* depFile = controllerFile(set, "Deployment");
  if (!stsFile || !depFile) return KeptController{std::move(set), ""};
  auto installed = [&](const k8s::GroupVersionResource& r) -> base::Result<bool> {
    const base::Result<Json>* seen = known ? known->find(r, ns, "controller") : nullptr;
    auto live = seen ? *seen : client.rest->get(ctx, r, ns, "controller");
    if (live) return true;
    if (k8s::isNotFound(live.error()) || k8s::isForbidden(live.error())) return false;
    return base::fail(live.error(), "failed to check the installed controller");
  };
  // Both reads at once; the StatefulSet's failure is still the one reported first.
  auto found = base::parallelMap<base::Result<bool>>(2, [&](size_t i) {
    return installed(i == 0 ? k8s::gvr::kStatefulSets : k8s::gvr::kDeployments);
  });
  auto& sts = found[0];
  if (!sts) return base::fail(sts.error());
  auto& dep = found[1];
  if (!dep) return base::fail(dep.error());
  // The kind that runs stays: a second controller beside it would share its work, and a failed
  // update of the StatefulSet must not turn into a Deployment.
  std::string note;
  if (*sts) {
    note = "Keeping the installed controller StatefulSet";
    set.erase(*depFile);
  } else if (*dep) {
    note = "Keeping the installed controller Deployment";
    set.erase(*stsFile);
  }
  return KeptController{std::move(set), std::move(note)};
}

base::Result<void> applyManifests(const base::Context& parent, const k8s::Client& client,
                                  base::Reporter& reporter, const manifests::ManifestSet& given,
                                  const std::string& ns, ApplyMode mode,
                                  const std::string& serviceAccount, const ApplySteps& steps,
                                  AheadOfApply ahead) {
  auto ctx = parent.withTimeout(kApplyTimeout);
  const bool upgrade = mode == ApplyMode::Update;
  if (!ahead.namespaceCreated) {
    const base::Result<Json>* read = ahead.namespaceRead ? &*ahead.namespaceRead : nullptr;
    if (auto r = ensureNamespace(parent, client, reporter, ns, false, read, steps.namespaceWait);
        !r) {
      return base::fail(r.error(), "failed to create namespace");
    }
  }
  // Reads the later steps need go out beside the access reviews: the storage classes (the
  // client keeps them for the run) and, for an upgrade, every object of the set, which then
  // costs one write rather than a read and a write one after the other. The dry runs follow
  // those reads at once: they change nothing, and nothing before their report writes.
  std::optional<LiveObjects> known;
  std::optional<base::Result<KeptController>> kept;
  std::optional<std::vector<DryRunOutcome>> dryRuns;
  // A namespace this run made holds no controller to keep.
  auto keep = [&] {
    auto k = ahead.namespaceCreated
                 ? base::Result<KeptController>(KeptController{given, ""})
                 : keepInstalledControllerKind(ctx, client, ns, given, known ? &*known : nullptr);
    if (k && upgrade) {
      k->replicasNote = keepLiveReplicas(ctx, client, k->set, ns, known ? &*known : nullptr,
                                         steps.replicasChosen);
    }
    return k;
  };
  {
    std::jthread classes([&] {
      if (!steps.skipPermissionChecks) (void)client.rest->list(ctx, k8s::gvr::kStorageClasses, "");
    });
    std::jthread reads([&] {
      // What is there already is read before anything is written: an upgrade writes over it,
      // and neither may write over what someone else keeps. A namespace this run made is empty.
      if (upgrade || !ahead.namespaceCreated) {
        known.emplace(ahead.liveObjects ? std::move(*ahead.liveObjects)
                                        : LiveObjects::read(ctx, client, given));
      }
      if (!steps.validate) return;
      kept.emplace(keep());
      if (!*kept) return;
      // Sent as soon as the namespace was made, over the set given (which is the one kept then).
      if (ahead.validated.valid() && ahead.namespaceCreated) {
        dryRuns.emplace(ahead.validated.get());
      } else {
        dryRuns.emplace(sendDryRuns(ctx, client, (*kept)->set, ns, known ? &*known : nullptr));
      }
    });
    if (!steps.skipPermissionChecks) {
      reporter.info("Performing comprehensive pre-flight validation...");
      auto* reviewed = ahead.reviewed.valid() ? &ahead.reviewed : nullptr;
      if (auto r = performPermissionChecksWithManifests(ctx, client, reporter, ns, given,
                                                        serviceAccount, reviewed);
          !r) {
        return base::fail(r.error(), "pre-flight validation failed");
      }
    }
  }
  LiveObjects* live = known ? &*known : nullptr;
  if (!kept) kept.emplace(keep());
  if (!*kept) return base::fail(kept->error());
  if (live) {
    if (auto foreign = foreignObjects((*kept)->set, *live); !foreign.empty()) {
      return base::fail(foreignObjectsError(ns, foreign));
    }
  }
  if (!steps.skipPermissionChecks) {
    // The namespace was made or found a moment ago.
    if (auto r = performOtherValidations(ctx, client, reporter, ns, given, steps.controllerMode,
                                         serviceAccount, /*namespaceExists=*/true);
        !r) {
      return base::fail(r.error(), "pre-flight validation failed");
    }
    reporter.success("All validations passed");
  }
  if (!(*kept)->note.empty()) reporter.info((*kept)->note);
  if (!(*kept)->replicasNote.empty()) reporter.info((*kept)->replicasNote);
  const manifests::ManifestSet& set = (*kept)->set;
  if (steps.validate) {
    if (auto r = performDryRunValidation(ctx, client, reporter, set, ns, live,
                                         dryRuns ? &*dryRuns : nullptr);
        !r) {
      return base::fail(r.error(), "dry-run validation failed");
    }
  }
  if (ahead.beforeFirstWrite) ahead.beforeFirstWrite(set);
  if (!steps.skipCRDs) {
    for (const auto& [file, objects] : set) {
      if (!isCRDFile(file)) continue;
      reporter.line(fmt::format("Applying CRD: {}", file));
      if (auto r = applyManifest(ctx, client, reporter, objects, !upgrade, nullptr, live); !r) {
        return base::fail(r.error(), "failed to apply CRD " + file);
      }
    }
  }
  // The command names the step ("failed to apply manifests"); said twice it helps nobody.
  return applyManifestsInDependencyOrder(ctx, client, reporter, set, upgrade, live);
}

namespace {

// Applies one item of a kind group, honouring the skips that follow a deployed controller
// StatefulSet. Only the two controller workloads are skipped: other objects may share the
// name (the controller Service does).
base::Result<void> applyItem(const base::Context& ctx, const k8s::Client& client,
                             base::Reporter& reporter, const std::string& kind,
                             const ManifestInfo& item, const std::string& verb,
                             bool statefulSetDeployed, bool createFirst,
                             std::set<std::string>& writtenHere, LiveObjects* known) {
  if (statefulSetDeployed && (kind == "Deployment" || kind == "StatefulSet")) {
    auto name = extractResourceName(*item.objects);
    if (name && *name == "controller") {
      if (kind == "Deployment") {
        reporter.info("Skipping controller Deployment (StatefulSet already deployed)");
      } else {
        reporter.info("Skipping controller StatefulSet (already deployed)");
      }
      return {};
    }
  }
  reporter.line(fmt::format("{}: {} ({})", verb, item.name, kind));
  if (auto r =
          applyManifest(ctx, client, reporter, *item.objects, createFirst, &writtenHere, known);
      !r) {
    return base::fail(r.error(), "failed to apply " + item.name);
  }
  return {};
}

}  // namespace

base::Result<void> applyManifestsInDependencyOrder(const base::Context& ctx,
                                                   const k8s::Client& client,
                                                   base::Reporter& reporter,
                                                   const manifests::ManifestSet& set, bool upgrade,
                                                   LiveObjects* known) {
  std::map<std::string, std::vector<ManifestInfo>> groups;
  for (const auto& [file, objects] : set) {
    if (isCRDFile(file)) continue;
    for (const auto& k : extractResourceTypes(objects)) groups[k].push_back({file, &objects});
  }
  const std::string verb = upgrade ? "Updating" : "Creating";
  // A first install creates straight away, except a file applied a second time (it holds two
  // kinds, or two objects of one kind): its objects are there now, so they are read first.
  std::set<std::string> appliedFiles, writtenHere;
  auto createFirst = [&](const ManifestInfo& item) {
    return !upgrade && appliedFiles.insert(item.name).second;
  };

  // The controller trial runs in the StatefulSet's turn, after the Secrets, the ServiceAccount
  // and its RBAC: a workload created before them has pods that cannot start, and a run that
  // stops half-way would leave it so.
  bool statefulSetDeployed = false;
  auto controllerTrial = [&]() -> void {
    auto& sts = groups["StatefulSet"];
    auto& dep = groups["Deployment"];
    const ManifestInfo* stsItem = findManifestByResourceName(sts, "controller");
    const ManifestInfo* depItem = findManifestByResourceName(dep, "controller");
    if (stsItem && depItem) {
      reporter.info(
          "Detected both StatefulSet and Deployment for controller. Trying StatefulSet first...");
      reporter.line(fmt::format("{}: {} (StatefulSet)", verb, stsItem->name));
      if (auto r = applyManifest(ctx, client, reporter, *stsItem->objects, createFirst(*stsItem),
                                 &writtenHere, known);
          !r) {
        reporter.warn(fmt::format("StatefulSet deployment failed: {}", r.error().text()));
        reporter.info("Falling back to Deployment for controller...");
        sts = removeManifestFromList(sts, stsItem);
      } else {
        reporter.success("StatefulSet for controller deployed successfully");
        dep = removeManifestFromList(dep, depItem);
        sts = removeManifestFromList(sts, stsItem);
        statefulSetDeployed = true;
      }
    }
    if (sts.empty()) groups.erase("StatefulSet");
    if (groups.count("Deployment") && groups["Deployment"].empty()) groups.erase("Deployment");
  };

  for (const auto& kind : applyOrder()) {
    if (kind == "StatefulSet") controllerTrial();
    auto it = groups.find(kind);
    if (it == groups.end()) continue;
    for (const auto& item : it->second) {
      if (auto r = applyItem(ctx, client, reporter, kind, item, verb, statefulSetDeployed,
                             createFirst(item), writtenHere, known);
          !r)
        return r;
    }
    groups.erase(it);
  }
  for (const auto& [kind, items] : groups) {
    reporter.line(fmt::format("Applying remaining resource type: {}", kind));
    for (const auto& item : items) {
      if (auto r = applyItem(ctx, client, reporter, kind, item, verb, statefulSetDeployed,
                             createFirst(item), writtenHere, known);
          !r)
        return r;
    }
  }
  return {};
}

namespace {

void setManagedByLabel(Json& doc) {
  Json& meta = doc["metadata"];
  if (!meta.is_object()) meta = Json::object();
  Json& labels = meta["labels"];
  if (!labels.is_object()) labels = Json::object();
  labels[kManagedByLabel] = kManagedByValue;
}

}  // namespace

namespace {

// Writes one object that was not (or could not be) created straight away: created when it is
// not there, else updated over the live resource version. `known`, when given, holds what an
// earlier read or write of this run saw; a conflict with a newer state reads it again.
base::Result<void> writeObject(const base::Context& ctx, const k8s::Client& client,
                               base::Reporter& reporter, Json& doc, const std::string& kind,
                               const k8s::GroupVersionResource& res, const std::string& ns,
                               const std::string& name, LiveObjects* known) {
  const base::Result<Json>* seen = known ? known->find(res, ns, name) : nullptr;
  for (;;) {
    base::Result<Json> live = seen ? *seen : client.rest->get(ctx, res, ns, name);
    // Only an object that is not there (or that we may not read) is created: any other failed
    // read is the answer, not a reason to try a create that would say "already exists".
    if (!live && !k8s::isNotFound(live.error()) && !k8s::isForbidden(live.error())) {
      return base::fail(live.error());
    }
    if (!live) {
      if (kind == "Secret") setManagedByLabel(doc);
      auto created = client.rest->create(ctx, res, ns, doc);
      if (!created && seen && k8s::isAlreadyExists(created.error())) {
        seen = nullptr;  // made since it was read: update it
        continue;
      }
      if (!created) return base::fail(created.error());
      if (known) known->wrote(res, ns, name, std::move(*created));
      return {};
    }
    if (keptByOtherManager(kind, *live)) {
      reporter.info(
          fmt::format("Secret '{}' exists and is externally managed - skipping update", name));
      return {};
    }
    // Made since the check before the first write, or not readable then.
    if (kind != "Namespace" && !isManagedByUs(*live)) {
      return base::fail(foreignObjectsError(ns, {foreignObjectText(kind, name, *live)}));
    }
    if (!doc["metadata"].is_object()) doc["metadata"] = Json::object();
    if (const Json* rv = k8s::obj::find(*live, {"metadata", "resourceVersion"})) {
      doc["metadata"]["resourceVersion"] = *rv;
    }
    if (kind == "Secret") setManagedByLabel(doc);
    if (kind == "StatefulSet") keepLiveClaimTemplates(doc, *live);
    // A StatefulSet's pods are listed beside its update rather than after it: the ones that
    // have failed are the same a round trip later.
    std::optional<base::Result<std::vector<Json>>> pods;
    auto updated = [&] {
      std::optional<std::jthread> lister;
      if (kind == "StatefulSet") {
        lister.emplace([&] { pods.emplace(statefulSetPods(ctx, client, ns, name)); });
      }
      return client.rest->update(ctx, res, ns, doc);
    }();
    if (!updated && seen && k8s::isConflict(updated.error())) {
      seen = nullptr;  // changed since it was read: read it again
      continue;
    }
    if (!updated) {
      if (kind == "StatefulSet" && isStatefulSetUpdateForbidden(updated.error())) {
        reporter.warn(fmt::format(
            "StatefulSet {} update contains forbidden changes, attempting restart instead", name));
        // A restart that did not happen leaves the old controller running: the run fails
        // rather than report the StatefulSet as applied.
        if (auto r = restartStatefulSet(ctx, client, reporter, doc); !r) {
          reporter.warn(fmt::format("Failed to restart StatefulSet: {}", r.error().text()));
          return base::fail(r.error(), "failed to restart StatefulSet " + name);
        }
        reporter.info(fmt::format("StatefulSet {} restart initiated", name));
        return {};
      }
      return base::fail(updated.error());
    }
    if (known) known->wrote(res, ns, name, std::move(*updated));
    if (pods && *pods) {
      deleteFailedPods(ctx, client, reporter, ns, name, **pods);
    } else if (pods) {
      reporter.warn(fmt::format("Failed to check/delete failed pods for StatefulSet {}: {}", name,
                                pods->error().text()));
    }
    return {};
  }
}

}  // namespace

base::Result<void> applyManifest(const base::Context& ctx, const k8s::Client& client,
                                 base::Reporter& reporter,
                                 const manifests::ManifestObjects& objects, bool createFirst,
                                 std::set<std::string>* writtenHere, LiveObjects* known) {
  for (const auto& doc : objects) {
    std::string kind = k8s::obj::str(doc, {"kind"});
    if (kind.empty()) continue;
    auto res = getGroupVersionResource(doc);
    std::string ns = k8s::obj::str(doc, {"metadata", "namespace"});
    std::string name = k8s::obj::name(doc);
    if (auto r = checkSecretData(doc); !r) return r;
    // The object as this document describes it; a second file naming it again with the same
    // text would only send a write that changes nothing.
    std::string identity = writtenHere ? kind + "\n" + ns + "\n" + name + "\n" + doc.dump() : "";
    if (writtenHere && writtenHere->contains(identity)) continue;
    if (createFirst) {
      Json fresh = doc;
      if (kind == "Secret") setManagedByLabel(fresh);
      auto created = client.rest->create(ctx, res, ns, fresh);
      if (created) {
        if (known) known->wrote(res, ns, name, std::move(*created));
        if (writtenHere) writtenHere->insert(std::move(identity));
        continue;
      }
      // Only an object that is there already, or a create we may not make (an update may still
      // be allowed), goes on to the read below.
      if (!k8s::isAlreadyExists(created.error()) && !k8s::isForbidden(created.error())) {
        return base::fail(created.error());
      }
    }
    Json write = doc;  // gains the live resource version, and our label on a Secret
    if (auto r = writeObject(ctx, client, reporter, write, kind, res, ns, name, known); !r)
      return r;
    if (writtenHere) writtenHere->insert(std::move(identity));
  }
  return {};
}

namespace {

// What holds a namespace that is being deleted, as its conditions say ("type: message"; the
// messages name the finalizers and the kinds of what is left).
std::vector<std::string> terminationHolds(const Json& ns) {
  std::vector<std::string> holds;
  const Json* conditions = k8s::obj::find(ns, {"status", "conditions"});
  if (!conditions || !conditions->is_array()) return holds;
  for (const auto& c : *conditions) {
    if (k8s::obj::str(c, {"status"}) != "True") continue;
    std::string message = k8s::obj::str(c, {"message"});
    holds.push_back(k8s::obj::str(c, {"type"}) + (message.empty() ? "" : ": " + message));
  }
  return holds;
}

}  // namespace

base::Result<bool> ensureNamespace(const base::Context& parent, const k8s::Client& client,
                                   base::Reporter& reporter, const std::string& ns,
                                   bool seenMissing, const base::Result<Json>* read,
                                   base::Duration terminatingWait) {
  auto ctx = parent.withTimeout(std::chrono::minutes(10));
  Json want = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  // Missing a moment ago: the create goes first, saving the read. Any refusal (there after all,
  // terminating, not allowed) takes the careful way below.
  if (seenMissing && client.rest->create(ctx, k8s::gvr::kNamespaces, "", want)) {
    reporter.line(fmt::format("Created namespace: {}", ns));
    return true;
  }
  auto existing = read ? *read : client.rest->get(ctx, k8s::gvr::kNamespaces, "", ns);
  if (existing && k8s::obj::str(*existing, {"status", "phase"}) == "Terminating") {
    // A namespace just deleted (an uninstall, then the namespace) refuses new content until the
    // namespace controller has emptied it; an install waits for it to go and makes it anew.
    // Finalizers nobody releases hold it for ever: the operator is told what holds it.
    reporter.line(fmt::format("Waiting for namespace {} to finish terminating...", ns));
    reporter.flush();
    auto waitCtx = parent.withTimeout(terminatingWait);
    std::vector<std::string> shown, holds;
    while (existing) {
      holds = terminationHolds(*existing);
      if (holds != shown) {
        for (const auto& h : holds) reporter.line("  " + h);
        reporter.flush();
        shown = holds;
      }
      if (!waitCtx.sleep(std::chrono::milliseconds(500))) {
        std::string why = holds.empty() ? "" : " (" + base::join(holds, "; ") + ")";
        if (waitCtx.canceled()) {
          return base::fail(waitCtx.err(), "interrupted while waiting for namespace " + ns +
                                               " to finish terminating" + why);
        }
        return base::fail("namespace " + ns + " is still terminating after " +
                          base::formatDuration(terminatingWait) + why +
                          " - release what holds it (or wait for it to go), or install into "
                          "another namespace");
      }
      existing = client.rest->get(waitCtx, k8s::gvr::kNamespaces, "", ns);
    }
  }
  if (existing) return false;
  // A deployer confined to the namespace may not read it: it is there, or the first write says
  // it is not.
  if (k8s::isForbidden(existing.error())) return false;
  if (!k8s::isNotFound(existing.error())) {
    return base::fail(existing.error(), "failed to check namespace " + ns);
  }
  auto created = client.rest->create(ctx, k8s::gvr::kNamespaces, "", want);
  if (created) {
    reporter.line(fmt::format("Created namespace: {}", ns));
    return true;
  }
  if (k8s::isAlreadyExists(created.error())) return false;
  if (k8s::isForbidden(created.error())) {
    return base::fail("insufficient permissions to create namespace " + ns +
                      " - please ensure the namespace exists or contact your cluster "
                      "administrator");
  }
  return base::fail(created.error(), "failed to create namespace " + ns);
}

manifests::ManifestSet filterServiceAccountManifests(base::Reporter& reporter,
                                                     const manifests::ManifestSet& set,
                                                     const std::string& serviceAccount) {
  manifests::ManifestSet out;
  for (const auto& [file, objects] : set) {
    std::string kind = extractResourceKind(objects);
    if (kind == "ServiceAccount" ||
        base::toLower(file).find("serviceaccount") != std::string::npos) {
      reporter.info(
          fmt::format("Skipping ServiceAccount manifest '{}' (using existing ServiceAccount '{}')",
                      file, serviceAccount));
      continue;
    }
    if (kind == "Role" || kind == "RoleBinding") {
      reporter.info(fmt::format(
          "Skipping {} manifest '{}' (using existing ServiceAccount '{}' with pre-configured RBAC)",
          kind, file, serviceAccount));
      continue;
    }
    out.emplace(file, updateWorkloadServiceAccount(reporter, objects, serviceAccount));
  }
  return out;
}

manifests::ManifestObjects updateWorkloadServiceAccount(base::Reporter& reporter,
                                                        manifests::ManifestObjects objects,
                                                        const std::string& serviceAccount) {
  for (auto& doc : objects) {
    // Every object comes back in the writer's key order, as it would from its written form.
    manifests::orderKeys(doc);
    std::string kind = k8s::obj::str(doc, {"kind"});
    const k8s::KindInfo* known = k8s::findKind(kind);
    if (!known || !k8s::runsPods(known->shape)) continue;
    Json* podSpec = nullptr;
    if (auto spec = doc.find("spec"); spec != doc.end() && spec->is_object()) {
      if (auto t = spec->find("template"); t != spec->end() && t->is_object()) {
        if (auto ps = t->find("spec"); ps != t->end() && ps->is_object()) podSpec = &*ps;
      }
    }
    if (!podSpec) continue;
    (*podSpec)["serviceAccountName"] = serviceAccount;
    manifests::orderKeys(*podSpec);
    if (std::string name = k8s::obj::name(doc); k8s::obj::find(doc, {"metadata", "name"})) {
      reporter.info(
          fmt::format("Updated {} '{}' to use ServiceAccount '{}'", kind, name, serviceAccount));
    }
  }
  return objects;
}

manifests::ManifestSet filterControllerManifests(base::Reporter& reporter,
                                                 const manifests::ManifestSet& set,
                                                 ControllerMode mode) {
  if (mode == ControllerMode::Auto) return set;
  manifests::ManifestSet out;
  for (const auto& [file, objects] : set) {
    std::string kind = extractResourceKind(objects);
    auto name = extractResourceName(objects);
    bool controller = name && *name == "controller";
    if (controller && kind == "Deployment" && mode == ControllerMode::StatefulSet) {
      reporter.info("Skipping controller Deployment (controller-mode=statefulset)");
      continue;
    }
    if (controller && kind == "StatefulSet" && mode == ControllerMode::Deployment) {
      reporter.info("Skipping controller StatefulSet (controller-mode=deployment)");
      continue;
    }
    out.emplace(file, objects);
  }
  return out;
}

}  // namespace quillfen::deploy
