#include "manifests/tenant_values.h"

namespace quillfen::manifests {

std::string ControllerImageValues::reference() const {
  if (repository.empty()) return "";
  return repository + ":" + (tag.empty() ? std::string("latest") : tag);
}

std::map<std::string, std::string> TenantValues::customValues() const {
  std::map<std::string, std::string> t;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) t[key] = v;
  };
  auto given = [&](const char* key, const std::optional<std::string>& v) {
    if (v) t[key] = *v;
  };
  auto number = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) t[key] = std::to_string(*v);
  };
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) t[key] = *v ? "true" : "false";
  };

  given("API_URL", apiUrl);
  given("AUTH_TOKEN_URL", apiAuth.tokenUrl);
  given("AUTH_CLIENT_ID", apiAuth.clientId);
  given("AUTH_CLIENT_SECRET", apiAuth.clientSecret);
  given("AUTH_SCOPE", apiAuth.scope);
  text("AUTH_PARAMS", apiAuth.params);
  text("AUTH_PROJECT_ID", apiAuth.projectId);
  given("POOL_ID", poolId);
  given("POOL_NAME", poolName);
  text("DOCKER_CONFIG_JSON", registry.dockerConfigJSON);
  text("REGCREDS_SECRET_NAME", registry.secretName);
  text("MCP_ENVIRONMENT", mcp.environment);
  text("MCP_GOOGLE_CLOUD_PROJECT", mcp.googleCloudProject);
  text("MCP_GOOGLE_CLOUD_PROJECT_ID", mcp.googleCloudProjectId);
  text("MCP_DESCOPE_OUTBOUND_APP_ID", mcp.descopeOutboundAppId);
  text("MCP_DESCOPE_PROJECT_ID", mcp.descopeProjectId);
  text("MCP_DESCOPE_INBOUND_FLOW_ID", mcp.descopeInboundFlowId);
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
  for (auto& [key, value] : controllerEnv()) t[key] = std::move(value);
  return t;
}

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
  text("SCHEDULING_NODE_SELECTOR", schedulingEnv.nodeSelector);
  text("SCHEDULING_TOLERATIONS", schedulingEnv.tolerations);
  text("SCHEDULING_AFFINITY", schedulingEnv.affinity);
  text("SCHEDULING_TOPOLOGY_SPREAD_CONSTRAINTS", schedulingEnv.topologySpreadConstraints);
  return env;
}

}  // namespace quillfen::manifests
