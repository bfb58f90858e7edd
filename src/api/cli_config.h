#pragma once
// The tenant's CLI configuration document (GET /v1/privatecloud/cli/config) and its strict typed
// view, which `api config` and the readiness check use: it keeps only the members below, and a
// member of another type refuses the document. The deploy commands read the document into
// manifests::TenantDocument instead, which leaves such a member unset.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::api {

inline constexpr const char* kCLIConfigPath = "/v1/privatecloud/cli/config";

// Absent or null lists and maps stay nullopt and encode as null, as the service's own
// encoder writes them.
struct APIAuth {
  std::string tokenURL;
  std::string clientID;
  std::string clientSecret;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::map<std::string, std::string>> params;
};

struct RegCred {
  std::string server;
  std::string username;
  std::string password;
  std::string secretName;  // omitted when empty
};

struct ControllerImage {
  std::string repository;
  std::string tag;
};

struct AuthConfig {
  std::string projectID;
  std::string baseURL;
};

struct IngressConfig {
  bool enabled = false;
  std::string className;                           // omitted when empty
  bool tls = false;                                // omitted when false
  std::string host;                                // omitted when empty
  std::string tlsSecretName;                       // omitted when empty
  std::map<std::string, std::string> annotations;  // omitted when empty
};

// Parsed from the wire value where the document is decoded; values other than "manual" and
// "auto" leave it unset.
enum class RedisMode { Unset, Manual, Auto };
RedisMode parseRedisMode(std::string_view wire);

struct RedisConfig {
  RedisMode mode = RedisMode::Unset;
  std::string modeText;  // the wire value, which `api config` shows as received
  std::string host;      // omitted when empty
  int64_t port = 0;      // omitted when 0
  std::string username;  // omitted when empty
  std::string password;  // omitted when empty
  int64_t database = 0;  // omitted when 0
  bool tls = false;      // omitted when false
};

struct CLIConfigData {
  std::string poolID;
  std::string poolName;
  std::string ns;  // "namespace"
  std::string serviceAccount;
  APIAuth apiAuth;
  std::optional<std::vector<RegCred>> regCreds;
  ControllerImage controllerImage;
  std::string environment;
  AuthConfig auth;
  IngressConfig ingress;
  RedisConfig redis;
};

struct CLIConfigResponse {
  int64_t code = 0;
  std::string status;
  CLIConfigData data;
  std::string message;
};

// Strict decoding: a known member of another JSON type than its field fails the whole
// decoding (unknown members are dropped, null leaves the field empty). Error texts name the
// member and the types, never a value.
base::Result<void> decodeInto(const base::Json& j, CLIConfigResponse& out);
base::Result<void> decodeInto(const base::Json& j, CLIConfigData& out);

// The typed view as JSON, members in declaration order with the omission rules above.
base::Json toJson(const CLIConfigData& d);
base::Json toJson(const CLIConfigResponse& r);

}  // namespace quillfen::api
