/*
 * Turns kubeconfig files, or a pod's environment and mounted files, into one checked RestConfig.
 * buildConfig picks the source. loadKubeconfig reads one YAML file into a Json tree,
 * loadKubeconfigList merges several into one, and both hand the tree to configOf, which goes from
 * the context to its cluster and user and fills the result. While configOf reads fields, a Reader
 * keeps the first shape error, which is reported before the consistency checks run.
 * inClusterConfig has no tree to read and fills its RestConfig directly. Failures travel back as a
 * Result.
 */
#include "k8s/kubeconfig.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"

namespace quillfen::k8s {

using base::fail;
using base::Json;
using base::Result;

namespace {

// errno text as Go prints it: lower case.
std::string osErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The directory that relative references in a file start from. "/etc/kube/config" gives
// "/etc/kube"; a bare "config" has no parent and gives ".", so that the result can still be
// joined.
std::string dirOf(const std::string& path) {
  auto p = std::filesystem::path(path).parent_path().string();
  return p.empty() ? "." : p;
}

// Empty stays empty, because callers test for emptiness to learn whether a file was configured;
// joining it would yield the directory itself. Absolute paths pass unchanged. With dir
// "/etc/kube", "../pki/ca.crt" becomes "/etc/pki/ca.crt"; the ".." is folded as text, without
// looking at symbolic links.
std::string resolvePath(const std::string& dir, const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  return (std::filesystem::path(dir) / p).lexically_normal().string();
}

// The entry of a named list (clusters, contexts, users) with this name; nullptr when absent.
const Json* findNamed(const Json& root, const char* list, const char* inner,
                      const std::string& name) {
  auto it = root.find(list);
  if (it == root.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    auto n = e.find("name");
    if (n == e.end() || !n->is_string() || n->get<std::string>() != name) continue;
    auto v = e.find(inner);
    // The first entry with the name decides: when its inner member is missing or null, the lookup
    // ends here and a later entry of the same name is not tried.
    if (v == e.end() || v->is_null()) return nullptr;
    return &*v;
  }
  return nullptr;
}

// Reads kubeconfig fields, noting the first one of the wrong shape.
struct Reader {
  // The readers below return an empty value on a bad shape and carry on, so whoever uses a Reader
  // must look at this after the last read. It keeps the first message; later ones are dropped.
  std::string problem;

  std::string text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // YAML reads an unquoted 12345 as a number and true as a boolean; their text is taken, so such
    // a token or password still works without quotes.
    if (it->is_number() || it->is_boolean()) return it->dump();
    if (problem.empty()) problem = std::string("field \"") + key + "\" must be a string";
    return "";
  }
  // Absent and null count as false. The quoted words "true" and "false" are accepted too; other
  // strings, such as "yes", are a problem.
  bool flag(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_string() && (*it == "true" || *it == "false")) return *it == "true";
    if (problem.empty()) problem = std::string("field \"") + key + "\" must be a boolean";
    return false;
  }
  // An absent field gives an empty string, whereas undecodable text gives nullopt and sets the
  // problem. Callers can therefore skip the assignment on nullopt and leave the error to the later
  // check of the Reader.
  std::optional<std::string> data(const Json& obj, const char* key) {
    std::string s = text(obj, key);
    if (s.empty()) return std::string();
    auto d = base::base64Decode(s);
    if (!d && problem.empty()) problem = std::string("field \"") + key + "\" is not valid base64";
    return d;
  }
};

