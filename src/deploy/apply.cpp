#include "deploy/apply.h"

#include <cstdio>
#include <map>

#include "base/text.h"
#include "base/yaml.h"
#include "deploy/documents.h"
#include "deploy/preflight.h"
#include "deploy/recovery.h"
#include "deploy/tree.h"

namespace quillfen::deploy {

using base::Json;

const std::vector<std::string>& applyOrder() {
  static const std::vector<std::string> order = {
      "Namespace",   "Secret",       "ConfigMap",          "ServiceAccount",
      "ClusterRole", "Role",         "ClusterRoleBinding", "RoleBinding",
      "Service",     "StorageClass", "PersistentVolume",   "PersistentVolumeClaim",
      "StatefulSet", "Deployment",   "DaemonSet",          "Job",
      "CronJob",     "Ingress",      "NetworkPolicy"};
  return order;
}

namespace {

// The file of the set whose first document is the controller workload of `kind`, or none.
const std::string* controllerFile(const manifests::ManifestSet& set, const std::string& kind) {
  for (const auto& [file, content] : set) {
    auto name = extractResourceName(content);
    if (extractResourceKind(content) == kind && name && *name == "controller") return &file;
  }
  return nullptr;
}

}  // namespace

base::Result<manifests::ManifestSet> keepInstalledControllerKind(const base::Context& ctx,
                                                                 const k8s::Client& client,
                                                                 const std::string& ns,
                                                                 manifests::ManifestSet set) {
  const std::string* stsFile = controllerFile(set, "StatefulSet");
  const std::string* depFile = controllerFile(set, "Deployment");
  if (!stsFile || !depFile) return set;
  auto installed = [&](const k8s::GroupVersionResource& r) -> base::Result<bool> {
    auto live = client.DynamicClient->Get(ctx, r, ns, "controller");
    if (live) return true;
    if (k8s::isNotFound(live.error()) || k8s::isForbidden(live.error())) return false;
    return base::fail(live.error(), "failed to check the installed controller");
  };
  auto sts = installed(k8s::gvr::StatefulSets);
  if (!sts) return base::fail(sts.error());
  auto dep = installed(k8s::gvr::Deployments);
  if (!dep) return base::fail(dep.error());
  // The kind that runs stays: a second controller beside it would share its work, and a failed
  // update of the StatefulSet must not turn into a Deployment.
  if (*sts) {
    std::printf("[INFO] Keeping the installed controller StatefulSet\n");
    set.erase(*depFile);
  } else if (*dep) {
    std::printf("[INFO] Keeping the installed controller Deployment\n");
    set.erase(*stsFile);
  }
  return set;
}

base::Result<void> applyManifests(const base::Context& parent, const k8s::Client& client,
                                  const manifests::ManifestSet& given, const std::string& ns,
                                  bool upgrade, const std::string& serviceAccount,
                                  const ApplyOptions& options) {
  auto ctx = parent.withTimeout(options.timeout);
  if (auto r = ensureNamespace(parent, client, ns); !r) {
    return base::fail(r.error(), "failed to create namespace");
  }
  if (!options.skipPermissionChecks) {
    std::printf("[INFO] Performing comprehensive pre-flight validation...\n");
    if (auto r = performPermissionChecksWithManifests(ctx, client, ns, given, serviceAccount); !r) {
      return base::fail(r.error(), "pre-flight validation failed");
    }
    if (auto r =
            performOtherValidations(ctx, client, ns, given, options.controllerMode, serviceAccount);
        !r) {
      return base::fail(r.error(), "pre-flight validation failed");
    }
    std::printf("[SUCCESS] All validations passed\n");
  }
  auto kept = keepInstalledControllerKind(ctx, client, ns, given);
  if (!kept) return base::fail(kept.error());
  const manifests::ManifestSet& set = *kept;
  if (options.validate) {
    if (auto r = performDryRunValidation(ctx, client, set, ns); !r) {
      return base::fail(r.error(), "dry-run validation failed");
    }
  }
  if (!options.skipCRDs) {
    for (const auto& [file, content] : set) {
      if (!isCRDFile(file)) continue;
      std::printf("Applying CRD: %s\n", file.c_str());
      if (auto r = applyManifest(ctx, client, content); !r) {
        return base::fail(r.error(), "failed to apply CRD " + file);
      }
    }
  }
  // The command names the step ("failed to apply manifests"); said twice it helps nobody.
  return applyManifestsInDependencyOrder(ctx, client, set, upgrade);
}

namespace {

// Applies one item of a kind group, honouring the skips that follow a deployed controller
// StatefulSet. Only the two controller workloads are skipped: other objects may share the
// name (the controller Service does).
base::Result<void> applyItem(const base::Context& ctx, const k8s::Client& client,
                             const std::string& kind, const manifestInfo& item,
                             const std::string& verb, bool statefulSetDeployed) {
  if (statefulSetDeployed && (kind == "Deployment" || kind == "StatefulSet")) {
    auto name = extractResourceName(item.content);
    if (name && *name == "controller") {
      if (kind == "Deployment") {
        std::printf("[INFO] Skipping controller Deployment (StatefulSet already deployed)\n");
      } else {
        std::printf("[INFO] Skipping controller StatefulSet (already deployed)\n");
      }
      return {};
    }
  }
  std::printf("%s: %s (%s)\n", verb.c_str(), item.name.c_str(), kind.c_str());
  if (auto r = applyManifest(ctx, client, item.content); !r) {
    return base::fail(r.error(), "failed to apply " + item.name);
  }
  return {};
}

}  // namespace

base::Result<void> applyManifestsInDependencyOrder(const base::Context& ctx,
                                                   const k8s::Client& client,
                                                   const manifests::ManifestSet& set,
                                                   bool upgrade) {
  std::map<std::string, std::vector<manifestInfo>> groups;
  for (const auto& [file, content] : set) {
    if (isCRDFile(file)) continue;
    auto kinds = extractResourceTypes(content);
    if (!kinds) {
      std::printf("Warning: failed to parse resource types from %s: %s\n", file.c_str(),
                  kinds.error().text().c_str());
      continue;
    }
    for (const auto& k : *kinds) groups[k].push_back({file, content});
  }
  const std::string verb = upgrade ? "Updating" : "Creating";

  // The controller trial runs in the StatefulSet's turn, after the Secrets, the ServiceAccount
  // and its RBAC: a workload created before them has pods that cannot start, and a run that
  // stops half-way would leave it so.
  bool statefulSetDeployed = false;
  auto controllerTrial = [&]() -> void {
    auto& sts = groups["StatefulSet"];
    auto& dep = groups["Deployment"];
    const manifestInfo* stsItem = findManifestByResourceName(sts, "controller");
    const manifestInfo* depItem = findManifestByResourceName(dep, "controller");
    if (stsItem && depItem) {
      std::printf(
          "[INFO] Detected both StatefulSet and Deployment for controller. Trying StatefulSet "
          "first...\n");
      std::printf("%s: %s (StatefulSet)\n", verb.c_str(), stsItem->name.c_str());
      if (auto r = applyManifest(ctx, client, stsItem->content); !r) {
        std::printf("[WARNING] StatefulSet deployment failed: %s\n", r.error().text().c_str());
        std::printf("[INFO] Falling back to Deployment for controller...\n");
        sts = removeManifestFromList(sts, stsItem);
      } else {
        std::printf("[SUCCESS] StatefulSet for controller deployed successfully\n");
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
      if (auto r = applyItem(ctx, client, kind, item, verb, statefulSetDeployed); !r) return r;
    }
    groups.erase(it);
  }
  for (const auto& [kind, items] : groups) {
    std::printf("Applying remaining resource type: %s\n", kind.c_str());
    for (const auto& item : items) {
      if (auto r = applyItem(ctx, client, kind, item, verb, statefulSetDeployed); !r) return r;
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

base::Result<void> applyManifest(const base::Context& ctx, const k8s::Client& client,
                                 const std::string& content) {
  auto docs = base::parseYAMLDocuments(content);
  if (!docs) return base::fail(docs.error());
  for (auto& doc : *docs) {
    std::string kind = tree::str(doc, {"kind"});
    if (kind.empty()) continue;
    auto res = tree::resourceOf(doc);
    std::string ns = tree::str(doc, {"metadata", "namespace"});
    std::string name = tree::name(doc);
    if (auto r = checkSecretData(doc); !r) return r;
    auto live = client.DynamicClient->Get(ctx, res, ns, name);
    // Only an object that is not there (or that we may not read) is created: any other failed
    // read is the answer, not a reason to try a create that would say "already exists".
    if (!live && !k8s::isNotFound(live.error()) && !k8s::isForbidden(live.error())) {
      return base::fail(live.error());
    }
    if (!live) {
      if (kind == "Secret") setManagedByLabel(doc);
      if (auto r = client.DynamicClient->Create(ctx, res, ns, doc); !r) {
        return base::fail(r.error());
      }
      continue;
    }
    if (kind == "Secret" && !isUnstructuredSecretManagedByUs(*live)) {
      std::printf("[INFO] Secret '%s' exists and is externally managed - skipping update\n",
                  name.c_str());
      continue;
    }
    if (!doc["metadata"].is_object()) doc["metadata"] = Json::object();
    if (const Json* rv = tree::at(*live, {"metadata", "resourceVersion"})) {
      doc["metadata"]["resourceVersion"] = *rv;
    }
    if (kind == "Secret") setManagedByLabel(doc);
    if (kind == "StatefulSet") keepLiveClaimTemplates(doc, *live);
    auto updated = client.DynamicClient->Update(ctx, res, ns, doc);
    if (!updated) {
      if (kind == "StatefulSet" && isStatefulSetUpdateForbidden(updated.error())) {
        std::printf(
            "[WARNING] StatefulSet %s update contains forbidden changes, attempting restart "
            "instead\n",
            name.c_str());
        // A restart that did not happen leaves the old controller running: the run fails
        // rather than report the StatefulSet as applied.
        if (auto r = restartStatefulSet(ctx, client, doc); !r) {
          std::printf("[WARNING] Failed to restart StatefulSet: %s\n", r.error().text().c_str());
          return base::fail(r.error(), "failed to restart StatefulSet " + name);
        }
        std::printf("[INFO] StatefulSet %s restart initiated\n", name.c_str());
        continue;
      }
      return base::fail(updated.error());
    }
    if (kind == "StatefulSet") {
      if (auto r = deleteFailedStatefulSetPods(ctx, client, ns, name); !r) {
        std::printf("[WARNING] Failed to check/delete failed pods for StatefulSet %s: %s\n",
                    name.c_str(), r.error().text().c_str());
      }
    }
  }
  return {};
}

base::Result<void> ensureNamespace(const base::Context& parent, const k8s::Client& client,
                                   const std::string& ns) {
  auto ctx = parent.withTimeout(std::chrono::minutes(10));
  auto existing = client.Clientset->Get(ctx, k8s::gvr::Namespaces, "", ns);
  if (existing && tree::str(*existing, {"status", "phase"}) == "Terminating") {
    // A namespace just deleted (an uninstall, then the namespace) refuses new content until the
    // namespace controller has emptied it; an install waits for it to go and makes it anew.
    std::printf("Waiting for namespace %s to finish terminating...\n", ns.c_str());
    std::fflush(stdout);
    while (existing) {
      if (!ctx.sleep(std::chrono::milliseconds(500))) {
        return base::fail(ctx.err(), "namespace " + ns + " is still terminating");
      }
      existing = client.Clientset->Get(ctx, k8s::gvr::Namespaces, "", ns);
    }
  }
  if (existing) return {};
  // A deployer confined to the namespace may not read it: it is there, or the first write says
  // it is not.
  if (k8s::isForbidden(existing.error())) return {};
  if (!k8s::isNotFound(existing.error())) {
    return base::fail(existing.error(), "failed to check namespace " + ns);
  }
  Json want = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  auto created = client.Clientset->Create(ctx, k8s::gvr::Namespaces, "", want);
  if (created) {
    std::printf("Created namespace: %s\n", ns.c_str());
    return {};
  }
  if (k8s::isAlreadyExists(created.error())) return {};
  if (k8s::isForbidden(created.error())) {
    return base::fail("insufficient permissions to create namespace " + ns +
                      " - please ensure the namespace exists or contact your cluster "
                      "administrator");
  }
  return base::fail(created.error(), "failed to create namespace " + ns);
}

manifests::ManifestSet filterServiceAccountManifests(const manifests::ManifestSet& set,
                                                     const std::string& serviceAccount) {
  manifests::ManifestSet out;
  for (const auto& [file, content] : set) {
    std::string kind = extractResourceKind(content);
    if (kind == "ServiceAccount" ||
        base::toLower(file).find("serviceaccount") != std::string::npos) {
      std::printf(
          "[INFO] Skipping ServiceAccount manifest '%s' (using existing ServiceAccount '%s')\n",
          file.c_str(), serviceAccount.c_str());
      continue;
    }
    if (kind == "Role" || kind == "RoleBinding") {
      std::printf(
          "[INFO] Skipping %s manifest '%s' (using existing ServiceAccount '%s' with "
          "pre-configured RBAC)\n",
          kind.c_str(), file.c_str(), serviceAccount.c_str());
      continue;
    }
    out[file] = updateWorkloadServiceAccount(content, serviceAccount);
  }
  return out;
}

std::string updateWorkloadServiceAccount(const std::string& content,
                                         const std::string& serviceAccount) {
  auto docs = base::parseYAMLDocuments(content);
  if (!docs) return content;
  std::vector<std::string> parts;
  for (auto& doc : *docs) {
    if (doc.is_null()) continue;
    std::string kind = tree::str(doc, {"kind"});
    if (kind == "Deployment" || kind == "StatefulSet" || kind == "DaemonSet") {
      Json* podSpec = nullptr;
      if (auto spec = doc.find("spec"); spec != doc.end() && spec->is_object()) {
        if (auto t = spec->find("template"); t != spec->end() && t->is_object()) {
          if (auto ps = t->find("spec"); ps != t->end() && ps->is_object()) podSpec = &*ps;
        }
      }
      if (podSpec) {
        (*podSpec)["serviceAccountName"] = serviceAccount;
        if (std::string name = tree::name(doc); tree::at(doc, {"metadata", "name"})) {
          std::printf("[INFO] Updated %s '%s' to use ServiceAccount '%s'\n", kind.c_str(),
                      name.c_str(), serviceAccount.c_str());
        }
      }
    }
    parts.push_back(base::toYAML(doc));
  }
  if (parts.empty()) return content;
  return base::join(parts, "---\n");
}

manifests::ManifestSet filterControllerManifests(const manifests::ManifestSet& set,
                                                 const std::string& mode) {
  if (mode == "auto") return set;
  manifests::ManifestSet out;
  for (const auto& [file, content] : set) {
    std::string kind = extractResourceKind(content);
    auto name = extractResourceName(content);
    bool controller = name && *name == "controller";
    if (controller && kind == "Deployment" && mode == "statefulset") {
      std::printf("[INFO] Skipping controller Deployment (controller-mode=statefulset)\n");
      continue;
    }
    if (controller && kind == "StatefulSet" && mode == "deployment") {
      std::printf("[INFO] Skipping controller StatefulSet (controller-mode=deployment)\n");
      continue;
    }
    out[file] = content;
  }
  return out;
}

}  // namespace quillfen::deploy
