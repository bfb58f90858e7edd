#include "deploy/credentials.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/base64.h"
#include "base/reporter.h"
#include "base/text.h"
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
// A JSON number rounded to the nearest whole one (ties to even); nothing for another type, or for
// a number no 64-bit integer holds.
std::optional<int64_t> wholeNumber(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return v->get<int64_t>();
  }
  double d = std::nearbyint(v->get<double>());
  if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(d);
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
  manifests::TenantValues& t = config.tenant;

  if (const Json* apiAuth = object(*data, "apiAuth")) {
    manifests::ApiAuthValues& a = t.apiAuth;
    if (auto v = str(*apiAuth, "tokenUrl")) a.tokenUrl = *v;
    if (auto v = str(*apiAuth, "clientId")) a.clientId = *v;
    if (auto v = str(*apiAuth, "clientSecret")) a.clientSecret = *v;
    if (const Json* scopes = member(*apiAuth, "scopes")) {
      if (scopes->is_string()) {
        a.scope = scopes->get<std::string>();
      } else if (scopes->is_array()) {
        std::vector<std::string> parts;
        for (const auto& s : *scopes) {
          if (s.is_string()) parts.push_back(s.get<std::string>());
        }
        a.scope = base::join(parts, " ");
      }
    }
    if (const Json* params = object(*apiAuth, "params"); params && !params->empty()) {
      a.params = jsonText(*params);
    }
    reporter.line("✓ Applied API OAuth credentials");
  }

  const Json* regCreds = member(*data, "regCreds");
  if (regCreds && regCreds->is_array() && !regCreds->empty() && (*regCreds)[0].is_object()) {
    const Json& first = (*regCreds)[0];
    auto docker = createDockerConfigJSONFromRegCred(first);
    if (!docker) return base::fail(docker.error(), "failed to create docker config");
    t.registry.dockerConfigJSON = base::base64Encode(*docker);
    if (auto server = str(first, "server")) config.imageRegistry = *server;
    t.registry.secretName =
        nonEmpty(first, "secretName").value_or(std::string(manifests::kBundledPullSecret));
    reporter.line(
        fmt::format("✓ Using registry credentials secret name: {}", t.registry.secretName));
    reporter.line("✓ Applied Docker registry credentials");
  } else {
    t.registry.secretName = manifests::kBundledPullSecret;
  }

  if (auto v = str(*data, "poolId")) t.poolId = *v;
  if (auto v = str(*data, "poolName")) t.poolName = *v;
  if (auto v = str(*data, "apiUrl")) t.apiUrl = *v;

  if (const Json* auth = object(*data, "auth")) {
    if (auto v = nonEmpty(*auth, "projectId")) {
      t.apiAuth.projectId = *v;
      reporter.line("✓ Applied auth project ID");
    }
  }

  if (const Json* mcp = object(*data, "mcpDeploymentSecrets")) {
    manifests::McpValues& m = t.mcp;
    const std::pair<const char*, std::string*> members[] = {
        {"environment", &m.environment},
        {"googleCloudProject", &m.googleCloudProject},
        {"googleCloudProjectId", &m.googleCloudProjectId},
        {"descopeOutboundAppId", &m.descopeOutboundAppId},
        {"descopeProjectId", &m.descopeProjectId},
        {"descopeInboundFlowId", &m.descopeInboundFlowId},
        {"descopeManagementKey", &m.descopeManagementKey},
    };
    for (const auto& [name, field] : members) {
      if (auto v = nonEmpty(*mcp, name)) *field = *v;
    }
  }

  if (auto sa = nonEmpty(*data, "serviceAccount")) {
    t.serviceAccount = *sa;
    reporter.line(fmt::format("✓ Using existing ServiceAccount: {}", *sa));
  }

  if (const Json* image = object(*data, "controllerImage")) {
    manifests::ControllerImageValues& ci = t.controllerImage;
    if (auto repo = nonEmpty(*image, "repository")) ci.repository = *repo;
    if (auto tag = nonEmpty(*image, "tag")) ci.tag = *tag;
    if (!ci.repository.empty()) {
      reporter.line(fmt::format("✓ Applied controller image: {}", ci.reference()));
    }
  }

  if (const Json* redis = object(*data, "redis")) {
    manifests::RedisValues& r = t.redis;
    auto mode = str(*redis, "mode");
    if (mode == "manual") {
      r.mode = manifests::RedisMode::Manual;
      if (auto v = nonEmpty(*redis, "host")) r.host = *v;
      r.port = wholeNumber(member(*redis, "port"));
      if (auto v = nonEmpty(*redis, "username")) r.username = *v;
      if (auto v = nonEmpty(*redis, "password")) r.password = *v;
      r.database = wholeNumber(member(*redis, "database"));
      if (const Json* tls = member(*redis, "tls"); tls && tls->is_boolean()) {
        r.tls = tls->get<bool>();
      }
      reporter.line("✓ Applied Redis configuration (Manual mode)");
    } else if (mode == "auto") {
      r.mode = manifests::RedisMode::Auto;
      reporter.line(
          "✓ Redis configured for auto-install (setup will be implemented in the future)");
    }
  }

  if (const Json* sched = object(*data, "scheduling")) {
    manifests::SchedulingConfig s;
    manifests::SchedulingEnv& env = t.schedulingEnv;
    bool present = false;
    if (const Json* ns = object(*sched, "nodeSelector"); ns && !ns->empty()) {
      Json strings = Json::object();
      for (auto it = ns->begin(); it != ns->end(); ++it) {
        if (it->is_string()) {
          s.nodeSelector[it.key()] = it->get<std::string>();
          strings[it.key()] = it->get<std::string>();
        }
      }
      env.nodeSelector = jsonText(strings);
      present = true;
    }
    auto objectsOf = [](const Json& list) {
      Json out = Json::array();
      for (const auto& e : list) {
        if (e.is_object()) out.push_back(e);
      }
      return out;
    };
    if (const Json* tl = member(*sched, "tolerations"); tl && tl->is_array() && !tl->empty()) {
      s.tolerations = objectsOf(*tl);
      env.tolerations = jsonText(s.tolerations);
      present = true;
    }
    if (const Json* a = object(*sched, "affinity"); a && !a->empty()) {
      s.affinity = *a;
      env.affinity = jsonText(*a);
      present = true;
    }
    if (const Json* tsc = member(*sched, "topologySpreadConstraints");
        tsc && tsc->is_array() && !tsc->empty()) {
      s.topologySpreadConstraints = objectsOf(*tsc);
      env.topologySpreadConstraints = jsonText(s.topologySpreadConstraints);
      present = true;
    }
    if (present) {
      config.scheduling = std::move(s);
      reporter.line("✓ Applied scheduling constraints");
    }
  }

  if (const Json* ingress = object(*data, "ingress")) {
    manifests::IngressValues& in = t.ingress;
    if (auto v = nonEmpty(*ingress, "mode")) {
      in.mode = *v;
      reporter.line(fmt::format("✓ Applied ingress mode: {}", *v));
    }
    if (const Json* e = member(*ingress, "enabled"); e && e->is_boolean()) {
      in.enabled = e->get<bool>();
    }
    if (auto v = nonEmpty(*ingress, "className")) in.className = *v;
    if (auto v = nonEmpty(*ingress, "host")) {
      in.host = *v;
      config.ingressHost = *v;
    }
    if (const Json* a = object(*ingress, "annotations"); a && !a->empty()) {
      in.annotations = jsonText(*a);
    }
    if (const Json* tls = member(*ingress, "tls"); tls && tls->is_boolean() && tls->get<bool>()) {
      in.tlsEnabled = true;
    }
    if (auto v = nonEmpty(*ingress, "tlsSecretName")) {
      in.tlsSecretName = *v;
      config.tlsSecret = *v;
    }
    if (const Json* istio = object(*ingress, "istioConfig")) {
      manifests::IstioValues& is = in.istio;
      if (auto v = nonEmpty(*istio, "gatewayName")) is.gatewayName = *v;
      if (auto v = nonEmpty(*istio, "gatewayNamespace")) is.gatewayNamespace = *v;
      if (const Json* sel = object(*istio, "gatewaySelector"); sel && !sel->empty()) {
        is.gatewaySelector = jsonText(*sel);
      }
      if (auto v = nonEmpty(*istio, "virtualServiceName")) is.virtualServiceName = *v;
      if (auto v = nonEmpty(*istio, "tlsCredentialName")) is.tlsCredentialName = *v;
      for (auto [name, port] :
           {std::pair{"httpPort", &is.httpPort}, {"httpsPort", &is.httpsPort}}) {
        if (const Json* p = member(*istio, name); p && p->is_number() && p->get<double>() > 0) {
          *port = wholeNumber(p);
        }
      }
      reporter.line("✓ Applied Istio configuration");
    }
  }
  return {};
}

void displayProcessedSecret(base::Reporter& reporter, const std::string& fileName,
                            const manifests::ManifestObjects& objects) {
  if (objects.empty() || !objects.front().is_object()) {
    reporter.line(fmt::format("  Error parsing {}: not a mapping", fileName));
    return;
  }
  const Json& doc = objects.front();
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
  if (fileName.find(manifests::kBundledPullSecret) == std::string::npos) {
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
