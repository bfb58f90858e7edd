#pragma once
// What the tenant's configuration document sets for the controller: its OAuth client, the pull
// Secret, the image, Redis, ingress and scheduling. Members the controller reads as JSON
// (parameters, annotations, selectors, scheduling parts) are kept as their compact encoding.
// The manifests see all of it as the text table of custom values (`Config::customValues`).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::manifests {

// Present members only: a member the document leaves out, or gives another type, stays unset.
struct ApiAuthValues {
  std::optional<std::string> tokenUrl;
  std::optional<std::string> clientId;
  std::optional<std::string> clientSecret;
  std::optional<std::string> scope;  // scopes separated by single spaces
  std::string params;                // JSON object text; empty when none
  std::string projectId;
};

// The name of the bundle's image-pull Secret, which the tenant's document may rename.
inline constexpr std::string_view kBundledPullSecret = "regcred";

struct RegistryValues {
  std::string dockerConfigJSON;  // Base64 of the registry-auth document; empty: no pull Secret
  std::string secretName;        // of the pull Secret; empty: the bundle's
  std::string pullSecretName() const {
    return secretName.empty() ? std::string(kBundledPullSecret) : secretName;
  }
};

struct ControllerImageValues {
  std::string repository;
  std::string tag;
  // repository:tag ("latest" without a tag); empty without a repository.
  std::string reference() const;
};

enum class RedisMode { Unset, Manual, Auto };

struct RedisValues {
  RedisMode mode = RedisMode::Unset;
  std::string host;
  std::optional<int64_t> port;
  std::string username;
  std::string password;
  std::optional<int64_t> database;
  std::optional<bool> tls;
};

struct IstioValues {
  std::string gatewayName;
  std::string gatewayNamespace;
  std::string gatewaySelector;  // JSON object text
  std::string virtualServiceName;
  std::string tlsCredentialName;
  std::optional<int64_t> httpPort;
  std::optional<int64_t> httpsPort;
};

struct IngressValues {
  std::string mode;
  std::optional<bool> enabled;
  std::string className;
  std::string host;
  std::string annotations;  // JSON object text
  bool tlsEnabled = false;
  std::string tlsSecretName;
  IstioValues istio;
};

// The scheduling parts as the controller's environment carries them (JSON text, each set when
// the document gave that part).
struct SchedulingEnv {
  std::string nodeSelector;
  std::string tolerations;
  std::string affinity;
  std::string topologySpreadConstraints;
};

struct McpValues {
  std::string environment;
  std::string googleCloudProject;
  std::string googleCloudProjectId;
  std::string descopeOutboundAppId;
  std::string descopeProjectId;
  std::string descopeInboundFlowId;
  std::string descopeManagementKey;
};

// Empty strings stand for unset, except where a member is optional.
struct TenantValues {
  std::optional<std::string> apiUrl;  // the document's, else the local configuration's
  ApiAuthValues apiAuth;
  std::optional<std::string> poolId;
  std::optional<std::string> poolName;
  RegistryValues registry;
  McpValues mcp;
  std::string serviceAccount;  // an existing ServiceAccount the controller runs as
  ControllerImageValues controllerImage;
  RedisValues redis;
  IngressValues ingress;
  SchedulingEnv schedulingEnv;

  // The custom-value table: each set member under its key (API_URL, AUTH_SCOPE, REDIS_PORT...).
  std::map<std::string, std::string> customValues() const;
  // The part of them the controller also reads from its environment (ingress, Istio,
  // scheduling), in the order it is set there.
  std::vector<std::pair<std::string, std::string>> controllerEnv() const;
};

}  // namespace quillfen::manifests
