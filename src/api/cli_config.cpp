/*
 * Converts the CLI configuration between JSON and typed structs, in both directions. For decoding,
 * a small reader wraps one JSON object together with its dotted path, and one function per struct
 * pulls the members out through it; the first member of a wrong type ends the whole decoding with
 * an error naming that path. Results are built in local values and moved to the caller only on
 * success, so a failed decoding leaves the caller's struct as it was. Encoding goes straight from
 * the structs to JSON and decides member by member whether an empty value is written, left out or
 * written as null.
 */
#include "api/cli_config.h"

namespace quillfen::api {

namespace {

// Builds the shared refusal text from the JSON kind, the path and the expected type, as in "into
// field data.redis.port of type int". The offending value itself is kept out, since members such
// as passwords pass through here.
base::Result<void> mismatch(const base::Json& j, const std::string& path, const char* type) {
  return base::fail("json: cannot unmarshal " + base::jsonKind(j) + " into field " + path +
                    " of type " + type);
}

// Reads the members of one JSON object into fields; every reader leaves its field alone when
// the member is absent or null.
class Fields {
 public:
  Fields(const base::Json& j, std::string path) : j_(j), path_(std::move(path)) {}

  // Fails when the value is neither an object nor null.
  static base::Result<void> check(const base::Json& j, const std::string& path, const char* type) {
    if (j.is_object() || j.is_null()) return {};
    return mismatch(j, path, type);
  }

