#include "deploy/uninstall.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/yaml.h"
#include "deploy/documents.h"
#include "deploy/tree.h"

namespace quillfen::deploy {

using base::Json;

base::Result<void> deleteManifests(const base::Context& parent, const k8s::Client& client,
                                   const manifests::ManifestSet& set, const std::string& ns,
                                   base::Duration timeout) {
  auto ctx = parent.withTimeout(timeout);
  for (const auto& [file, content] : set) {
    if (isCRDFile(file)) continue;
    std::printf("Deleting: %s\n", file.c_str());
    if (auto r = deleteManifest(ctx, *client.DynamicClient, content, ns); !r) {
      std::printf("Warning: failed to delete %s: %s\n", file.c_str(), r.error().text().c_str());
    }
  }
  for (const auto& [file, content] : set) {
    if (!isCRDFile(file)) continue;
    std::printf("Deleting CRD: %s\n", file.c_str());
    if (auto r = deleteManifest(ctx, *client.DynamicClient, content, ns); !r) {
      std::printf("Warning: failed to delete CRD %s: %s\n", file.c_str(), r.error().text().c_str());
    }
  }
  (void)cleanupRelatedResources(ctx, client, ns);
  return {};
}

base::Result<void> deleteManifest(const base::Context& ctx, k8s::RestClient& dynamicClient,
                                  const std::string& content, const std::string& ns) {
  auto docs = base::parseYAMLDocuments(content);
  if (!docs) return base::fail(docs.error());
  for (const auto& doc : *docs) {
    std::string kind = tree::str(doc, {"kind"});
    if (kind.empty()) continue;
    std::string docNs = tree::str(doc, {"metadata", "namespace"});
    std::string target;
    if (!(docNs.empty() && isClusterScopedResource(kind))) target = docNs.empty() ? ns : docNs;
    auto r = dynamicClient.Delete(ctx, tree::resourceOf(doc), target, tree::name(doc));
    if (!r && !k8s::isNotFound(r.error())) return base::fail(r.error());
  }
  return {};
}

namespace {

struct Lines {
  const char* deleting;    // "Deleting PVC: %s\n"
  const char* failed;      // "Warning: failed to delete PVC %s: %v\n"
  const char* listFailed;  // nullptr: a failed list is silent
};

// Deletes one object by name, reporting as the step does; not-found is silent.
void deleteOne(const base::Context& ctx, k8s::RestClient& rc, const k8s::GroupVersionResource& r,
               const std::string& ns, const std::string& name, const Lines& lines) {
  std::printf(lines.deleting, name.c_str());
  auto d = rc.Delete(ctx, r, ns, name);
  if (!d && !k8s::isNotFound(d.error())) {
    std::printf(lines.failed, name.c_str(), d.error().text().c_str());
  }
}

// Lists by selector and deletes every object found, except those `skip` names.
void deleteSelected(const base::Context& ctx, k8s::RestClient& rc,
                    const k8s::GroupVersionResource& r, const std::string& ns,
                    const std::string& selector, const Lines& lines,
                    const std::function<bool(const std::string&)>& skip = nullptr) {
  auto list = rc.List(ctx, r, ns, {.LabelSelector = selector});
  if (!list) {
    if (lines.listFailed) std::printf(lines.listFailed, list.error().text().c_str());
    return;
  }
  for (const auto& obj : tree::items(*list)) {
    std::string name = tree::name(obj);
    if (skip && skip(name)) continue;
    deleteOne(ctx, rc, r, ns, name, lines);
  }
}

}  // namespace

base::Result<void> cleanupRelatedResources(const base::Context& ctx, const k8s::Client& client,
                                           const std::string& ns) {
  k8s::RestClient& rc = *client.Clientset;
  namespace g = k8s::gvr;

  std::printf("Cleaning up StatefulSet PVCs...\n");
  deleteSelected(ctx, rc, g::PersistentVolumeClaims, ns, "app=controller",
                 {"Deleting PVC: %s\n", "Warning: failed to delete PVC %s: %s\n", nullptr});

  std::printf("Cleaning up Quillfen secrets...\n");
  const Lines secretLines{"Deleting secret: %s\n", "Warning: failed to delete secret %s: %s\n",
                          nullptr};
  const std::vector<std::string> named = {"api-auth", "controller-secrets", "regcred"};
  for (const auto& name : named) deleteOne(ctx, rc, g::Secrets, ns, name, secretLines);
  // Secrets this tool wrote under other names (the pull Secret named by the tenant's
  // configuration, "redis-config") hold credentials too: nothing of ours may stay behind.
  deleteSelected(ctx, rc, g::Secrets, ns, std::string(kManagedByLabel) + "=" + kManagedByValue,
                 secretLines, [&](const std::string& name) {
                   return std::find(named.begin(), named.end(), name) != named.end();
                 });

  std::printf("Cleaning up service accounts...\n");
  deleteSelected(ctx, rc, g::ServiceAccounts, ns, "app=controller",
                 {"Deleting service account: %s\n",
                  "Warning: failed to delete service account %s: %s\n", nullptr},
                 [](const std::string& name) { return name == "default"; });

  std::printf("Cleaning up RBAC resources...\n");
  deleteSelected(ctx, rc, g::Roles, ns, "app=controller",
                 {"Deleting role: %s\n", "Warning: failed to delete role %s: %s\n", nullptr});
  deleteSelected(
      ctx, rc, g::RoleBindings, ns, "app=controller",
      {"Deleting rolebinding: %s\n", "Warning: failed to delete rolebinding %s: %s\n", nullptr});

  std::printf("Cleaning up controller-managed ingress...\n");
  std::vector<std::string> ingresses = {"mcp-deployments-ingress"};
  const std::string annotation = std::string("mcp.") + kControllerLabelDomain + "/managed-by";
  if (auto list = rc.List(ctx, g::Ingresses, ns,
                          {.LabelSelector = "managed-by in (controller,quillfen)"})) {
    for (const auto& obj : tree::items(*list)) {
      const Json* a = tree::at(obj, {"metadata", "annotations"});
      if (!a || !a->is_object()) continue;
      auto it = a->find(annotation);
      if (it == a->end() || !it->is_string() || it->get<std::string>() != "controller") continue;
      std::string name = tree::name(obj);
      if (std::find(ingresses.begin(), ingresses.end(), name) == ingresses.end()) {
        ingresses.push_back(name);
      }
    }
  }
  for (const auto& name : ingresses) {
    deleteOne(ctx, rc, g::Ingresses, ns, name,
              {"Deleting unified ingress: %s\n",
               "Warning: failed to delete unified ingress %s: %s\n", nullptr});
  }

  std::printf("Cleaning up controller-managed MCP resources...\n");
  const std::string mcp = "component=mcp-api-gateway,managed-by in (controller,quillfen)";
  deleteSelected(ctx, rc, g::HorizontalPodAutoscalers, ns, mcp,
                 {"Deleting MCP HPA: %s\n", "Warning: failed to delete MCP HPA %s: %s\n",
                  "Warning: failed to list MCP HPAs: %s\n"});
  deleteSelected(
      ctx, rc, g::Deployments, ns, mcp,
      {"Deleting MCP deployment: %s\n", "Warning: failed to delete MCP deployment %s: %s\n",
       "Warning: failed to list MCP deployments: %s\n"});
  deleteSelected(ctx, rc, g::Services, ns, mcp,
                 {"Deleting MCP service: %s\n", "Warning: failed to delete MCP service %s: %s\n",
                  "Warning: failed to list MCP services: %s\n"});
  deleteSelected(ctx, rc, g::Secrets, ns, mcp,
                 {"Deleting MCP secret: %s\n", "Warning: failed to delete MCP secret %s: %s\n",
                  "Warning: failed to list MCP secrets: %s\n"});

  std::printf("Cleaning up all quillfen-managed resources...\n");
  const std::string managed = "managed-by in (controller,quillfen)";
  struct KindLines {
    const k8s::GroupVersionResource* r;
    const char* deleting;
    const char* failed;
  };
  const KindLines all[] = {
      {&g::StatefulSets, "  Deleting StatefulSet: %s\n",
       "  Warning: failed to delete StatefulSet %s: %s\n"},
      {&g::Services, "  Deleting Service: %s\n", "  Warning: failed to delete Service %s: %s\n"},
      {&g::ConfigMaps, "  Deleting ConfigMap: %s\n",
       "  Warning: failed to delete ConfigMap %s: %s\n"},
      {&g::Secrets, "  Deleting Secret: %s\n", "  Warning: failed to delete Secret %s: %s\n"},
      {&g::HorizontalPodAutoscalers, "  Deleting HPA: %s\n",
       "  Warning: failed to delete HPA %s: %s\n"},
      {&g::PodDisruptionBudgets, "  Deleting PDB: %s\n",
       "  Warning: failed to delete PDB %s: %s\n"},
      {&g::PersistentVolumeClaims, "  Deleting PVC: %s\n",
       "  Warning: failed to delete PVC %s: %s\n"},
      {&g::RoleBindings, "  Deleting RoleBinding: %s\n",
       "  Warning: failed to delete RoleBinding %s: %s\n"},
      {&g::Roles, "  Deleting Role: %s\n", "  Warning: failed to delete Role %s: %s\n"},
  };
  for (const auto& k : all) {
    deleteSelected(ctx, rc, *k.r, ns, managed, {k.deleting, k.failed, nullptr});
  }

  std::printf("Cleaning up controller resources...\n");
  deleteSelected(ctx, rc, g::StatefulSets, ns, "app=controller",
                 {"Deleting controller StatefulSet: %s\n",
                  "Warning: failed to delete controller StatefulSet %s: %s\n",
                  "Warning: failed to list controller StatefulSets: %s\n"});
  deleteSelected(
      ctx, rc, g::Services, ns, "app=controller",
      {"Deleting controller service: %s\n", "Warning: failed to delete controller service %s: %s\n",
       "Warning: failed to list controller services: %s\n"});
  return {};
}

}  // namespace quillfen::deploy
