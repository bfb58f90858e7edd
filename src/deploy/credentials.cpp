/*
 * Merges a tenant's configuration document into a deployment configuration and prints Secrets in
 * masked form. applyAPICredentials is the entry for the merge: it hands each section of the
 * document to a helper that overwrites just the fields the document gives, so values already in
 * the configuration act as defaults, and reports what it applied. The registry section also goes
 * through createDockerConfigJSONFromRegCred, whose JSON is stored base64-encoded;
 * displayProcessedSecret decodes that same form from a finished Secret to list its registries. No
 * state is kept between calls.
 */
#include "deploy/credentials.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

#include "base/base64.h"
#include "base/reporter.h"
#include "base/text.h"
#include "build_info.h"

namespace quillfen::deploy {

using base::Json;

namespace {

using Document = manifests::TenantDocument;

// Gives nullptr alike for a non-object parent, a missing key and a value of another type. The
// result points into `obj` and is valid only as long as that is.
const Json* objectAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}
// Keeps an absent key (nullopt) apart from an empty string, which lets displayProcessedSecret
// print "<not set>" for the one and nothing for the other.
std::optional<std::string> textAt(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Compact JSON with sorted keys and <, >, & escaped.
std::string jsonText(const Json& v) {
  // The round trip through nlohmann::json does the sorting, as its objects order their keys:
  // {"zone":1,"arch":2} comes out as {"arch":2,"zone":1}. Equal content thus gives equal text
  // whatever order the document used.
  return base::escapeHTML(nlohmann::json::parse(v.dump()).dump());
}

void applyAPIAuth(base::Reporter& reporter, manifests::ApiAuthValues& a,
                  const Document::APIAuth& doc) {
  if (doc.tokenURL) a.tokenURL = doc.tokenURL;
  if (doc.clientID) a.clientID = doc.clientID;
  if (doc.clientSecret) a.clientSecret = doc.clientSecret;
  // The list becomes one space-separated string, the form OAuth uses: "read" and "write" give
  // "read write".
  if (doc.scopes) a.scope = base::join(*doc.scopes, " ");
  // Only null means not given; an empty object replaces the earlier params with "{}".
  if (!doc.params.is_null()) a.params = jsonText(doc.params);
  reporter.line("✓ Applied API OAuth credentials");
}

base::Result<void> applyRegistry(base::Reporter& reporter, manifests::Config& config,
                                 const std::optional<Document::RegCred>& cred) {
  manifests::RegistryValues& r = config.tenant.registry;
  // Without credentials only the secret name is set, to the bundled one; the docker config and the
  // image registry keep their earlier values.
  if (!cred) {
    r.secretName = manifests::kBundledPullSecret;
    return {};
  }
  auto docker = createDockerConfigJSONFromRegCred(*cred);
  if (!docker) return base::fail(docker.error(), "failed to create docker config");
  r.dockerConfigJSON = base::base64Encode(*docker);
  // Images move to another registry only when the document names a server. Otherwise the docker
  // config is made for the built-in registry and imageRegistry stays as it was.
  if (cred->server) config.imageRegistry = *cred->server;
  r.secretName =
      cred->secretName.empty() ? std::string(manifests::kBundledPullSecret) : cred->secretName;
  reporter.line(fmt::format("✓ Using registry credentials secret name: {}", r.secretName));
  reporter.line("✓ Applied Docker registry credentials");
  return {};
}

// An empty string means not given, so a document can replace a value through this helper but
// cannot clear one.
void setIfGiven(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

void applyMcpSecrets(manifests::McpValues& m, const Document::McpSecrets& doc) {
  setIfGiven(m.environment, doc.environment);
  setIfGiven(m.googleCloudProject, doc.googleCloudProject);
  setIfGiven(m.googleCloudProjectID, doc.googleCloudProjectID);
  setIfGiven(m.descopeOutboundAppID, doc.descopeOutboundAppID);
  setIfGiven(m.descopeProjectID, doc.descopeProjectID);
  setIfGiven(m.descopeInboundFlowID, doc.descopeInboundFlowID);
  setIfGiven(m.descopeManagementKey, doc.descopeManagementKey);
}

void applyControllerImage(base::Reporter& reporter, manifests::ControllerImageValues& ci,
                          const Document::Data& doc) {
  setIfGiven(ci.repository, doc.imageRepository);
  setIfGiven(ci.tag, doc.imageTag);
  // Tests the merged value, not the document's: a repository already in the configuration is
  // reported too, even when the document gave only a tag or nothing.
  if (!ci.repository.empty()) {
    reporter.line(fmt::format("✓ Applied controller image: {}", ci.reference()));
  }
}

void applyRedis(base::Reporter& reporter, manifests::RedisValues& r, const Document::Redis& doc) {
  switch (doc.mode) {
    case manifests::RedisMode::Manual:
      r.mode = doc.mode;
      setIfGiven(r.host, doc.host);
      // Port and database are copied without a check, unlike the strings around them, so in manual
      // mode the document's numbers replace the earlier ones even when they are 0.
      r.port = doc.port;
      setIfGiven(r.username, doc.username);
      setIfGiven(r.password, doc.password);
      r.database = doc.database;
      if (doc.tls) r.tls = doc.tls;
      reporter.line("✓ Applied Redis configuration (Manual mode)");
      break;
    case manifests::RedisMode::Auto:
      r.mode = doc.mode;
      reporter.line(
          "✓ Redis configured for auto-install (setup will be implemented in the future)");
      break;
    // Leaves the whole earlier Redis configuration in force, its mode included.
    case manifests::RedisMode::Unset:
      break;
  }
}

// The typed scheduling for the pod specs, and the same parts as JSON text for the controller's
// environment.
void applyScheduling(base::Reporter& reporter, manifests::Config& config,
                     const Document::Scheduling& doc) {
  // Starts empty and later replaces config.scheduling as a whole, so a part the document leaves
  // out is empty in the typed form. The environment texts are written one by one, for given parts
  // only.
  manifests::SchedulingConfig s;
  manifests::SchedulingEnv& env = config.tenant.schedulingEnv;
  if (doc.nodeSelector) {
    s.nodeSelector = *doc.nodeSelector;
    Json strings = Json::object();
    for (const auto& [k, v] : *doc.nodeSelector) strings[k] = v;
    env.nodeSelector = jsonText(strings);
  }
  if (doc.tolerations) {
    s.tolerations = *doc.tolerations;
    env.tolerations = jsonText(s.tolerations);
  }
  if (doc.affinity) {
    s.affinity = *doc.affinity;
    env.affinity = jsonText(s.affinity);
  }
  if (doc.topologySpreadConstraints) {
    s.topologySpreadConstraints = *doc.topologySpreadConstraints;
    env.topologySpreadConstraints = jsonText(s.topologySpreadConstraints);
  }
  // With no part given, the earlier scheduling must survive, so the empty `s` is not stored.
  if (doc.nodeSelector || doc.tolerations || doc.affinity || doc.topologySpreadConstraints) {
    config.scheduling = std::move(s);
    reporter.line("✓ Applied scheduling constraints");
  }
}

void applyIstio(base::Reporter& reporter, manifests::IstioValues& is, const Document::Istio& doc) {
  setIfGiven(is.gatewayName, doc.gatewayName);
  setIfGiven(is.gatewayNamespace, doc.gatewayNamespace);
  if (!doc.gatewaySelector.is_null()) is.gatewaySelector = jsonText(doc.gatewaySelector);
  setIfGiven(is.virtualServiceName, doc.virtualServiceName);
  setIfGiven(is.tlsCredentialName, doc.tlsCredentialName);
  if (doc.httpPort) is.httpPort = doc.httpPort;
  if (doc.httpsPort) is.httpsPort = doc.httpsPort;
  reporter.line("✓ Applied Istio configuration");
}

void applyIngress(base::Reporter& reporter, manifests::Config& config,
                  const Document::Ingress& doc) {
  manifests::IngressValues& in = config.tenant.ingress;
  if (!doc.mode.empty()) {
    in.mode = doc.mode;
    reporter.line(fmt::format("✓ Applied ingress mode: {}", doc.mode));
  }
  if (doc.enabled) in.enabled = doc.enabled;
  setIfGiven(in.className, doc.className);
  // The host is held in two places, the tenant's ingress values and the top-level configuration;
  // both are written together so that they agree. The TLS secret name below is handled the same
  // way.
  if (!doc.host.empty()) {
    in.host = doc.host;
    config.ingressHost = doc.host;
  }
  if (!doc.annotations.is_null()) in.annotations = jsonText(doc.annotations);
  // This can only switch TLS on; when the test fails, the earlier setting stays.
  if (doc.tls) in.tlsEnabled = true;
  if (!doc.tlsSecretName.empty()) {
    in.tlsSecretName = doc.tlsSecretName;
    config.tlsSecret = doc.tlsSecretName;
  }
  if (doc.istio) applyIstio(reporter, in.istio, *doc.istio);
}

}  // namespace

base::Result<std::string> createDockerConfigJSONFromRegCred(
    const manifests::TenantDocument::RegCred& c) {
  std::string server = c.server.value_or(build::kRegistry);
  // `auth` repeats the login as base64 of "username:password", the form of a Docker config file:
  // user "u" with password "p" gives "dTpw".
  nlohmann::json entry = {{"auth", base::base64Encode(c.username + ":" + c.password)},
                          {"password", c.password},
                          {"username", c.username}};
  // nlohmann reads a list of string-and-value pairs as an object, so `auths` becomes an object
  // with the server as its one key.
  nlohmann::json doc = {{"auths", {{server, entry}}}};
  // dump() throws when a string is not valid UTF-8, which a user name or password may be; the
  // exception is turned into an error result here.
  try {
    return base::escapeHTML(doc.dump());
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<void> applyAPICredentials(base::Reporter& reporter, manifests::Config& config,
                                       const manifests::TenantDocument& document) {
  if (!document.data) return base::fail("invalid CLI config format: missing 'data' field");
  const manifests::TenantDocument::Data& data = *document.data;
  manifests::TenantValues& t = config.tenant;
  if (data.apiAuth) applyAPIAuth(reporter, t.apiAuth, *data.apiAuth);
  // An error ends the merge here with the OAuth values already written, so after a failure
  // `config` is partly updated.
  if (auto r = applyRegistry(reporter, config, data.regCred); !r) return r;
  if (data.poolID) t.poolID = data.poolID;
  if (data.poolName) t.poolName = data.poolName;
  if (data.apiURL) t.apiURL = data.apiURL;
  // The project ID sits at the top of the data but is stored among the OAuth values, even when the
  // document has no apiAuth section.
  if (!data.projectID.empty()) {
    t.apiAuth.projectID = data.projectID;
    reporter.line("✓ Applied auth project ID");
  }
  applyMcpSecrets(t.mcp, data.mcp);
  if (!data.serviceAccount.empty()) {
    t.serviceAccount = data.serviceAccount;
    reporter.line(fmt::format("✓ Using existing ServiceAccount: {}", data.serviceAccount));
  }
  applyControllerImage(reporter, t.controllerImage, data);
  applyRedis(reporter, t.redis, data.redis);
  applyScheduling(reporter, config, data.scheduling);
  applyIngress(reporter, config, data.ingress);
  return {};
}

void displayProcessedSecret(base::Reporter& reporter, const std::string& fileName,
                            const manifests::ManifestObjects& objects) {
  if (objects.empty() || !objects.front().is_object()) {
    reporter.line(fmt::format("  Error parsing {}: not a mapping", fileName));
    return;
  }
  const Json& doc = objects.front();
  // The file name picks one of three layouts: API auth, any other Secret, or the bundled pull
  // secret. The first reads stringData, where the values are plain text.
  if (fileName.find("api-auth-secret") != std::string::npos) {
    reporter.line("API Authentication Secret:");
    const Json* sd = objectAt(doc, "stringData");
    if (!sd) return;
    auto show = [&](const char* key) {
      if (auto v = textAt(*sd, key)) reporter.line(fmt::format("  {}: {}", key, *v));
    };
    show("tokenUrl");
    show("clientId");
    // Shows just whether the secret is empty or set; the other fields of this section are printed
    // as they are.
    if (auto v = textAt(*sd, "clientSecret")) {
      reporter.line(v->empty() ? "  clientSecret: <not set>"
                               : "  clientSecret: ****** (set from API)");
    }
    show("scope");
    show("tenantId");
    show("poolId");
    show("apiUrl");
    return;
  }
  // For a Secret of no known layout only key names are printed, from both sections, since any of
  // its values may be confidential.
  if (fileName.find(manifests::kBundledPullSecret) == std::string::npos) {
    std::string type = textAt(doc, "type").value_or("");
    reporter.line(fmt::format("  Type: {}", type));
    for (const char* section : {"data", "stringData"}) {
      if (const Json* m = objectAt(doc, section)) {
        for (auto it = m->begin(); it != m->end(); ++it) {
          reporter.line(fmt::format("  {}: ****** (configured)", it.key()));
        }
      }
    }
    return;
  }
  reporter.line("Docker Registry Credentials:");
  const Json* data = objectAt(doc, "data");
  if (!data) return;
  auto encoded = textAt(*data, ".dockerconfigjson");
  if (!encoded) return;
  auto decoded = base::base64Decode(*encoded);
  // Text that does not decode is shown like an empty value.
  if (!decoded || decoded->empty()) {
    reporter.line("  .dockerconfigjson: <not set>");
    return;
  }
  auto cfg = base::parseJSON(*decoded);
  // Decoded bytes that are not JSON are not echoed; the size given is that of the encoded text.
  if (!cfg) {
    reporter.line(
        fmt::format("  .dockerconfigjson: ****** (set from API, {} bytes)", encoded->size()));
    return;
  }
  // The keys of `auths` are server names and can be shown; the entries under them hold the logins
  // and are not read.
  if (const Json* auths = objectAt(*cfg, "auths")) {
    for (auto it = auths->begin(); it != auths->end(); ++it) {
      reporter.line(fmt::format("  Registry: {}", it.key()));
      reporter.line("  Credentials: ****** (set from API)");
    }
  }
}

}  // namespace quillfen::deploy
