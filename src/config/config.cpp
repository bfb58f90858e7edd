/*
 * Finds, reads, completes and writes the user's configuration. Loading starts from the JSON file
 * if there is one, lays the environment variables over it, checks what has no default, and then
 * fills the remaining gaps from the build's values, so the order of those steps decides which
 * source wins. Saving encodes a Config and replaces the file. The OAuth helpers at the end read
 * their own variables at each call and are not part of the stored configuration.
 */
#include "config/config.h"

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "build_info.h"

namespace quillfen::config {

std::string defaultAuthURL() {
  return build::kAuthURL;
}
std::string defaultAPIURL() {
  return build::kAPIURL;
}
std::string defaultClientID() {
  return build::kClientID;
}

// An empty XDG_CONFIG_HOME counts as unset. When no home directory can be determined either, the
// path is relative and depends on the working directory.
std::string configDir(const base::Environment& env) {
  std::string xdg = env.get("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg + "/orvaline-quillfen";
  auto home = base::homeDir(env);
  if (!home) return ".config/orvaline-quillfen";
  return *home + "/.config/orvaline-quillfen";
}

// The manager gets the same environment that chose the directory, so the later overrides come from
// the same source as the path.
ConfigManager ConfigManager::fromEnvironment(const base::Environment& env) {
  std::string dir = configDir(env);
  return ConfigManager(dir, dir + "/config.json", env);
}

// The first five keys are written even when empty; loadConfig treats an empty value like a missing
// one, so such a file still loads with overrides and defaults applied.
std::string encodeConfig(const Config& c) {
  base::Json j = base::Json::object();
  j["tenant"] = c.tenant;
  j["namespace"] = c.ns;
  j["auth_url"] = c.authURL;
  j["client_id"] = c.clientID;
  j["api_url"] = c.apiURL;
  if (!c.clientSecret.empty()) j["client_secret"] = c.clientSecret;
  if (!c.poolID.empty()) j["pool_id"] = c.poolID;
  return base::toJsonIndent(j);
}

// Keys that are not in the table below are ignored, and a missing key leaves its field empty. A
// value of the wrong type fails the whole decode, so no half-filled Config comes back.
base::Result<Config> decodeConfig(std::string_view text) {
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) {
    return base::fail("json: cannot unmarshal " + std::string(j->type_name()) +
                      " into Go value of type config.Config");
  }
  Config c;
  auto field = [&](const char* key, std::string& out) -> base::Result<void> {
    auto it = j->find(key);
    // An explicit null is the same as leaving the key out.
    if (it == j->end() || it->is_null()) return {};
    if (!it->is_string()) {
      return base::fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " +
                        key + " of type string");
    }
    out = it->get<std::string>();
    return {};
  };
  // Only the first entry spells out std::pair: the list's element type is deduced from it, and the
  // braced entries after it convert to that type.
  for (auto [k, v] : {std::pair{"tenant", &c.tenant},
                      {"namespace", &c.ns},
                      {"auth_url", &c.authURL},
                      {"client_id", &c.clientID},
                      {"api_url", &c.apiURL},
                      {"client_secret", &c.clientSecret},
                      {"pool_id", &c.poolID}}) {
    if (auto r = field(k, *v); !r) return base::fail(r.error());
  }
  return c;
}

base::Result<Config> ConfigManager::loadConfig() const {
  Config c;
  auto data = base::readRegularFile(file_);
  if (!data) {
    // A missing file is normal, since the variables alone can configure a run; any other read
    // failure stops the load.
    if (!base::isNotExist(data.error()))
      return base::fail(data.error(), "failed to read config file");
  } else {
    auto decoded = decodeConfig(*data);
    if (!decoded) return base::fail(decoded.error(), "failed to parse config file");
    c = *decoded;
  }

  struct Override {
    const char* var;
    std::string* field;
  };
  const Override overrides[] = {
      {"QUILLFEN_TENANT", &c.tenant},    {"QUILLFEN_NAMESPACE", &c.ns},
      {"QUILLFEN_AUTH_URL", &c.authURL}, {"QUILLFEN_CLIENT_ID", &c.clientID},
      {"QUILLFEN_API_URL", &c.apiURL},   {"QUILLFEN_CLIENT_SECRET", &c.clientSecret},
      {"QUILLFEN_POOL_ID", &c.poolID},
  };
  for (const auto& o : overrides) {
    std::string v = env_.get(o.var);
    // An empty variable does not clear a stored value: with "team-a" in the file and
    // QUILLFEN_NAMESPACE set to "", the namespace stays "team-a".
    if (!v.empty()) *o.field = v;
  }

  // The tenant has no built-in value, so it must have come from the file or the environment by
  // now.
  if (c.tenant.empty()) {
    return base::fail(
        "tenant not configured - set QUILLFEN_TENANT env var or run 'quillfen init --tenant "
        "<tenant>'");
  }
  if (c.authURL.empty()) c.authURL = defaultAuthURL();
  // CI mode does not fall back to the built-in client ID and also demands a secret. Both may come
  // from the file as well as from the variables.
  if (isCiMode(env_)) {
    if (c.clientID.empty()) {
      return base::fail("client ID required for CI mode - set QUILLFEN_CLIENT_ID env var");
    }
    if (c.clientSecret.empty()) {
      return base::fail("client secret required for CI mode - set QUILLFEN_CLIENT_SECRET env var");
    }
  } else if (c.clientID.empty()) {
    c.clientID = defaultClientID();
  }
  if (c.ns.empty()) c.ns = kDefaultNamespace;
  if (c.apiURL.empty()) c.apiURL = defaultAPIURL();
  return c;
}

// Writes exactly the Config it is given. One obtained from loadConfig already contains overrides
// and defaults, so saving it makes those permanent in the file.
base::Result<void> ConfigManager::saveConfig(const Config& c) const {
  // The directory is made first because a first save has nowhere to put the file. Both modes admit
  // only the owner, as the text may hold the client secret.
  if (auto r = base::makeDirs(dir_, 0700); !r) {
    return base::fail(r.error(), "failed to create config directory");
  }
  std::string text = encodeConfig(c);
  // A config.json that is a link (dotfile managers) is updated where it points, so the link
  // and whatever else shares the file keep working.
  auto target = base::resolveLinks(file_);
  if (!target) return base::fail(target.error(), "failed to write config file");
  if (auto r = base::writeFileAtomic(*target, text, 0600); !r) {
    return base::fail(r.error(), "failed to write config file");
  }
  return {};
}

// An unset or unparsable value means CI mode is off.
bool isCiMode(const base::Environment& env) {
  return base::parseBool(env.get("QUILLFEN_CI_MODE")).value_or(false);
}

std::string getOAuthScope(const base::Environment& env) {
  std::string v = env.get("QUILLFEN_OAUTH_SCOPE");
  return v.empty() ? "ukitg=grsmfp+disrcxp+xjfbu" : v;
}

// The override is a complete URL and gets nothing appended. Otherwise the path is joined on as it
// stands, so authURL is expected without a trailing slash.
std::string getOAuthDeviceURL(const base::Environment& env, const std::string& authURL) {
  std::string v = env.get("QUILLFEN_OAUTH_DEVICE_URL");
  return v.empty() ? (authURL.empty() ? defaultAuthURL() : authURL) + "/oauth2/v1/device" : v;
}

std::string getOAuthTokenURL(const base::Environment& env, const std::string& authURL) {
  std::string v = env.get("QUILLFEN_OAUTH_TOKEN_URL");
  return v.empty() ? (authURL.empty() ? defaultAuthURL() : authURL) + "/oauth2/v1/token" : v;
}

}  // namespace quillfen::config
