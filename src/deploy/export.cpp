#include "deploy/export.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/files.h"
#include "base/reporter.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

base::Result<size_t> exportManifests(base::Reporter& reporter, const manifests::Config& config,
                                     const std::string& dir) {
  auto set = manifests::Processor(config, reporter).processAll();
  if (!set) return base::fail(set.error(), "failed to process manifests");
  for (const auto& [name, objects] : *set) {
    if (auto r = base::writeFileAtomic(dir + "/" + name, manifests::manifestText(objects), 0644);
        !r) {
      return base::fail(r.error(), "failed to write " + name);
    }
    reporter.line(fmt::format("  Exported: {}", name));
  }
  return set->size();
}

const std::vector<std::pair<std::string, std::string>>& kindTags() {
  static const std::vector<std::pair<std::string, std::string>> kT = {
      {"Namespace", "[NS]"},
      {"CustomResourceDefinition", "[CRD]"},
      {"ServiceAccount", "[SA]"},
      {"ClusterRole", "[CR]"},
      {"ClusterRoleBinding", "[CRB]"},
      {"Role", "[ROLE]"},
      {"RoleBinding", "[RB]"},
      {"Secret", "[SECRET]"},
      {"ConfigMap", "[CM]"},
      {"PersistentVolumeClaim", "[PVC]"},
      {"Service", "[SVC]"},
      {"Deployment", "[DEPLOY]"},
      {"StatefulSet", "[STS]"},
      {"DaemonSet", "[DS]"},
      {"Job", "[JOB]"},
      {"CronJob", "[CRON]"},
      {"Ingress", "[ING]"},
      {"NetworkPolicy", "[NP]"},
      {"PodDisruptionBudget", "[PDB]"},
      {"HorizontalPodAutoscaler", "[HPA]"},
  };
  return kT;
}

std::string getResourceIcon(const std::string& kind) {
  for (const auto& [k, tag] : kindTags()) {
    if (k == kind) return tag;
  }
  return "[RESOURCE]";
}

base::Result<BundleInventory> describeBundle() {
  auto files = manifests::getManifestFiles();
  if (!files) return base::fail(files.error(), "failed to get manifest files");
  BundleInventory inv;
  inv.files = files->size();
  for (const auto& name : *files) {
    auto text = manifests::readManifest(name);
    if (!text) {
      inv.warnings.push_back("failed to read " + name + ": " + text.error().text());
      continue;
    }
    auto docs = manifests::parseManifest(*text);
    if (!docs) {
      inv.warnings.push_back("failed to parse " + name + ": " + docs.error().text());
      continue;
    }
    for (auto& d : *docs) {
      if (!d.is_object()) continue;
      auto k = d.find("kind");
      if (k == d.end() || !k->is_string() || k->get<std::string>().empty()) continue;
      std::string kind = k->get<std::string>();
      if (getResourceIcon(kind) == "[RESOURCE]" && !inv.byKind.count(kind)) {
        inv.otherKinds.push_back(kind);
      }
      inv.byKind[kind].push_back(std::move(d));
    }
  }
  return inv;
}

}  // namespace quillfen::deploy
