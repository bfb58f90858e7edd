#pragma once
// Turns the bundled manifests into the ones that are applied or exported, for one deployment
// configuration: placeholder substitution and conditional lines on the text, then rules by the
// shape of each object's kind (the kind table's) on the decoded objects.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/reporter.h"
#include "k8s/kinds.h"
#include "manifests/bundle.h"
#include "manifests/tenant_values.h"

namespace quillfen::manifests {

struct ResourceConfig {
  std::string cpuRequest = "100m";
  std::string cpuLimit = "1000m";
  std::string memoryRequest = "128Mi";
  std::string memoryLimit = "1Gi";
};

struct SchedulingConfig {
  std::map<std::string, std::string> nodeSelector;
  base::Json tolerations = base::Json::array();                // list of mappings
  base::Json affinity = base::Json::object();                  // mapping
  base::Json topologySpreadConstraints = base::Json::array();  // list of mappings
};

struct Config {
  std::string ns;
  std::string imageRegistry;
  std::string imageTag;
  int32_t replicas = 0;
  std::string storageClass;
  std::string ingressHost;
  std::string tlsSecret;
  std::string serviceType;
  int32_t nodePort = 0;
  ResourceConfig resourceLimits;
  TenantValues tenant;  // from the tenant's document; substituted as custom values
  std::map<std::string, std::string> secretData;
  std::string tenantID;
  std::optional<SchedulingConfig> scheduling;
};

Config defaultConfig();

class Processor {
 public:
  // Notes what the configuration changed (scheduling) on `reporter`.
  Processor(const Config& config, base::Reporter& reporter)
      : config_(&config), reporter_(&reporter) {}
  // The bundle processed, as objects. Files whose every document is left out (the pull Secret
  // without registry credentials) are not in the set; a file that does not parse is the error.
  base::Result<ManifestSet> processAll() const;
  // One file's text processed and written back as YAML; text that is no manifest of mappings
  // comes back substituted only.
  base::Result<std::string> processManifest(std::string_view content) const;

  // Exposed for tests.
  std::string substituteVariables(std::string_view content) const;
  std::string processConditionals(std::string text) const;
  void modifyResource(base::Json& doc) const;
  // Without registry credentials there is no pull Secret: its template holds a placeholder that
  // is no base64, which a cluster refuses.
  bool leftOut(const base::Json& doc) const;

 private:
  // Leaves out, modifies and orders the keys of a file's documents, every one a mapping.
  void processObjects(ManifestObjects& docs) const;
  void modifyWorkload(base::Json& doc, k8s::Shape shape) const;
  void modifyService(base::Json& doc) const;
  void modifyIngress(base::Json& doc) const;
  void modifySecret(base::Json& doc) const;
  void modifyConfigMap(base::Json& doc) const;
  void modifyPVC(base::Json& doc) const;
  void addControllerEnvVars(base::Json& container) const;
  void applyScheduling(base::Json& podSpec) const;

  const Config* config_;
  base::Reporter* reporter_;
};

}  // namespace quillfen::manifests