// Reads the fields first and validates afterwards. Missing required values fail at once through
// the Result, while wrongly shaped ones are noted in the caller's Reader, which the caller must
// still check on success.
Result<ExecConfig> readExec(Reader& r, const Json& e, const std::string& dir,
                            const std::string& userName) {
  ExecConfig x;
  x.apiVersion = r.text(e, "apiVersion");
  x.command = r.text(e, "command");
  if (auto a = e.find("args"); a != e.end() && a->is_array()) {
    for (const auto& v : *a) {
      if (v.is_string()) x.args.push_back(v.get<std::string>());
    }
  }
  if (auto en = e.find("env"); en != e.end() && en->is_array()) {
    for (const auto& v : *en) {
      if (v.is_object()) x.env.emplace_back(r.text(v, "name"), r.text(v, "value"));
    }
  }
  x.installHint = r.text(e, "installHint");
  x.provideClusterInfo = r.flag(e, "provideClusterInfo");
  x.interactiveMode = r.text(e, "interactiveMode");
  if (x.command.empty()) {
    return fail("exec plugin: command must be specified for " + userName +
                " to use exec authentication plugin");
  }
  if (x.apiVersion != "client.authentication.k8s.io/v1" &&
      x.apiVersion != "client.authentication.k8s.io/v1beta1") {
    return fail("exec plugin: invalid apiVersion " + base::quote(x.apiVersion));
  }
  // The default depends on the version, so apiVersion has to be validated before this. Without a
  // mode, v1 is refused, while v1beta1 gets "IfAvailable".
  if (x.interactiveMode.empty()) {
    if (x.apiVersion == "client.authentication.k8s.io/v1") {
      return fail("interactiveMode must be specified for " + userName +
                  " to use exec authentication plugin");
    }
    x.interactiveMode = "IfAvailable";
  }
  if (x.interactiveMode != "Never" && x.interactiveMode != "IfAvailable" &&
      x.interactiveMode != "Always") {
    return fail("invalid interactiveMode for " + userName + ": " + base::quote(x.interactiveMode));
  }
  // A command with a slash but not absolute is relative to the kubeconfig; a bare name is
  // looked up on PATH when it runs.
  if (x.command.find('/') != std::string::npos) x.command = resolvePath(dir, x.command);
  return x;
}

// Shared by the two cases where nothing selects a context: an empty file, and a tree without a
// current-context.
constexpr const char* kEmptyConfig =
    "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER "
    "environment variable";

}  // namespace

namespace {

// One kubeconfig file as a tree; null for an empty file.
Result<Json> readKubeconfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fail("stat " + path + ": " + osErrorText(errno));
  }
  auto content = base::readFile(path);
  if (!content) return fail(content.error());
  auto parsed = base::parseYAML(*content);
  if (!parsed) {
    return fail("error loading config file " + base::quote(path) + ": " + parsed.error().text());
  }
  // Null is let through because an empty file is legal; callers have to expect it. A list or a
  // bare scalar at the top has no fields to look up and is refused here.
  if (!parsed->is_null() && !parsed->is_object()) {
    return fail("error loading config file " + base::quote(path) +
                ": the document is not a mapping");
  }
  return std::move(*parsed);
}

// Makes the file references of a file's clusters and users relative to nothing but the working
// directory, so that entries merged from files in other directories keep pointing where they
// did.
void resolveFileReferences(Json& root, const std::string& dir) {
  // Missing members and those that are not strings are left as they are, so configOf still sees
  // the wrong shape and can report it. With onlyWithSlash, a bare command name stays bare for the
  // PATH lookup.
  auto resolve = [&](Json& obj, const char* key, bool onlyWithSlash = false) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return;
    std::string p = it->get<std::string>();
    if (onlyWithSlash && p.find('/') == std::string::npos) return;
    *it = resolvePath(dir, p);
  };
  // Applies fix to the inner object of each entry in a list, passing over entries of another
  // shape.
  auto each = [&](const char* list, const char* inner, const auto& fix) {
    auto it = root.find(list);
    if (it == root.end() || !it->is_array()) return;
    for (auto& e : *it) {
      if (!e.is_object()) continue;
      auto v = e.find(inner);
      if (v != e.end() && v->is_object()) fix(*v);
    }
  };
  each("clusters", "cluster", [&](Json& c) { resolve(c, "certificate-authority"); });
  each("users", "user", [&](Json& u) {
    resolve(u, "client-certificate");
    resolve(u, "client-key");
    resolve(u, "tokenFile");
    if (auto e = u.find("exec"); e != u.end() && e->is_object()) resolve(*e, "command", true);
  });
}

// Declared ahead because both loaders below call it. The definition comes in a later unnamed
// namespace, which within one source file is the same namespace.
Result<RestConfig> configOf(const Json& root, const std::string& path, const std::string& dir,
                            const base::Environment& env, const std::string& context);

}  // namespace

Result<RestConfig> loadKubeconfig(const std::string& path, const base::Environment& env,
                                  const std::string& context) {
  auto root = readKubeconfigFile(path);
  if (!root) return fail(root.error());
  return configOf(*root, path, dirOf(path), env, context);
}

