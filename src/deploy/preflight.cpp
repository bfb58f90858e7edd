#include "deploy/preflight.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "base/reporter.h"
#include "base/text.h"
#include "cluster/permissions.h"
#include "deploy/documents.h"
#include "deploy/live_objects.h"
#include "deploy/recovery.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

std::vector<std::string> missingPermissions(const base::Context& ctx, const k8s::Client& client,
                                            const std::string& ns,
                                            const manifests::ManifestSet& set,
                                            const std::string& serviceAccount) {
  std::set<std::string> kinds;
  for (const auto& [file, objects] : set) {
    if (isCRDFile(file)) continue;
    auto types = extractResourceTypes(objects);
    kinds.insert(types.begin(), types.end());
  }
  auto rows = cluster::getRequiredPermissionsForResourceTypes(ns, kinds, serviceAccount);
  std::vector<std::string> missing;
  for (const auto& r : cluster::PermissionChecker(client).reviewPermissions(ctx, rows)) {
    for (const auto& verb : r.deniedVerbs) {
      missing.push_back(verb + " " + cluster::resourceName(r.resource) + "." + r.resource.group);
    }
  }
  return missing;
}

base::Result<void> performPermissionChecksWithManifests(
    const base::Context& ctx, const k8s::Client& client, base::Reporter& reporter,
    const std::string& ns, const manifests::ManifestSet& set, const std::string& serviceAccount,
    std::future<std::vector<std::string>>* reviewed) {
  auto missing =
      reviewed ? reviewed->get() : missingPermissions(ctx, client, ns, set, serviceAccount);
  if (!missing.empty()) {
    reporter.line(fmt::format("[WARN] Missing permissions (deployment will proceed): {}",
                              base::join(missing, ", ")));
  }
  return {};
}

namespace {

// Whether the set holds a workload of `kind` whose file is named after the controller.
bool hasController(const manifests::ManifestSet& set, const std::string& kind) {
  for (const auto& [file, objects] : set) {
    auto types = extractResourceTypes(objects);
    if (std::find(types.begin(), types.end(), kind) == types.end()) continue;
    auto name = extractResourceName(objects);
    if (name && *name == "controller") return true;
  }
  return false;
}

}  // namespace

base::Result<void> performOtherValidations(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter, const std::string& ns,
                                           const manifests::ManifestSet& set,
                                           ControllerMode controllerMode,
                                           const std::string& serviceAccount,
                                           bool namespaceExists) {
  if (!serviceAccount.empty()) {
    auto checker = cluster::PermissionChecker(client);
    auto r = checker.checkServiceAccountExists(ctx, ns, serviceAccount);
    if (!r) return base::fail(r.error());
    if (!r->allowed) {
      if (base::toLower(r->error).find("not found") != std::string::npos) {
        return base::fail("ServiceAccount '" + serviceAccount + "' does not exist in namespace '" +
                          ns + "'. Please create it first or remove it from pool configuration");
      }
      return base::fail("cannot access ServiceAccount '" + serviceAccount + "' in namespace '" +
                        ns + "': " + r->error);
    }
    reporter.info(fmt::format("Verified ServiceAccount '{}' exists", serviceAccount));
  }
  bool sts = hasController(set, "StatefulSet");
  bool dep = hasController(set, "Deployment");
  bool needsStorage = controllerMode == ControllerMode::StatefulSet ||
                      (controllerMode == ControllerMode::Auto && sts && !dep);
  auto classes = client.rest->list(ctx, k8s::gvr::kStorageClasses, "");
  if (!classes && k8s::isForbidden(classes.error())) {
    // Storage classes are cluster-scoped: a deployer confined to the namespace may not list
    // them, which says nothing about whether claims will bind.
    reporter.warn("Cannot list storage classes (" + classes.error().text() +
                  ") - storage is not checked");
  } else if (!classes) {
    return base::fail(classes.error(), "failed to check storage classes");
  } else if (k8s::obj::items(*classes).empty()) {
    if (needsStorage) {
      return base::fail(
          "no storage classes available - persistent volumes will not provision "
          "(controller-mode=" +
          std::string(modeText(controllerMode)) + " requires PVC support)");
    }
    reporter.warn("No storage classes available - using Deployment mode with ephemeral storage");
  }
  if (namespaceExists) return {};
  auto nsObj = client.rest->get(ctx, k8s::gvr::kNamespaces, "", ns);
  if (!nsObj && k8s::isNotFound(nsObj.error())) {
    Json want = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    auto r = client.rest->create(ctx, k8s::gvr::kNamespaces, "", want, {.dryRun = true});
    if (!r && !k8s::isAlreadyExists(r.error())) {
      return base::fail(r.error(), "cannot create namespace " + ns);
    }
  }
  return {};
}

