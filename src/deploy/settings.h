#pragma once
// The deployment configuration before the service's document is applied: local configuration,
// command line and values file.
#include <string>

#include "base/error.h"
#include "base/reporter.h"
#include "config/config.h"
#include "manifests/processor.h"

namespace quillfen::deploy {

struct DeployOptions {
  int32_t controllerReplicas = 1;  // from --controller-replicas; 0 or less keeps the default
  std::string storageClass;        // --storage-class (install only)
  std::string valuesFile;          // --values
};

manifests::Config buildDeployConfig(base::Reporter& reporter, const config::Config& local,
                                    const DeployOptions& options);
base::Result<void> loadValuesFile(const std::string& path, manifests::Config& config);

// Refuses anything but auto, statefulset and deployment.
base::Result<void> validateControllerMode(const std::string& mode);

}  // namespace quillfen::deploy
