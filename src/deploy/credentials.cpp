#include "deploy/credentials.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/base64.h"
#include "base/reporter.h"
#include "base/text.h"
#include "base/yaml.h"
#include "build_info.h"

namespace quillfen::deploy {

using base::Json;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
std::optional<std::string> str(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}
std::optional<std::string> nonEmpty(const Json& obj, const char* key) {
  auto s = str(obj, key);
  if (!s || s->empty()) return std::nullopt;
  return s;
}
const Json* object(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m && m->is_object() ? m : nullptr;
}
// Compact JSON with sorted keys and <, >, & escaped.
std::string jsonText(const Json& v) {
  return base::escapeHTML(nlohmann::json::parse(v.dump()).dump());
}
std::string wholeNumber(const Json& v) {
  return fmt::format("{:.0f}", v.get<double>());
}

}  // namespace

base::Result<std::string> createDockerConfigJSONFromRegCred(const Json& regCred) {
  std::string server = str(regCred, "server").value_or(build::kRegistry);
  std::string user = str(regCred, "username").value_or("");
  std::string pass = str(regCred, "password").value_or("");
  nlohmann::json entry = {
      {"auth", base::base64Encode(user + ":" + pass)}, {"password", pass}, {"username", user}};
  nlohmann::json doc = {{"auths", {{server, entry}}}};
  try {
    return base::escapeHTML(doc.dump());
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

base::Result<void> applyAPICredentials(base::Reporter& reporter, manifests::Config& config,
                                       const Json& document) {
  const Json* data = object(document, "data");
  if (!data) return base::fail("invalid CLI config format: missing 'data' field");
  auto& cv = config.customValues;

  if (const Json* apiAuth = object(*data, "apiAuth")) {
    if (auto v = str(*apiAuth, "tokenUrl")) cv["AUTH_TOKEN_URL"] = *v;
    if (auto v = str(*apiAuth, "clientId")) cv["AUTH_CLIENT_ID"] = *v;
    if (auto v = str(*apiAuth, "clientSecret")) cv["AUTH_CLIENT_SECRET"] = *v;
    if (const Json* scopes = member(*apiAuth, "scopes")) {
      if (scopes->is_string()) {
        cv["AUTH_SCOPE"] = scopes->get<std::string>();
      } else if (scopes->is_array()) {
        std::vector<std::string> parts;
        for (const auto& s : *scopes) {
          if (s.is_string()) parts.push_back(s.get<std::string>());
        }
        cv["AUTH_SCOPE"] = base::join(parts, " ");
      }
    }
    if (const Json* params = object(*apiAuth, "params"); params && !params->empty()) {
      cv["AUTH_PARAMS"] = jsonText(*params);
    }
    reporter.line("✓ Applied API OAuth credentials");
  }

  const Json* regCreds = member(*data, "regCreds");
  if (regCreds && regCreds->is_array() && !regCreds->empty() && (*regCreds)[0].is_object()) {
    const Json& first = (*regCreds)[0];
    auto docker = createDockerConfigJSONFromRegCred(first);
    if (!docker) return base::fail(docker.error(), "failed to create docker config");
    cv["DOCKER_CONFIG_JSON"] = base::base64Encode(*docker);
    if (auto server = str(first, "server")) config.imageRegistry = *server;
    std::string secretName = nonEmpty(first, "secretName").value_or("regcred");
    cv["REGCREDS_SECRET_NAME"] = secretName;
    reporter.line(fmt::format("✓ Using registry credentials secret name: {}", secretName));
    reporter.line("✓ Applied Docker registry credentials");
  } else {
    cv["REGCREDS_SECRET_NAME"] = "regcred";
  }

  if (auto v = str(*data, "poolId")) cv["POOL_ID"] = *v;
  if (auto v = str(*data, "poolName")) cv["POOL_NAME"] = *v;
  if (auto v = str(*data, "apiUrl")) cv["API_URL"] = *v;

  if (const Json* auth = object(*data, "auth")) {
    if (auto v = nonEmpty(*auth, "projectId")) {
      cv["AUTH_PROJECT_ID"] = *v;
      reporter.line("✓ Applied auth project ID");
    }
  }

  if (const Json* mcp = object(*data, "mcpDeploymentSecrets")) {
    static const std::pair<const char*, const char*> kEys[] = {
        {"environment", "MCP_ENVIRONMENT"},
        {"googleCloudProject", "MCP_GOOGLE_CLOUD_PROJECT"},
        {"googleCloudProjectId", "MCP_GOOGLE_CLOUD_PROJECT_ID"},
        {"descopeOutboundAppId", "MCP_DESCOPE_OUTBOUND_APP_ID"},
        {"descopeProjectId", "MCP_DESCOPE_PROJECT_ID"},
        {"descopeInboundFlowId", "MCP_DESCOPE_INBOUND_FLOW_ID"},
        {"descopeManagementKey", "MCP_DESCOPE_MANAGEMENT_KEY"},
    };
    for (const auto& [m, key] : kEys) {
      if (auto v = nonEmpty(*mcp, m)) cv[key] = *v;
    }
  }

  if (auto sa = nonEmpty(*data, "serviceAccount")) {
    cv["SERVICE_ACCOUNT_NAME"] = *sa;
    reporter.line(fmt::format("✓ Using existing ServiceAccount: {}", *sa));
  }

  if (const Json* image = object(*data, "controllerImage")) {
    auto repo = nonEmpty(*image, "repository");
    auto tag = nonEmpty(*image, "tag");
    if (repo) cv["CONTROLLER_IMAGE_REPOSITORY"] = *repo;
    if (tag) cv["CONTROLLER_IMAGE_TAG"] = *tag;
    if (repo) {
      std::string ref = *repo + ":" + tag.value_or("latest");
      cv["CONTROLLER_IMAGE"] = ref;
      reporter.line(fmt::format("✓ Applied controller image: {}", ref));
    }
  }

  if (const Json* redis = object(*data, "redis")) {
    auto mode = str(*redis, "mode");
    if (mode == "manual") {
      cv["REDIS_MODE"] = "manual";
      if (auto v = nonEmpty(*redis, "host")) cv["REDIS_HOST"] = *v;
      if (const Json* p = member(*redis, "port"); p && p->is_number())
        cv["REDIS_PORT"] = wholeNumber(*p);
      if (auto v = nonEmpty(*redis, "username")) cv["REDIS_USERNAME"] = *v;
      if (auto v = nonEmpty(*redis, "password")) cv["REDIS_PASSWORD"] = *v;
      if (const Json* d = member(*redis, "database"); d && d->is_number()) {
        cv["REDIS_DATABASE"] = wholeNumber(*d);
      }
      if (const Json* t = member(*redis, "tls"); t && t->is_boolean()) {
        cv["REDIS_TLS"] = t->get<bool>() ? "true" : "false";
      }
      reporter.line("✓ Applied Redis configuration (Manual mode)");
    } else if (mode == "auto") {
      cv["REDIS_MODE"] = "auto";
      reporter.line(
          "✓ Redis configured for auto-install (setup will be implemented in the future)");
    }
  }

  if (const Json* sched = object(*data, "scheduling")) {
    manifests::SchedulingConfig s;
    bool present = false;
    if (const Json* ns = object(*sched, "nodeSelector"); ns && !ns->empty()) {
      Json strings = Json::object();
      for (auto it = ns->begin(); it != ns->end(); ++it) {
        if (it->is_string()) {
          s.nodeSelector[it.key()] = it->get<std::string>();
          strings[it.key()] = it->get<std::string>();
        }
      }
      cv["SCHEDULING_NODE_SELECTOR"] = jsonText(strings);
      present = true;
    }
    auto objectsOf = [](const Json& list) {
      Json out = Json::array();
      for (const auto& e : list) {
        if (e.is_object()) out.push_back(e);
      }
      return out;
    };
    if (const Json* t = member(*sched, "tolerations"); t && t->is_array() && !t->empty()) {
      s.tolerations = objectsOf(*t);
      cv["SCHEDULING_TOLERATIONS"] = jsonText(s.tolerations);
      present = true;
    }
    if (const Json* a = object(*sched, "affinity"); a && !a->empty()) {
      s.affinity = *a;
      cv["SCHEDULING_AFFINITY"] = jsonText(*a);
      present = true;
    }
    if (const Json* t = member(*sched, "topologySpreadConstraints");
        t && t->is_array() && !t->empty()) {
      s.topologySpreadConstraints = objectsOf(*t);
      cv["SCHEDULING_TOPOLOGY_SPREAD_CONSTRAINTS"] = jsonText(s.topologySpreadConstraints);
      present = true;
    }
    if (present) {
      config.scheduling = std::move(s);
      reporter.line("✓ Applied scheduling constraints");
    }
  }

  if (const Json* ingress = object(*data, "ingress")) {
    if (auto v = nonEmpty(*ingress, "mode")) {
      cv["INGRESS_MODE"] = *v;
      reporter.line(fmt::format("✓ Applied ingress mode: {}", *v));
    }
    if (const Json* e = member(*ingress, "enabled"); e && e->is_boolean()) {
      cv["INGRESS_ENABLED"] = e->get<bool>() ? "true" : "false";
    }
    if (auto v = nonEmpty(*ingress, "className")) cv["INGRESS_CLASS_NAME"] = *v;
    if (auto v = nonEmpty(*ingress, "host")) {
      cv["INGRESS_HOST"] = *v;
      config.ingressHost = *v;
    }
    if (const Json* a = object(*ingress, "annotations"); a && !a->empty()) {
      cv["INGRESS_ANNOTATIONS"] = jsonText(*a);
    }
    if (const Json* t = member(*ingress, "tls"); t && t->is_boolean() && t->get<bool>()) {
      cv["INGRESS_TLS_ENABLED"] = "true";
    }
    if (auto v = nonEmpty(*ingress, "tlsSecretName")) {
      cv["INGRESS_TLS_SECRET_NAME"] = *v;
      config.tlsSecret = *v;
    }
    if (const Json* istio = object(*ingress, "istioConfig")) {
      if (auto v = nonEmpty(*istio, "gatewayName")) cv["ISTIO_GATEWAY_NAME"] = *v;
      if (auto v = nonEmpty(*istio, "gatewayNamespace")) cv["ISTIO_GATEWAY_NAMESPACE"] = *v;
      if (const Json* sel = object(*istio, "gatewaySelector"); sel && !sel->empty()) {
        cv["ISTIO_GATEWAY_SELECTOR"] = jsonText(*sel);
      }
      if (auto v = nonEmpty(*istio, "virtualServiceName")) cv["ISTIO_VIRTUAL_SERVICE_NAME"] = *v;
      if (auto v = nonEmpty(*istio, "tlsCredentialName")) cv["ISTIO_TLS_CREDENTIAL_NAME"] = *v;
      for (auto [m, key] :
           {std::pair{"httpPort", "ISTIO_HTTP_PORT"}, {"httpsPort", "ISTIO_HTTPS_PORT"}}) {
        if (const Json* p = member(*istio, m); p && p->is_number() && p->get<double>() > 0) {
          cv[key] = wholeNumber(*p);
        }
      }
      reporter.line("✓ Applied Istio configuration");
    }
  }
  return {};
}

void displayProcessedSecret(base::Reporter& reporter, const std::string& fileName,
                            const std::string& manifest) {
  auto parsed = base::parseYAML(manifest);
  if (!parsed || !parsed->is_object()) {
    std::string why = parsed ? "not a mapping" : parsed.error().text();
    reporter.line(fmt::format("  Error parsing {}: {}", fileName, why));
    return;
  }
  const Json& doc = *parsed;
  if (fileName.find("api-auth-secret") != std::string::npos) {
    reporter.line("API Authentication Secret:");
    const Json* sd = object(doc, "stringData");
    if (!sd) return;
    auto show = [&](const char* key) {
      if (auto v = str(*sd, key)) reporter.line(fmt::format("  {}: {}", key, *v));
    };
    show("tokenUrl");
    show("clientId");
    if (auto v = str(*sd, "clientSecret")) {
      reporter.line(v->empty() ? "  clientSecret: <not set>"
                               : "  clientSecret: ****** (set from API)");
    }
    show("scope");
    show("tenantId");
    show("poolId");
    show("apiUrl");
    return;
  }
  if (fileName.find("regcred") == std::string::npos) {
    std::string type = str(doc, "type").value_or("");
    reporter.line(fmt::format("  Type: {}", type));
    for (const char* section : {"data", "stringData"}) {
      if (const Json* m = object(doc, section)) {
        for (auto it = m->begin(); it != m->end(); ++it) {
          reporter.line(fmt::format("  {}: ****** (configured)", it.key()));
        }
      }
    }
    return;
  }
  reporter.line("Docker Registry Credentials:");
  const Json* data = object(doc, "data");
  if (!data) return;
  auto encoded = str(*data, ".dockerconfigjson");
  if (!encoded) return;
  auto decoded = base::base64Decode(*encoded);
  if (!decoded || decoded->empty()) {
    reporter.line("  .dockerconfigjson: <not set>");
    return;
  }
  auto cfg = base::parseJSON(*decoded);
  if (!cfg) {
    reporter.line(
        fmt::format("  .dockerconfigjson: ****** (set from API, {} bytes)", encoded->size()));
    return;
  }
  if (const Json* auths = object(*cfg, "auths")) {
    for (auto it = auths->begin(); it != auths->end(); ++it) {
      reporter.line(fmt::format("  Registry: {}", it.key()));
      reporter.line("  Credentials: ****** (set from API)");
    }
  }
}

}  // namespace quillfen::deploy