namespace {

// A Role or binding refused because it would grant what the deployer does not hold. Unlike a
// verb the deployer lacks, the real write is refused the same way: the run must stop here.
bool isEscalationRefusal(const base::Error& err) {
  return err.text().find("attempting to grant RBAC permissions not currently held") !=
         std::string::npos;
}

// One object's dry run: a create, or an update of what is there.
DryRunOutcome dryRunObject(const base::Context& ctx, const k8s::Client& client, Json doc,
                           const std::string& ns, const LiveObjects* known) {
  const k8s::WriteOptions dry{.dryRun = true};
  std::string kind = k8s::obj::str(doc, {"kind"});
  Json& meta = doc["metadata"];
  if (!meta.is_object()) meta = Json::object();
  std::string docNs = k8s::obj::str(doc, {"metadata", "namespace"});
  // A namespaced object goes into the namespace; a cluster-scoped one is addressed without one.
  if (isClusterScopedResource(kind)) {
    docNs.clear();
  } else if (docNs.empty()) {
    meta["namespace"] = ns;
    docNs = ns;
  }
  auto res = getGroupVersionResource(doc);
  std::string name = k8s::obj::name(doc);
  const std::string failed = "dry-run validation failed for " + name + " (" + kind + ")";
  if (auto r = checkSecretData(doc); !r) return {{}, base::wrap(r.error(), failed)};
  // What this run read of the object already: one that is there goes straight to the update,
  // one that is not skips the read after a refused create.
  const base::Result<Json>* seen = known ? known->find(res, docNs, name) : nullptr;
  std::optional<base::Error> err;
  if (!seen || !*seen) {
    auto created = client.rest->create(ctx, res, docNs, doc, dry);
    if (created) return {};
    if (k8s::isForbidden(created.error()) && !isEscalationRefusal(created.error()))
      return {{" [WARNING] Permission denied, skipping validation"}, {}};
    err = created.error();
    if (k8s::isAlreadyExists(*err)) seen = nullptr;  // made since it was read
  }
  for (;;) {
    auto live = seen ? *seen : client.rest->get(ctx, res, docNs, name);
    if (!live) break;
    // Another tool's Secret is left alone by the apply; validating an update of it would
    // only fail over a change that is never sent.
    if (kind == "Secret" && !isUnstructuredSecretManagedByUs(*live)) return {};
    if (const Json* rv = k8s::obj::find(*live, {"metadata", "resourceVersion"})) {
      meta["resourceVersion"] = *rv;
    }
    if (kind == "StatefulSet") keepLiveClaimTemplates(doc, *live);
    auto updated = client.rest->update(ctx, res, docNs, doc, dry);
    if (updated) return {};
    err = updated.error();
    // Changed since this run read it (a controller writes to what it rolls out): validated
    // over a fresh read, as it would have been without the early one.
    if (!seen || !k8s::isConflict(*err)) break;
    seen = nullptr;
  }
  if (kind == "StatefulSet" && isStatefulSetUpdateForbidden(*err)) {
    return {{" [WARNING] StatefulSet update forbidden, will skip"}, {}};
  }
  if (k8s::isForbidden(*err) && !isEscalationRefusal(*err)) {
    return {{" [WARNING] Permission denied, skipping validation"}, {}};
  }
  return {{}, base::wrap(*err, failed)};
}

}  // namespace

std::vector<DryRunOutcome> sendDryRuns(const base::Context& ctx, const k8s::Client& client,
                                       const manifests::ManifestSet& set, const std::string& ns,
                                       const LiveObjects* known) {
  std::vector<const Json*> objects;
  for (const auto& [file, docs] : set) {
    for (const auto& doc : docs) {
      if (!k8s::obj::str(doc, {"kind"}).empty()) objects.push_back(&doc);
    }
  }
  return base::parallelMap<DryRunOutcome>(
      objects.size(), [&](size_t i) { return dryRunObject(ctx, client, *objects[i], ns, known); },
      client.rest->parallelRequests());
}

base::Result<void> performDryRunValidation(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter,
                                           const manifests::ManifestSet& set, const std::string& ns,
                                           const LiveObjects* known,
                                           const std::vector<DryRunOutcome>* sent) {
  reporter.info("Performing dry-run validation...");
  // What the dry runs say is reported file by file, in order, up to the first failure.
  std::vector<DryRunOutcome> now;
  if (!sent) now = sendDryRuns(ctx, client, set, ns, known);
  const std::vector<DryRunOutcome>& outcomes = sent ? *sent : now;
  std::vector<size_t> fileOf;  // each outcome's file index
  size_t index = 0;
  for (const auto& [file, docs] : set) {
    for (const auto& doc : docs) {
      if (!k8s::obj::str(doc, {"kind"}).empty()) fileOf.push_back(index);
    }
    ++index;
  }
  size_t next = 0;
  index = 0;
  for (const auto& [file, docs] : set) {
    reporter.progress(fmt::format("  Validating {}...", file));
    reporter.flush();
    for (; next < outcomes.size() && fileOf[next] == index; ++next) {
      const auto& outcome = outcomes[next];
      for (const auto& w : outcome.warnings) reporter.progress(w);
      if (outcome.error) {
        reporter.outcome(base::Reporter::Kind::Error);
        return base::fail(*outcome.error);
      }
    }
    reporter.outcome(base::Reporter::Kind::Success);
    ++index;
  }
  reporter.success("Dry-run validation passed");
  return {};
}

}  // namespace quillfen::deploy
