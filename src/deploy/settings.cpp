#include "deploy/settings.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/files.h"
#include "base/reporter.h"
#include "base/yaml.h"

namespace quillfen::deploy {

manifests::Config buildDeployConfig(base::Reporter& reporter, const config::Config& local,
                                    const DeployOptions& options) {
  manifests::Config c = manifests::DefaultConfig();
  c.Namespace = local.Namespace;
  c.TenantID = local.Tenant;
  if (!local.APIURL.empty()) c.CustomValues["API_URL"] = local.APIURL;
  if (options.controllerReplicas > 0) c.Replicas = options.controllerReplicas;
  if (!options.storageClass.empty()) c.StorageClass = options.storageClass;
  if (!options.valuesFile.empty()) {
    if (auto r = loadValuesFile(options.valuesFile, c); !r) {
      reporter.line(fmt::format("Warning: failed to load values file: {}", r.error().text()));
    }
  }
  return c;
}

base::Result<void> loadValuesFile(const std::string& path, manifests::Config& config) {
  auto text = base::readFile(path);
  if (!text) return base::fail(text.error());
  auto doc = base::parseYAML(*text);
  if (!doc) return base::fail(doc.error());
  if (!doc->is_object()) {
    if (doc->is_null()) return {};
    return base::fail("yaml: cannot unmarshal " + std::string(doc->type_name()) +
                      " into a mapping");
  }
  auto it = doc->find("replicas");
  if (it != doc->end() && it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) config.Replicas = static_cast<int32_t>(v);
  }
  return {};
}

base::Result<void> validateControllerMode(const std::string& mode) {
  if (mode == "auto" || mode == "statefulset" || mode == "deployment") return {};
  return base::fail("invalid controller-mode '" + mode +
                    "': must be 'auto', 'statefulset', or 'deployment'");
}

}  // namespace quillfen::deploy
