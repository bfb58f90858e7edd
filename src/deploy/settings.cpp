/*
 * Layers the settings from weakest to strongest: defaults, local configuration, command line,
 * values file. The file is parsed and checked separately, and its result has to be in the options
 * before the configuration is built.
 */
#include "deploy/settings.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "base/yaml.h"

namespace quillfen::deploy {

manifests::Config buildDeployConfig(const config::Config& local, const DeployOptions& options) {
  manifests::Config c = manifests::defaultConfig();
  // Namespace and tenant are copied even when empty, unlike the API URL below.
  c.ns = local.ns;
  c.tenantID = local.tenant;
  if (!local.apiURL.empty()) c.tenant.apiURL = local.apiURL;
  if (options.controllerReplicas > 0) c.replicas = options.controllerReplicas;
  if (!options.storageClass.empty()) c.storageClass = options.storageClass;
  // Comes after the command line's count so that it wins: 3 there and 5 in the file gives 5.
  if (options.values.replicas) c.replicas = *options.values.replicas;
  return c;
}

base::Result<Values> loadValuesFile(const std::string& path) {
  Values values;
  if (path.empty()) return values;
  auto text = base::readFile(path);
  if (!text) return base::fail(text.error());
  auto doc = base::parseYAML(*text);
  if (!doc) return base::fail(doc.error());
  if (doc->is_null()) return values;
  if (!doc->is_object()) {
    return base::fail("yaml: cannot unmarshal " + std::string(doc->type_name()) +
                      " into a mapping");
  }
  for (const auto& [key, value] : doc->items()) {
    if (key != "replicas") {
      return base::fail("unknown key '" + key + "' (a values file sets only: replicas)");
    }
    // The type test must come first, and the range is checked in 64 bits before narrowing, so
    // 2147483648 is refused instead of wrapping.
    if (!value.is_number_integer() || value.get<int64_t>() < 1 ||
        value.get<int64_t>() > INT32_MAX) {
      return base::fail("replicas must be a whole number of at least 1, not " +
                        base::toJsonCompact(value));
    }
    values.replicas = static_cast<int32_t>(value.get<int64_t>());
  }
  return values;
}

}  // namespace quillfen::deploy
