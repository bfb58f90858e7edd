/*
 * Reads a tenant's JSON document leniently into typed fields, and turns tenant values into names
 * and strings. readTenantDocument passes the data member to readTenantData, which hands the
 * sections to their own readers; a member of the wrong type counts as absent and no reader reports
 * an error. In the other direction, controllerEnv lists the controller's environment variables,
 * and customValues adds that list to its own placeholders, so the same values serve manifest text
 * and container environment.
 */
#include "manifests/tenant_values.h"

#include <cmath>

namespace quillfen::manifests {

namespace {

// The deploy's reading: each member on its own, absent when it has another type.
const base::Json* anyMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// An empty string is returned as given, so callers can tell present but empty from absent;
// nonEmptyText below folds the two into one.
std::optional<std::string> givenText(const base::Json& obj, const char* key) {
  const base::Json* m = anyMember(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
std::string nonEmptyText(const base::Json& obj, const char* key) {
  return givenText(obj, key).value_or("");
}
const base::Json* objectMember(const base::Json& obj, const char* key) {
  const base::Json* m = anyMember(obj, key);
  return m && m->is_object() ? m : nullptr;
}
// Null stands for absent, of another type or empty, and readScheduling tests for it before storing
// an affinity.
base::Json nonEmptyObject(const base::Json& obj, const char* key) {
  const base::Json* m = objectMember(obj, key);
  return m && !m->empty() ? *m : base::Json();
}
// A JSON number rounded to the nearest whole one (ties to even); nothing for another type, or for
// a number no 64-bit integer holds.
std::optional<int64_t> wholeNumber(const base::Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX would come out negative from the conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  // The default rounding mode sends halves to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
  double d = std::nearbyint(v->get<double>());
  // The bounds lie just inside the 64-bit range, which ends near 9.223e18, so the cast cannot
  // overflow. Written as a negated test it also refuses NaN, for which both comparisons are false.
  if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
}

TenantDocument::APIAuth readAPIAuth(const base::Json& j) {
  TenantDocument::APIAuth a;
  a.tokenURL = givenText(j, "tokenUrl");
  a.clientID = givenText(j, "clientId");
  a.clientSecret = givenText(j, "clientSecret");
  if (const base::Json* scopes = anyMember(j, "scopes")) {
    if (scopes->is_string()) {
      a.scopes = std::vector<std::string>{scopes->get<std::string>()};
    } else if (scopes->is_array()) {
      // The list is created before its elements are checked, so an array without strings, such as
      // [1, 2], reads as given but empty rather than absent. A number or object in place of the
      // scopes leaves them absent.
      a.scopes.emplace();
      for (const auto& s : *scopes) {
        if (s.is_string()) a.scopes->push_back(s.get<std::string>());
      }
    }
  }
  a.params = nonEmptyObject(j, "params");
  return a;
}

std::optional<TenantDocument::RegCred> readFirstRegCred(const base::Json& data) {
  const base::Json* creds = anyMember(data, "regCreds");
  // Only the first entry is looked at: when it is not an object, later ones are not tried. A
  // missing server stays absent, while a missing username or password becomes empty.
  if (!creds || !creds->is_array() || creds->empty() || !(*creds)[0].is_object()) {
    return std::nullopt;
  }
  const base::Json& first = (*creds)[0];
  return TenantDocument::RegCred{.server = givenText(first, "server"),
                                 .username = givenText(first, "username").value_or(""),
                                 .password = givenText(first, "password").value_or(""),
                                 .secretName = nonEmptyText(first, "secretName")};
}

TenantDocument::McpSecrets readMcpSecrets(const base::Json& j) {
  return {.environment = nonEmptyText(j, "environment"),
          .googleCloudProject = nonEmptyText(j, "googleCloudProject"),
          .googleCloudProjectID = nonEmptyText(j, "googleCloudProjectId"),
          .descopeOutboundAppID = nonEmptyText(j, "descopeOutboundAppId"),
          .descopeProjectID = nonEmptyText(j, "descopeProjectId"),
          .descopeInboundFlowID = nonEmptyText(j, "descopeInboundFlowId"),
          .descopeManagementKey = nonEmptyText(j, "descopeManagementKey")};
}

TenantDocument::Redis readRedis(const base::Json& j) {
  TenantDocument::Redis r;
  r.mode = parseRedisMode(givenText(j, "mode").value_or(""));
  // Connection details belong to manual mode only. For auto, or a mode not recognised, host, port
  // and the rest are dropped even when the document has them.
  if (r.mode != RedisMode::Manual) return r;
  r.host = nonEmptyText(j, "host");
  r.port = wholeNumber(anyMember(j, "port"));
  r.username = nonEmptyText(j, "username");
  r.password = nonEmptyText(j, "password");
  r.database = wholeNumber(anyMember(j, "database"));
  if (const base::Json* tls = anyMember(j, "tls"); tls && tls->is_boolean()) {
    r.tls = tls->get<bool>();
  }
  return r;
}

// The objects of a non-empty array member; nothing when it is absent, empty or no array.
std::optional<base::Json> objectElements(const base::Json& j, const char* key) {
  const base::Json* list = anyMember(j, key);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  // Elements that are not objects are dropped one by one, so [5, {"a": 1}] keeps one element, and
  // [5] gives an empty list rather than nothing.
  base::Json out = base::Json::array();
  for (const auto& e : *list) {
    if (e.is_object()) out.push_back(e);
  }
  return out;
}

TenantDocument::Scheduling readScheduling(const base::Json& j) {
  TenantDocument::Scheduling s;
  if (const base::Json* sel = objectMember(j, "nodeSelector"); sel && !sel->empty()) {
    s.nodeSelector.emplace();
    for (const auto& [k, v] : sel->items()) {
      // Node labels are strings, so other values are skipped; {"zone": 1} leaves a selector that
      // is present but empty.
      if (v.is_string()) (*s.nodeSelector)[k] = v.get<std::string>();
    }
  }
  s.tolerations = objectElements(j, "tolerations");
  if (base::Json a = nonEmptyObject(j, "affinity"); !a.is_null()) s.affinity = std::move(a);
  s.topologySpreadConstraints = objectElements(j, "topologySpreadConstraints");
  return s;
}

std::optional<int64_t> positivePort(const base::Json& j, const char* key) {
  const base::Json* p = anyMember(j, key);
  // Zero and negative ports count as not given: 8443 is returned as it is, 0 and -1 give nothing.
  if (!p || !p->is_number() || !(p->get<double>() > 0)) return std::nullopt;
  return wholeNumber(p);
}

TenantDocument::Istio readIstio(const base::Json& j) {
  return {.gatewayName = nonEmptyText(j, "gatewayName"),
          .gatewayNamespace = nonEmptyText(j, "gatewayNamespace"),
          .gatewaySelector = nonEmptyObject(j, "gatewaySelector"),
          .virtualServiceName = nonEmptyText(j, "virtualServiceName"),
          .tlsCredentialName = nonEmptyText(j, "tlsCredentialName"),
          .httpPort = positivePort(j, "httpPort"),
          .httpsPort = positivePort(j, "httpsPort")};
}

TenantDocument::Ingress readIngress(const base::Json& j) {
  TenantDocument::Ingress in;
  in.mode = nonEmptyText(j, "mode");
  if (const base::Json* e = anyMember(j, "enabled"); e && e->is_boolean()) {
    in.enabled = e->get<bool>();
  }
  in.className = nonEmptyText(j, "className");
  in.host = nonEmptyText(j, "host");
  in.annotations = nonEmptyObject(j, "annotations");
  const base::Json* tls = anyMember(j, "tls");
  // Only a JSON true turns this on; false, the text "true" and a missing member all read alike.
  in.tls = tls && tls->is_boolean() && tls->get<bool>();
  in.tlsSecretName = nonEmptyText(j, "tlsSecretName");
  if (const base::Json* istio = objectMember(j, "istioConfig")) in.istio = readIstio(*istio);
  return in;
}

TenantDocument::Data readTenantData(const base::Json& j) {
  TenantDocument::Data d;
  d.poolID = givenText(j, "poolId");
  d.poolName = givenText(j, "poolName");
  d.apiURL = givenText(j, "apiUrl");
  d.serviceAccount = nonEmptyText(j, "serviceAccount");
  if (const base::Json* a = objectMember(j, "apiAuth")) d.apiAuth = readAPIAuth(*a);
  d.regCred = readFirstRegCred(j);
  // The project ID comes from the auth section, not from apiAuth.
  if (const base::Json* a = objectMember(j, "auth")) d.projectID = nonEmptyText(*a, "projectId");
  if (const base::Json* m = objectMember(j, "mcpDeploymentSecrets")) d.mcp = readMcpSecrets(*m);
  if (const base::Json* image = objectMember(j, "controllerImage")) {
    d.imageRepository = nonEmptyText(*image, "repository");
    d.imageTag = nonEmptyText(*image, "tag");
  }
  if (const base::Json* r = objectMember(j, "redis")) d.redis = readRedis(*r);
  if (const base::Json* s = objectMember(j, "scheduling")) d.scheduling = readScheduling(*s);
  if (const base::Json* in = objectMember(j, "ingress")) d.ingress = readIngress(*in);
  return d;
}

}  // namespace

// The match is exact and case-sensitive: "Manual" reads as unset, the same as a missing mode.
RedisMode parseRedisMode(std::string_view wire) {
  if (wire == "manual") return RedisMode::Manual;
  if (wire == "auto") return RedisMode::Auto;
  return RedisMode::Unset;
}

TenantDocument readTenantDocument(const base::Json& j) {
  TenantDocument doc;
  // Null, {} and [] are empty by the first test; a bare number or text is caught by the second.
  // {"x": 1} is not empty, yet data keeps its defaults because there is no data member.
  doc.empty = j.empty() || !(j.is_object() || j.is_array());
  if (const base::Json* data = objectMember(j, "data")) doc.data = readTenantData(*data);
  return doc;
}

std::string ControllerImageValues::reference() const {
  // A tag without a repository is ignored, and modifyWorkload takes the empty result to mean no
  // override. With repository "app" and no tag the result is "app:latest".
  if (repository.empty()) return "";
  return repository + ":" + (tag.empty() ? std::string("latest") : tag);
}

std::map<std::string, std::string> TenantValues::customValues() const {
  std::map<std::string, std::string> t;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) t[key] = v;
  };
  // Unlike text, this records a value that is present but empty. substituteVariables then skips
  // it, so its placeholder stays in the manifest text.
  auto given = [&](const char* key, const std::optional<std::string>& v) {
    if (v) t[key] = *v;
  };
  auto number = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) t[key] = std::to_string(*v);
  };
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) t[key] = *v ? "true" : "false";
  };

  given("API_URL", apiURL);
  given("AUTH_TOKEN_URL", apiAuth.tokenURL);
  given("AUTH_CLIENT_ID", apiAuth.clientID);
  given("AUTH_CLIENT_SECRET", apiAuth.clientSecret);
  given("AUTH_SCOPE", apiAuth.scope);
  text("AUTH_PARAMS", apiAuth.params);
  text("AUTH_PROJECT_ID", apiAuth.projectID);
  given("POOL_ID", poolID);
  given("POOL_NAME", poolName);
  text("DOCKER_CONFIG_JSON", registry.dockerConfigJSON);
  text("REGCREDS_SECRET_NAME", registry.secretName);
  text("MCP_ENVIRONMENT", mcp.environment);
  text("MCP_GOOGLE_CLOUD_PROJECT", mcp.googleCloudProject);
  text("MCP_GOOGLE_CLOUD_PROJECT_ID", mcp.googleCloudProjectID);
  text("MCP_DESCOPE_OUTBOUND_APP_ID", mcp.descopeOutboundAppID);
  text("MCP_DESCOPE_PROJECT_ID", mcp.descopeProjectID);
  text("MCP_DESCOPE_INBOUND_FLOW_ID", mcp.descopeInboundFlowID);
  text("MCP_DESCOPE_MANAGEMENT_KEY", mcp.descopeManagementKey);
  text("SERVICE_ACCOUNT_NAME", serviceAccount);
  text("CONTROLLER_IMAGE_REPOSITORY", controllerImage.repository);
  text("CONTROLLER_IMAGE_TAG", controllerImage.tag);
  text("CONTROLLER_IMAGE", controllerImage.reference());
  switch (redis.mode) {
    case RedisMode::Manual:
      t["REDIS_MODE"] = "manual";
      break;
    case RedisMode::Auto:
      t["REDIS_MODE"] = "auto";
      break;
    case RedisMode::Unset:
      break;
  }
  text("REDIS_HOST", redis.host);
  number("REDIS_PORT", redis.port);
  text("REDIS_USERNAME", redis.username);
  text("REDIS_PASSWORD", redis.password);
  number("REDIS_DATABASE", redis.database);
  flag("REDIS_TLS", redis.tls);
  // Adding the controller's variables lets a manifest use them as placeholders too. The returned
  // list lives until the loop ends, so its strings can be moved out.
  for (auto& [key, value] : controllerEnv()) t[key] = std::move(value);
  return t;
}

