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

#include "base/json.h"

namespace quillfen::manifests {

// Present members only: a member the document leaves out, or gives another type, stays unset.
struct ApiAuthValues {
  std::optional<std::string> tokenURL;
  std::optional<std::string> clientID;
  std::optional<std::string> clientSecret;
  std::optional<std::string> scope;  // scopes separated by single spaces
  std::string params;                // JSON object text; empty when none
  std::string projectID;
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

// Parsed from the document's wire value; values other than "manual" and "auto" leave it unset.
enum class RedisMode { Unset, Manual, Auto };
RedisMode parseRedisMode(std::string_view wire);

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
  std::string googleCloudProjectID;
  std::string descopeOutboundAppID;
  std::string descopeProjectID;
  std::string descopeInboundFlowID;
  std::string descopeManagementKey;
};

// Empty strings stand for unset, except where a member is optional.
struct TenantValues {
  std::optional<std::string> apiURL;  // the document's, else the local configuration's
  ApiAuthValues apiAuth;
  std::optional<std::string> poolID;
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

// The tenant's CLI configuration document as the deploy commands read it: every member they
// hand to the controller, each read on its own, so that one of an unexpected type is left unset
// rather than refusing the document. Strings that are only used when non-empty are
// plain; a member whose mere presence counts (even empty, or false) is optional. JSON-valued
// members the controller receives as JSON text stay trees here.
struct TenantDocument {
  struct APIAuth {
    std::optional<std::string> tokenURL;
    std::optional<std::string> clientID;
    std::optional<std::string> clientSecret;
    // An array's string elements, or a single string as one element.
    std::optional<std::vector<std::string>> scopes;
    base::Json params;  // a non-empty object, else null
  };
  struct RegCred {
    std::optional<std::string> server;
    std::string username;
    std::string password;
    std::string secretName;
  };
  // The same members the controller receives, each empty when the document does not give it.
  using McpSecrets = McpValues;
  struct Redis {
    RedisMode mode = RedisMode::Unset;  // the members below are read only in manual mode
    std::string host;
    std::optional<int64_t> port;  // a number, rounded to a whole one
    std::string username;
    std::string password;
    std::optional<int64_t> database;
    std::optional<bool> tls;
  };
  // Each part set when the document gives it non-empty; elements of another shape are dropped.
  struct Scheduling {
    std::optional<std::map<std::string, std::string>> nodeSelector;
    std::optional<base::Json> tolerations;
    std::optional<base::Json> affinity;
    std::optional<base::Json> topologySpreadConstraints;
  };
  struct Istio {
    std::string gatewayName;
    std::string gatewayNamespace;
    base::Json gatewaySelector;  // a non-empty object, else null
    std::string virtualServiceName;
    std::string tlsCredentialName;
    std::optional<int64_t> httpPort;  // given when greater than 0
    std::optional<int64_t> httpsPort;
  };
  struct Ingress {
    std::string mode;
    std::optional<bool> enabled;
    std::string className;
    std::string host;
    base::Json annotations;  // a non-empty object, else null
    bool tls = false;
    std::string tlsSecretName;
    std::optional<Istio> istio;
  };
  struct Data {
    std::optional<std::string> poolID;
    std::optional<std::string> poolName;
    std::optional<std::string> apiURL;
    std::string serviceAccount;
    std::optional<APIAuth> apiAuth;
    std::optional<RegCred> regCred;  // the first entry of `regCreds`, when it is an object
    std::string projectID;           // `auth.projectId`
    McpSecrets mcp;                  // `mcpDeploymentSecrets`
    std::string imageRepository;     // `controllerImage`
    std::string imageTag;
    Redis redis;
    Scheduling scheduling;
    Ingress ingress;
  };

  bool empty = true;         // the document has no member at all
  std::optional<Data> data;  // absent when `data` is not an object
};

// Never fails: what the deploy cannot use is left unset.
TenantDocument readTenantDocument(const base::Json& j);

}  // namespace quillfen::manifests
