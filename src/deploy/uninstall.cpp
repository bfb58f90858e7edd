#include "deploy/uninstall.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/reporter.h"
#include "base/yaml.h"
#include "deploy/documents.h"
#include "k8s/object.h"

namespace quillfen::deploy {

using base::Json;

base::Result<void> deleteManifests(const base::Context& parent, const k8s::Client& client,
                                   base::Reporter& reporter, const manifests::ManifestSet& set,
                                   const std::string& ns, base::Duration timeout) {
  auto ctx = parent.withTimeout(timeout);
  for (const auto& [file, content] : set) {
    if (isCRDFile(file)) continue;
    reporter.line(fmt::format("Deleting: {}", file));
    if (auto r = deleteManifest(ctx, *client.DynamicClient, content, ns); !r) {
      reporter.line(fmt::format("Warning: failed to delete {}: {}", file, r.error().text()));
    }
  }
  for (const auto& [file, content] : set) {
    if (!isCRDFile(file)) continue;
    reporter.line(fmt::format("Deleting CRD: {}", file));
    if (auto r = deleteManifest(ctx, *client.DynamicClient, content, ns); !r) {
      reporter.line(fmt::format("Warning: failed to delete CRD {}: {}", file, r.error().text()));
    }
  }
  (void)cleanupRelatedResources(ctx, client, reporter, ns);
  return {};
}

base::Result<void> deleteManifest(const base::Context& ctx, k8s::RestClient& dynamicClient,
                                  const std::string& content, const std::string& ns) {
  auto docs = base::parseYAMLDocuments(content);
  if (!docs) return base::fail(docs.error());
  for (const auto& doc : *docs) {
    std::string kind = k8s::obj::str(doc, {"kind"});
    if (kind.empty()) continue;
    std::string docNs = k8s::obj::str(doc, {"metadata", "namespace"});
    std::string target;
    if (!(docNs.empty() && isClusterScopedResource(kind))) target = docNs.empty() ? ns : docNs;
    auto r = dynamicClient.Delete(ctx, getGroupVersionResource(doc), target, k8s::obj::name(doc));
    if (!r && !k8s::isNotFound(r.error())) return base::fail(r.error());
  }
  return {};
}

namespace {

struct Lines {
  const char* deleting;    // "Deleting PVC: {}"
  const char* failed;      // "Warning: failed to delete PVC {}: {}"
  const char* listFailed;  // nullptr: a failed list is silent
};

// Deletes one object by name, reporting as the step does; not-found is silent.
void deleteOne(const base::Context& ctx, base::Reporter& reporter, k8s::RestClient& rc,
               const k8s::GroupVersionResource& r, const std::string& ns, const std::string& name,
               const Lines& lines) {
  reporter.line(fmt::format(fmt::runtime(lines.deleting), name));
  auto d = rc.Delete(ctx, r, ns, name);
  if (!d && !k8s::isNotFound(d.error())) {
    reporter.line(fmt::format(fmt::runtime(lines.failed), name, d.error().text()));
  }
}

// Lists by selector and deletes every object found, except those `skip` names.
void deleteSelected(const base::Context& ctx, base::Reporter& reporter, k8s::RestClient& rc,
                    const k8s::GroupVersionResource& r, const std::string& ns,
                    const std::string& selector, const Lines& lines,
                    const std::function<bool(const std::string&)>& skip = nullptr) {
  auto list = rc.List(ctx, r, ns, {.LabelSelector = selector});
  if (!list) {
    if (lines.listFailed) {
      reporter.line(fmt::format(fmt::runtime(lines.listFailed), list.error().text()));
    }
    return;
  }
  for (const auto& obj : k8s::obj::items(*list)) {
    std::string name = k8s::obj::name(obj);
    if (skip && skip(name)) continue;
    deleteOne(ctx, reporter, rc, r, ns, name, lines);
  }
}

}  // namespace

base::Result<void> cleanupRelatedResources(const base::Context& ctx, const k8s::Client& client,
                                           base::Reporter& reporter, const std::string& ns) {
  k8s::RestClient& rc = *client.Clientset;
  namespace g = k8s::gvr;

  reporter.line("Cleaning up StatefulSet PVCs...");
  deleteSelected(ctx, reporter, rc, g::PersistentVolumeClaims, ns, "app=controller",
                 {"Deleting PVC: {}", "Warning: failed to delete PVC {}: {}", nullptr});

  reporter.line("Cleaning up Quillfen secrets...");
  const Lines secretLines{"Deleting secret: {}", "Warning: failed to delete secret {}: {}",
                          nullptr};
  const std::vector<std::string> named = {"api-auth", "controller-secrets", "regcred"};
  for (const auto& name : named) deleteOne(ctx, reporter, rc, g::Secrets, ns, name, secretLines);
  // Secrets this tool wrote under other names (the pull Secret named by the tenant's
  // configuration, "redis-config") hold credentials too: nothing of ours may stay behind.
  deleteSelected(ctx, reporter, rc, g::Secrets, ns,
                 std::string(kManagedByLabel) + "=" + kManagedByValue, secretLines,
                 [&](const std::string& name) {
                   return std::find(named.begin(), named.end(), name) != named.end();
                 });

  reporter.line("Cleaning up service accounts...");
  deleteSelected(
      ctx, reporter, rc, g::ServiceAccounts, ns, "app=controller",
      {"Deleting service account: {}", "Warning: failed to delete service account {}: {}", nullptr},
      [](const std::string& name) { return name == "default"; });

  reporter.line("Cleaning up RBAC resources...");
  deleteSelected(ctx, reporter, rc, g::Roles, ns, "app=controller",
                 {"Deleting role: {}", "Warning: failed to delete role {}: {}", nullptr});
  deleteSelected(
      ctx, reporter, rc, g::RoleBindings, ns, "app=controller",
      {"Deleting rolebinding: {}", "Warning: failed to delete rolebinding {}: {}", nullptr});

  reporter.line("Cleaning up controller-managed ingress...");
  std::vector<std::string> ingresses = {"mcp-deployments-ingress"};
  const std::string annotation = std::string("mcp.") + kControllerLabelDomain + "/managed-by";
  if (auto list = rc.List(ctx, g::Ingresses, ns,
                          {.LabelSelector = "managed-by in (controller,quillfen)"})) {
    for (const auto& obj : k8s::obj::items(*list)) {
      const Json* a = k8s::obj::find(obj, {"metadata", "annotations"});
      if (!a || !a->is_object()) continue;
      auto it = a->find(annotation);
      if (it == a->end() || !it->is_string() || it->get<std::string>() != "controller") continue;
      std::string name = k8s::obj::name(obj);
      if (std::find(ingresses.begin(), ingresses.end(), name) == ingresses.end()) {
        ingresses.push_back(name);
      }
    }
  }
  for (const auto& name : ingresses) {
    deleteOne(ctx, reporter, rc, g::Ingresses, ns, name,
              {"Deleting unified ingress: {}", "Warning: failed to delete unified ingress {}: {}",
               nullptr});
  }

  reporter.line("Cleaning up controller-managed MCP resources...");
  const std::string mcp = "component=mcp-api-gateway,managed-by in (controller,quillfen)";
  deleteSelected(ctx, reporter, rc, g::HorizontalPodAutoscalers, ns, mcp,
                 {"Deleting MCP HPA: {}", "Warning: failed to delete MCP HPA {}: {}",
                  "Warning: failed to list MCP HPAs: {}"});
  deleteSelected(ctx, reporter, rc, g::Deployments, ns, mcp,
                 {"Deleting MCP deployment: {}", "Warning: failed to delete MCP deployment {}: {}",
                  "Warning: failed to list MCP deployments: {}"});
  deleteSelected(ctx, reporter, rc, g::Services, ns, mcp,
                 {"Deleting MCP service: {}", "Warning: failed to delete MCP service {}: {}",
                  "Warning: failed to list MCP services: {}"});
  deleteSelected(ctx, reporter, rc, g::Secrets, ns, mcp,
                 {"Deleting MCP secret: {}", "Warning: failed to delete MCP secret {}: {}",
                  "Warning: failed to list MCP secrets: {}"});

  reporter.line("Cleaning up all quillfen-managed resources...");
  const std::string managed = "managed-by in (controller,quillfen)";
  struct KindLines {
    const k8s::GroupVersionResource* r;
    const char* deleting;
    const char* failed;
  };
  const KindLines all[] = {
      {&g::StatefulSets, "  Deleting StatefulSet: {}",
       "  Warning: failed to delete StatefulSet {}: {}"},
      {&g::Services, "  Deleting Service: {}", "  Warning: failed to delete Service {}: {}"},
      {&g::ConfigMaps, "  Deleting ConfigMap: {}", "  Warning: failed to delete ConfigMap {}: {}"},
      {&g::Secrets, "  Deleting Secret: {}", "  Warning: failed to delete Secret {}: {}"},
      {&g::HorizontalPodAutoscalers, "  Deleting HPA: {}",
       "  Warning: failed to delete HPA {}: {}"},
      {&g::PodDisruptionBudgets, "  Deleting PDB: {}", "  Warning: failed to delete PDB {}: {}"},
      {&g::PersistentVolumeClaims, "  Deleting PVC: {}", "  Warning: failed to delete PVC {}: {}"},
      {&g::RoleBindings, "  Deleting RoleBinding: {}",
       "  Warning: failed to delete RoleBinding {}: {}"},
      {&g::Roles, "  Deleting Role: {}", "  Warning: failed to delete Role {}: {}"},
  };
  for (const auto& k : all) {
    deleteSelected(ctx, reporter, rc, *k.r, ns, managed, {k.deleting, k.failed, nullptr});
  }

  reporter.line("Cleaning up controller resources...");
  deleteSelected(ctx, reporter, rc, g::StatefulSets, ns, "app=controller",
                 {"Deleting controller StatefulSet: {}",
                  "Warning: failed to delete controller StatefulSet {}: {}",
                  "Warning: failed to list controller StatefulSets: {}"});
  deleteSelected(
      ctx, reporter, rc, g::Services, ns, "app=controller",
      {"Deleting controller service: {}", "Warning: failed to delete controller service {}: {}",
       "Warning: failed to list controller services: {}"});
  return {};
}

}  // namespace quillfen::deploy