Result<RestConfig> loadKubeconfigList(const std::string& list, const base::Environment& env,
                                      const std::string& context) {
  std::vector<std::string> paths;
  // Empty parts and repeats are dropped, keeping the first position: "a:b::a" gives a, b.
  for (const auto& p : base::split(list, ':')) {
    if (!p.empty() && std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  // A lone file takes the plain route, so it is an error when it does not exist instead of being
  // skipped.
  if (paths.size() == 1) return loadKubeconfig(paths[0], env, context);
  // As kubectl merges them: files that do not exist are skipped, the first file that names a
  // cluster, user or context (or sets the current context) wins.
  Json merged = Json::object();
  // Tells "no file exists" apart from "files exist but are empty"; the latter goes on to configOf
  // and gets its message about missing configuration.
  bool any = false;
  for (const auto& path : paths) {
    struct stat st {};
    // Only a missing file is skipped. On another failure, such as a directory that may not be
    // searched, readKubeconfigFile repeats the stat and reports the reason.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) continue;
    auto root = readKubeconfigFile(path);
    if (!root) return fail(root.error());
    any = true;
    if (root->is_null()) continue;
    // This has to happen before the entries are merged, since a merged entry no longer tells which
    // file, and so which directory, it came from.
    resolveFileReferences(*root, dirOf(path));
    if (auto c = root->find("current-context"); c != root->end() && c->is_string() &&
                                                !c->get<std::string>().empty() &&
                                                !merged.contains("current-context")) {
      merged["current-context"] = *c;
    }
    for (const char* named : {"clusters", "users", "contexts"}) {
      auto it = root->find(named);
      if (it == root->end() || !it->is_array()) continue;
      Json& into = merged[named];
      // Indexing a missing key creates a null member, which is made an array before entries are
      // appended.
      if (into.is_null()) into = Json::array();
      for (const auto& e : *it) {
        if (!e.is_object() || !e.contains("name")) continue;
        // Entries are kept or dropped whole, not combined field by field. If two files both define
        // user "admin", the second definition is ignored entirely, even for fields the first one
        // lacks. A repeat within one file is dropped the same way.
        bool seen = std::any_of(into.begin(), into.end(), [&](const Json& m) {
          return m.contains("name") && m.at("name") == e.at("name");
        });
        if (!seen) into.push_back(e);
      }
    }
  }
  if (!any) return fail("none of the kubeconfig files in KUBECONFIG exists: " + list);
  // The file references already carry their file's directory, so "." leaves them pointing there:
  // "ca.crt" from "kube/config" is "kube/ca.crt" by now and stays so. The whole list serves as the
  // source and as the path in error messages.
  return configOf(merged, list, ".", env, context);
}

namespace {

// The names of the file's contexts, sorted, for an error that says which there are.
std::string knownContexts(const Json& root) {
  std::vector<std::string> names;
  if (auto it = root.find("contexts"); it != root.end() && it->is_array()) {
    for (const auto& e : *it) {
      auto n = e.find("name");
      if (n != e.end() && n->is_string()) names.push_back(n->get<std::string>());
    }
  }
  // Sorting comes first because unique removes only neighbouring repeats.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names.empty() ? "none" : base::join(names, ", ");
}

// Builds the configuration from a tree that is null or an object. The pointers into root found
// along the way are valid only while root lives, so the values are copied into cfg. Relative file
// names are resolved against dir; path is used for the source and for messages.
Result<RestConfig> configOf(const Json& root, const std::string& path, const std::string& dir,
                            const base::Environment& env, const std::string& context) {
  // With a context named, an empty file goes on, so that the error can say that this context is
  // not there.
  if (root.is_null() && context.empty()) return fail(kEmptyConfig);
  Reader r;

  RestConfig cfg;
  cfg.source = path;
  cfg.env = env;
  const Json* ctx = nullptr;
  if (!context.empty()) {
    // The operator named it: the current context does not matter, not even when it is broken.
    cfg.contextName = context;
    // root can still be null here, when a context was named for an empty file.
    if (root.is_object()) ctx = findNamed(root, "contexts", "context", context);
    if (!ctx || !ctx->is_object()) {
      return fail("context " + base::quote(context) + " is not in the kubeconfig (known: " +
                  knownContexts(root.is_object() ? root : Json::object()) + ")");
    }
  } else {
    cfg.contextName = r.text(root, "current-context");
    if (cfg.contextName.empty()) return fail(kEmptyConfig);
    ctx = findNamed(root, "contexts", "context", cfg.contextName);
    if (!ctx || !ctx->is_object()) {
      return fail("invalid configuration: context was not found for specified context: " +
                  cfg.contextName);
    }
  }
  std::string clusterName = r.text(*ctx, "cluster");
  std::string userName = r.text(*ctx, "user");
  cfg.userName = userName;
  cfg.ns = r.text(*ctx, "namespace");

  const Json* cluster = findNamed(root, "clusters", "cluster", clusterName);
  if (!cluster || !cluster->is_object()) {
    return fail("invalid configuration: no server found for cluster " + base::quote(clusterName));
  }
  cfg.host = r.text(*cluster, "server");
  if (cfg.host.empty()) {
    return fail("invalid configuration: no server found for cluster " + base::quote(clusterName));
  }
  if (cfg.host.find("://") == std::string::npos) cfg.host = "https://" + cfg.host;
  while (cfg.host.size() > 8 && cfg.host.back() == '/') cfg.host.pop_back();
  cfg.tls.caFile = resolvePath(dir, r.text(*cluster, "certificate-authority"));
  // On bad base64 caData stays empty and the Reader holds the problem, which ends the load further
  // down. The certificate and key data of the user work the same way.
  if (auto d = r.data(*cluster, "certificate-authority-data")) cfg.tls.caData = *d;
  cfg.tls.insecureSkipVerify = r.flag(*cluster, "insecure-skip-tls-verify");
  cfg.tls.serverName = r.text(*cluster, "tls-server-name");
  cfg.proxyURL = r.text(*cluster, "proxy-url");

  // A context without a user, or whose user has no entry, is no error here: the credentials simply
  // stay empty.
  const Json* user = userName.empty() ? nullptr : findNamed(root, "users", "user", userName);
  if (user && user->is_object()) {
    cfg.bearerToken = r.text(*user, "token");
    std::string tokenFile = resolvePath(dir, r.text(*user, "tokenFile"));
    // An inline token takes precedence; tokenFile is then neither read nor recorded. Otherwise the
    // file must be readable now, and its path is kept beside the token for later reads.
    if (cfg.bearerToken.empty() && !tokenFile.empty()) {
      auto t = base::readFile(tokenFile);
      if (!t) return fail(t.error());
      // Token files commonly end in a newline, which must not become part of the token.
      cfg.bearerToken = base::trimSpace(*t);
      cfg.bearerTokenFile = tokenFile;
    }
    cfg.tls.certFile = resolvePath(dir, r.text(*user, "client-certificate"));
    cfg.tls.keyFile = resolvePath(dir, r.text(*user, "client-key"));
    if (auto d = r.data(*user, "client-certificate-data")) cfg.tls.certData = *d;
    if (auto d = r.data(*user, "client-key-data")) cfg.tls.keyData = *d;
    cfg.username = r.text(*user, "username");
    cfg.password = r.text(*user, "password");
    if (auto e = user->find("exec"); e != user->end() && e->is_object()) {
      auto x = readExec(r, *e, dir, userName);
      if (!x) return fail(x.error(), "invalid configuration");
      cfg.exec = std::move(*x);
    }
    // No auth provider is supported, so having this section is an error whatever it names.
    if (auto ap = user->find("auth-provider"); ap != user->end() && ap->is_object()) {
      return fail("no Auth Provider found for name " + base::quote(r.text(*ap, "name")));
    }
  }
  // This must come after the last read and before the checks below. A client-key-data that is not
  // base64 leaves keyData empty, and the next check would wrongly report the key as missing.
  if (!r.problem.empty()) {
    return fail("error loading config file " + base::quote(path) + ": " + r.problem);
  }

  // The checks the API machinery makes before using a configuration.
  bool hasCert = !cfg.tls.certFile.empty() || !cfg.tls.certData.empty();
  // Certificate and key may come from different places, for example a certificate file with inline
  // key data; what counts is that both halves are present.
  bool hasKey = !cfg.tls.keyFile.empty() || !cfg.tls.keyData.empty();
  if (hasCert && !hasKey) {
    return fail("invalid configuration: client-key-data or client-key must be specified for " +
                userName + " to use the clientCert authentication method");
  }
  if (hasKey && !hasCert) {
    return fail("invalid configuration: client-cert-data or client-cert must be specified for " +
                userName + " to use the clientCert authentication method");
  }
  // User name and password together count as one method. Token plus user name is refused; client
  // certificates and exec plugins are not counted and may accompany either.
  std::vector<std::string> methods;
  if (!cfg.bearerToken.empty()) methods.push_back("token");
  if (!cfg.username.empty() || !cfg.password.empty()) methods.push_back("basicAuth");
  if (methods.size() > 1) {
    return fail("invalid configuration: more than one authentication method found for " + userName +
                "; found " + base::formatList(methods) + ", only one is allowed");
  }
  // Skipping verification would make a configured CA meaningless, so the combination is refused
  // instead of ignoring one of the two.
  if (cfg.tls.insecureSkipVerify && (!cfg.tls.caFile.empty() || !cfg.tls.caData.empty())) {
    return fail(
        "invalid configuration: specifying a root certificates file with the insecure flag is "
        "not allowed");
  }
  if (!cfg.proxyURL.empty()) {
    // Without "://" the find gives npos and scheme becomes the whole text, so "proxy:3128" is
    // quoted in full in the error. The comparison is case-sensitive.
    auto scheme = cfg.proxyURL.substr(0, cfg.proxyURL.find("://"));
    if (cfg.proxyURL.find("://") == std::string::npos ||
        (scheme != "http" && scheme != "https" && scheme != "socks5")) {
      return fail("invalid configuration: proxy URL scheme " + base::quote(scheme) +
                  " not supported");
    }
  }
  return cfg;
}

}  // namespace

namespace {

// Who a pod's token says it is ("system:serviceaccount:<namespace>:<name>"), read from its
// claims without verifying them: it only names the user to the operator.
std::string serviceAccountOf(const std::string& token) {
  constexpr const char* kUnknown = "service account";
  // A JWT has three parts joined by dots: header, claims and signature. The claims are the middle
  // one, in the URL variant of base64.
  auto parts = base::split(token, '.');
  if (parts.size() != 3) return kUnknown;
  auto claims = base::base64URLDecode(parts[1]);
  if (!claims) return kUnknown;
  // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
  // object and so ends in the fallback below.
  auto parsed = Json::parse(*claims, nullptr, false);
  if (!parsed.is_object()) return kUnknown;
  auto sub = parsed.find("sub");
  if (sub == parsed.end() || !sub->is_string() || sub->get<std::string>().empty()) return kUnknown;
  return sub->get<std::string>();
}

}  // namespace

Result<RestConfig> inClusterConfig(const ConfigSources& sources) {
  std::string host = sources.env.get("KUBERNETES_SERVICE_HOST");
  std::string port = sources.env.get("KUBERNETES_SERVICE_PORT");
  const std::string& saDir = sources.serviceAccountDir;
  // Checked before the mount is touched, so that outside a pod this fails early and buildConfig
  // can move on to the next source.
  if (host.empty() || port.empty()) {
    return fail(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string tokenFile = saDir + "/token";
  auto token = base::readFile(tokenFile);
  // The token is required, whereas ca.crt and namespace below are optional and leave their fields
  // empty when missing.
  if (!token) return fail(token.error());
  RestConfig cfg;
  cfg.source = "in-cluster";
  cfg.env = sources.env;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  cfg.host = "https://" + host + ":" + port;
  cfg.bearerToken = base::trimSpace(*token);
  cfg.bearerTokenFile = tokenFile;
  std::string caFile = saDir + "/ca.crt";
  struct stat st {};
  if (::stat(caFile.c_str(), &st) == 0) cfg.tls.caFile = caFile;
  if (auto ns = base::readFile(saDir + "/namespace")) {
    cfg.ns = base::trimSpace(*ns);
  }
  cfg.userName = serviceAccountOf(cfg.bearerToken);
  return cfg;
}

Result<RestConfig> buildConfig(const std::string& kubeconfigPath, const ConfigSources& sources) {
  const std::string& context = sources.context;
  // An explicit path is final: if it fails to load, its error is returned and no other source is
  // tried.
  if (!kubeconfigPath.empty()) {
    if (sources.pathIsList) return loadKubeconfigList(kubeconfigPath, sources.env, context);
    return loadKubeconfig(kubeconfigPath, sources.env, context);
  }
  // A pod's own configuration has no contexts: naming one means a kubeconfig.
  if (context.empty()) {
    // The error is dropped on purpose of the search: not being in a pod just means trying the next
    // source.
    if (auto in = inClusterConfig(sources)) return in;
  }
  std::string env = sources.env.get("KUBECONFIG");
  // Once KUBECONFIG is set, its result stands, error included; the file under HOME is not a
  // fallback for it.
  if (!env.empty()) return loadKubeconfigList(env, sources.env, context);
  std::string home = sources.env.get("HOME");
  if (!home.empty()) {
    std::string p = home + "/.kube/config";
    struct stat st {};
    // Checking first lets a missing default file end in the general message below instead of a
    // stat error.
    if (::stat(p.c_str(), &st) == 0) return loadKubeconfig(p, sources.env, context);
  }
  return fail("unable to find kubeconfig file");
}

}  // namespace quillfen::k8s
