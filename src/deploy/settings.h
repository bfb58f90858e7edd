#pragma once
// The deployment configuration before the service's document is applied: local configuration,
// command line and values file.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

// What a values file sets: only the keys below. A key it does not know, or a known one of the
// wrong type, refuses the file: a setting the operator wrote is never silently left out.
struct Values {
  std::optional<int32_t> replicas;  // `replicas`, 1 or more; wins over the command line
};

// An empty path is no values file.
base::Result<Values> loadValuesFile(const std::string& path);

struct DeployOptions {
  int32_t controllerReplicas = 1;  // from --controller-replicas; 0 or less keeps the default
  std::string storageClass;        // --storage-class (install only)
  Values values;                   // --values
};

manifests::Config buildDeployConfig(const config::Config& local, const DeployOptions& options);

}  // namespace quillfen::deploy