// The order built here is the order in which addControllerEnvVars appends new variables. Empty
// strings and unset numbers are left out, so the container keeps whatever the manifest sets under
// those names.
std::vector<std::pair<std::string, std::string>> TenantValues::controllerEnv() const {
  std::vector<std::pair<std::string, std::string>> env;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) env.emplace_back(key, v);
  };
  auto number = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) env.emplace_back(key, std::to_string(*v));
  };
  text("INGRESS_MODE", ingress.mode);
  if (ingress.enabled) env.emplace_back("INGRESS_ENABLED", *ingress.enabled ? "true" : "false");
  text("INGRESS_CLASS_NAME", ingress.className);
  text("INGRESS_HOST", ingress.host);
  text("INGRESS_ANNOTATIONS", ingress.annotations);
  // This one is either "true" or missing, whereas INGRESS_ENABLED above also carries an explicit
  // "false".
  if (ingress.tlsEnabled) env.emplace_back("INGRESS_TLS_ENABLED", "true");
  text("INGRESS_TLS_SECRET_NAME", ingress.tlsSecretName);
  const IstioValues& istio = ingress.istio;
  text("ISTIO_GATEWAY_NAME", istio.gatewayName);
  text("ISTIO_GATEWAY_NAMESPACE", istio.gatewayNamespace);
  text("ISTIO_GATEWAY_SELECTOR", istio.gatewaySelector);
  text("ISTIO_VIRTUAL_SERVICE_NAME", istio.virtualServiceName);
  text("ISTIO_TLS_CREDENTIAL_NAME", istio.tlsCredentialName);
  number("ISTIO_HTTP_PORT", istio.httpPort);
  number("ISTIO_HTTPS_PORT", istio.httpsPort);
  // These inform the controller; the placement of the workload's own pods comes from Config's
  // scheduling, through applyScheduling.
  text("SCHEDULING_NODE_SELECTOR", schedulingEnv.nodeSelector);
  text("SCHEDULING_TOLERATIONS", schedulingEnv.tolerations);
  text("SCHEDULING_AFFINITY", schedulingEnv.affinity);
  text("SCHEDULING_TOPOLOGY_SPREAD_CONSTRAINTS", schedulingEnv.topologySpreadConstraints);
  return env;
}

}  // namespace quillfen::manifests