  // Folds three cases into nullptr: the key is absent, its value is null, or the wrapped value
  // isn't an object, as when a null record is read. The pointer leads into the wrapped JSON and is
  // valid only as long as that is.
  const base::Json* member(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // Extends the path for error texts: "data.redis" and "port" give "data.redis.port". With an
  // empty path, as at the top of the response, the key stands alone without a leading dot.
  std::string at(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  base::Result<void> text(const char* key, std::string& out) const {
    const auto* v = member(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(*v, at(key), "string");
    out = v->get<std::string>();
    return {};
  }
  base::Result<void> flag(const char* key, bool& out) const {
    const auto* v = member(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(*v, at(key), "bool");
    out = v->get<bool>();
    return {};
  }
  base::Result<void> integer(const char* key, int64_t& out) const {
    const auto* v = member(key);
    if (!v) return {};
    // A fraction or exponent does not fit an integer field.
    if (!v->is_number_integer()) return mismatch(*v, at(key), "int");
    // Numbers above INT64_MAX are held as unsigned, and reading them as int64_t would wrap to a
    // negative value. So 9223372036854775807 is accepted and 9223372036854775808 is refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return mismatch(*v, at(key), "int");
    }
    out = v->get<int64_t>();
    return {};
  }
  // Collects into a local list first, so a bad item leaves out untouched. A null item becomes an
  // empty string: ["a", null] gives "a" and "". An empty array still sets out, which keeps it
  // distinct from an absent member. The error for a bad item carries the list's path without an
  // index.
  base::Result<void> texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const auto* v = member(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(*v, at(key), "[]string");
    std::vector<std::string> items;
    for (const auto& item : *v) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (!item.is_string()) {
        return mismatch(item, at(key), "string");
      } else {
        items.push_back(item.get<std::string>());
      }
    }
    out = std::move(items);
    return {};
  }
  base::Result<void> textMap(const char* key, std::map<std::string, std::string>& out) const {
    const auto* v = member(key);
    if (!v) return {};
    if (!v->is_object()) return mismatch(*v, at(key), "map[string]string");
    // Filled apart from out, so a bad value halfway through leaves the field unchanged. On success
    // the new map replaces the old content rather than merging with it.
    std::map<std::string, std::string> m;
    for (const auto& [k, item] : v->items()) {
      if (item.is_null()) {
        // Indexing alone creates the key with an empty string, so a null value keeps its key.
        m[k];
      } else if (!item.is_string()) {
        return mismatch(item, at(key), "string");
      } else {
        m[k] = item.get<std::string>();
      }
    }
    out = std::move(m);
    return {};
  }
  base::Result<void> textMap(const char* key,
                             std::optional<std::map<std::string, std::string>>& out) const {
    // This test has to come before the plain overload, which also succeeds for an absent member.
    // Without it an absent map would come out as an empty one instead of nullopt.
    if (!member(key)) return {};
    std::map<std::string, std::string> m;
    if (auto r = textMap(key, m); !r) return r;
    out = std::move(m);
    return {};
  }
  // A nested record: null or absent leaves it empty; anything else but an object fails.
  template <class T, class Fn>
  base::Result<void> record(const char* key, T& out, const char* type, Fn decode) const {
    const auto* v = member(key);
    if (!v) return {};
    // The check comes before decode because the readers treat a value that isn't an object as
    // having no members; a string here would otherwise pass as an empty record.
    if (auto r = check(*v, at(key), type); !r) return r;
    return decode(Fields(*v, at(key)), out);
  }

 private:
  // Held by reference, so the JSON value must outlive this reader. The decoders build readers as
  // temporaries over a document that the caller keeps alive.
  const base::Json& j_;
  std::string path_;
};

// Returns from the enclosing function on the first failure, so it fits only functions returning
// base::Result<void>. The do/while wrapper makes each use a single statement that takes a
// semicolon.
#define TRY(expr)                \
  do {                           \
    if (auto r_ = (expr); !r_) { \
      return r_;                 \
    }                            \
  } while (0)

base::Result<void> decodeAPIAuth(const Fields& f, APIAuth& a) {
  TRY(f.text("tokenUrl", a.tokenURL));
  TRY(f.text("clientId", a.clientID));
  TRY(f.text("clientSecret", a.clientSecret));
  TRY(f.texts("scopes", a.scopes));
  TRY(f.textMap("params", a.params));
  return {};
}

base::Result<void> decodeRegCred(const Fields& f, RegCred& c) {
  TRY(f.text("server", c.server));
  TRY(f.text("username", c.username));
  TRY(f.text("password", c.password));
  TRY(f.text("secretName", c.secretName));
  return {};
}

base::Result<void> decodeImage(const Fields& f, ControllerImage& c) {
  TRY(f.text("repository", c.repository));
  TRY(f.text("tag", c.tag));
  return {};
}

base::Result<void> decodeAuth(const Fields& f, AuthConfig& c) {
  TRY(f.text("projectId", c.projectID));
  TRY(f.text("baseUrl", c.baseURL));
  return {};
}

base::Result<void> decodeIngress(const Fields& f, IngressConfig& c) {
  TRY(f.flag("enabled", c.enabled));
  TRY(f.text("className", c.className));
  TRY(f.flag("tls", c.tls));
  TRY(f.text("host", c.host));
  TRY(f.text("tlsSecretName", c.tlsSecretName));
  TRY(f.textMap("annotations", c.annotations));
  return {};
}

base::Result<void> decodeRedis(const Fields& f, RedisConfig& c) {
  TRY(f.text("mode", c.modeText));
  // Has to follow the read of modeText, which it is derived from. An absent mode leaves the text
  // empty and so yields Unset.
  c.mode = parseRedisMode(c.modeText);
  TRY(f.text("host", c.host));
  TRY(f.integer("port", c.port));
  TRY(f.text("username", c.username));
  TRY(f.text("password", c.password));
  TRY(f.integer("database", c.database));
  TRY(f.flag("tls", c.tls));
  return {};
}

base::Result<void> decodeData(const Fields& f, CLIConfigData& d) {
  TRY(f.text("poolId", d.poolID));
  TRY(f.text("poolName", d.poolName));
  TRY(f.text("namespace", d.ns));
  TRY(f.text("serviceAccount", d.serviceAccount));
  TRY(f.record("apiAuth", d.apiAuth, "APIAuth", decodeAPIAuth));
  // A list of records has no reader of its own, so it is walked by hand. An absent or null list
  // skips the block and stays nullopt, while [] sets an empty list.
  if (const auto* v = f.member("regCreds")) {
    if (!v->is_array()) return mismatch(*v, f.at("regCreds"), "[]RegCred");
    std::vector<RegCred> creds;
    for (const auto& item : *v) {
      // A null entry passes this check and adds a RegCred with empty fields; an entry of another
      // kind, such as a string, fails the whole document.
      TRY(Fields::check(item, f.at("regCreds"), "RegCred"));
      RegCred c;
      TRY(decodeRegCred(Fields(item, f.at("regCreds")), c));
      creds.push_back(std::move(c));
    }
    d.regCreds = std::move(creds);
  }
  TRY(f.record("controllerImage", d.controllerImage, "ControllerImage", decodeImage));
  TRY(f.text("environment", d.environment));
  TRY(f.record("auth", d.auth, "AuthConfig", decodeAuth));
  TRY(f.record("ingress", d.ingress, "IngressConfig", decodeIngress));
  TRY(f.record("redis", d.redis, "RedisConfig", decodeRedis));
  return {};
}

#undef TRY

// Keeps the difference between no list (null) and an empty one ([]), matching what the decoding
// stores.
base::Json textsOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  base::Json a = base::Json::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

base::Json mapJSON(const std::map<std::string, std::string>& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// The match is exact and case-sensitive, so "Manual" gives Unset just as an empty string does.
RedisMode parseRedisMode(std::string_view wire) {
  if (wire == "manual") return RedisMode::Manual;
  if (wire == "auto") return RedisMode::Auto;
  return RedisMode::Unset;
}

// The path starts at "data" even when this is called directly, so errors read the same as when the
// data is decoded inside a response.
base::Result<void> decodeInto(const base::Json& j, CLIConfigData& out) {
  if (auto r = Fields::check(j, "data", "CLIConfigData"); !r) return r;
  CLIConfigData d;
  if (auto r = decodeData(Fields(j, "data"), d); !r) return r;
  out = std::move(d);
  return {};
}

base::Result<void> decodeInto(const base::Json& j, CLIConfigResponse& out) {
  // The top level has no field path to report, so it builds its own error text instead of using
  // the shared one. A null document is accepted and gives a response with default values.
  if (!j.is_object() && !j.is_null()) {
    return base::fail("json: cannot unmarshal " + base::jsonKind(j) + " into value of type " +
                      "CLIConfigResponse");
  }
  Fields f(j, "");
  CLIConfigResponse r;
  if (auto e = f.integer("code", r.code); !e) return e;
  if (auto e = f.text("status", r.status); !e) return e;
  // Without a data member r.data keeps its defaults, and the decoding still succeeds.
  if (const auto* data = f.member("data")) {
    if (auto e = decodeInto(*data, r.data); !e) return e;
  }
  if (auto e = f.text("message", r.message); !e) return e;
  out = std::move(r);
  return {};
}

// Writes the plain strings even when empty, while optional members follow their own rules. Secrets
// such as clientSecret and the passwords are written out as they are, so a caller that displays
// the result has to hide them itself.
base::Json toJson(const CLIConfigData& d) {
  base::Json j = base::Json::object();
  j["poolId"] = d.poolID;
  j["poolName"] = d.poolName;
  j["namespace"] = d.ns;
  j["serviceAccount"] = d.serviceAccount;

  base::Json auth = base::Json::object();
  auth["tokenUrl"] = d.apiAuth.tokenURL;
  auth["clientId"] = d.apiAuth.clientID;
  auth["clientSecret"] = d.apiAuth.clientSecret;
  auth["scopes"] = textsOrNull(d.apiAuth.scopes);
  auth["params"] = d.apiAuth.params ? mapJSON(*d.apiAuth.params) : base::Json(nullptr);
  j["apiAuth"] = std::move(auth);

  if (d.regCreds) {
    base::Json creds = base::Json::array();
    for (const auto& c : *d.regCreds) {
      base::Json o = base::Json::object();
      o["server"] = c.server;
      o["username"] = c.username;
      o["password"] = c.password;
      // The only member of a credential that is left out when empty; the other three are written
      // as "".
      if (!c.secretName.empty()) o["secretName"] = c.secretName;
      creds.push_back(std::move(o));
    }
    j["regCreds"] = std::move(creds);
  } else {
    j["regCreds"] = nullptr;
  }

  j["controllerImage"] = {{"repository", d.controllerImage.repository},
                          {"tag", d.controllerImage.tag}};
  j["environment"] = d.environment;
  j["auth"] = {{"projectId", d.auth.projectID}, {"baseUrl", d.auth.baseURL}};

  base::Json ing = base::Json::object();
  // Written even when false, unlike tls below, which appears only when true.
  ing["enabled"] = d.ingress.enabled;
  if (!d.ingress.className.empty()) ing["className"] = d.ingress.className;
  if (d.ingress.tls) ing["tls"] = true;
  if (!d.ingress.host.empty()) ing["host"] = d.ingress.host;
  if (!d.ingress.tlsSecretName.empty()) ing["tlsSecretName"] = d.ingress.tlsSecretName;
  if (!d.ingress.annotations.empty()) ing["annotations"] = mapJSON(d.ingress.annotations);
  j["ingress"] = std::move(ing);

  base::Json redis = base::Json::object();
  // Uses the received text rather than the parsed mode, so a value that parses to Unset still
  // comes back out unchanged.
  redis["mode"] = d.redis.modeText;
  if (!d.redis.host.empty()) redis["host"] = d.redis.host;
  if (d.redis.port != 0) redis["port"] = d.redis.port;
  if (!d.redis.username.empty()) redis["username"] = d.redis.username;
  if (!d.redis.password.empty()) redis["password"] = d.redis.password;
  if (d.redis.database != 0) redis["database"] = d.redis.database;
  if (d.redis.tls) redis["tls"] = true;
  j["redis"] = std::move(redis);
  return j;
}

base::Json toJson(const CLIConfigResponse& r) {
  base::Json j = base::Json::object();
  j["code"] = r.code;
  j["status"] = r.status;
  j["data"] = toJson(r.data);
  j["message"] = r.message;
  return j;
}

}  // namespace quillfen::api
