// Locating and reading cluster credentials: the order of the sources, the loader's fields and
// refusals, and the connection built from them.
#include "k8s/kubeconfig.h"

#include <gtest/gtest.h>

#include "base/base64.h"

#include <algorithm>
#include <filesystem>

#include "cli/connect.h"
#include "k8s/client.h"
#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

using k8s::buildConfig;
using k8s::loadKubeconfig;

// What buildConfig reads besides an explicit path, filled per test.
class Env {
 public:
  // Variables go into the sources object instead of the process environment, so tests do not
  // affect each other.
  void set(const char* k, const std::string& v) { sources.env.set(k, v); }
  // Tests also set its other fields directly: the service-account directory, the context name and
  // whether the path is a list.
  k8s::ConfigSources sources;
};

// Builds a file with one context, ctx, joining cluster c and user u. The userBody and clusterExtra
// texts are pasted in as they are, so they must be indented by four spaces and end with a newline
// to land under their parent keys. An empty server leaves the key without a value, which the
// refusal tests use.
std::string kubeconfig(const std::string& server, const std::string& userBody,
                       const std::string& clusterExtra = "", const std::string& ns = "") {
  std::string out =
      "apiVersion: v1\nkind: Config\ncurrent-context: ctx\nclusters:\n- name: c\n"
      "  cluster:\n    server: " +
      server + "\n" + clusterExtra +
      "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n";
  // The key is added only when a namespace is given, so the default also covers a context that
  // names none.
  if (!ns.empty()) out += "    namespace: " + ns + "\n";
  out += "users:\n- name: u\n  user:\n" + userBody;
  return out;
}

class BuildConfig : public ::testing::Test {
 protected:
  Env env_;
  TempDir dir_;
  // Creates missing parent directories and returns the full path, so a call can be nested where a
  // path is needed. Writing the same name again replaces the text, which some tests use to change
  // a file between two loads.
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file(name)).parent_path());
    writeText(dir_.file(name), text, 0600);
    return dir_.file(name);
  }
  // A pod's service-account mount under the temporary directory.
  void inPod() {
    // The trailing newline is deliberate: the token is expected without it.
    write("sa/token", "pod-token\n");
    write("sa/namespace", "team-a");
    // With this directory and the two variables below, all three things that the in-cluster
    // configuration needs are present.
    env_.sources.serviceAccountDir = dir_.file("sa");
    env_.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
    env_.set("KUBERNETES_SERVICE_PORT", "443");
  }
};

// The home file and the pod's configuration are both usable here and point to other hosts, so a
// result of good:6443 shows that neither was preferred to the path.
TEST_F(BuildConfig, ExplicitPathWinsAndHasNoFallback) {
  std::string good = write("good", kubeconfig("https://good:6443", "    token: t\n"));
  env_.set("KUBECONFIG", good);
  env_.set("HOME", dir_.path());
  write(".kube/config", kubeconfig("https://home:6443", "    token: t\n"));
  inPod();

  auto c = buildConfig(good, env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://good:6443");

  // The other sources would still work, but a path that was asked for and is missing must give an
  // error instead of quietly reaching another cluster. The client puts its own prefix before the
  // loader's message.
  auto missing = k8s::Client::fromKubeconfig(dir_.file("nope"), "", env_.sources);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to build kubernetes config: stat " + dir_.file("nope") +
                                        ": no such file or directory");
}

TEST_F(BuildConfig, InClusterComesBeforeKubeconfigVariable) {
  // The variable names a valid file with another host, so the host expected below proves the order
  // of the two sources.
  env_.set("KUBECONFIG", write("env", kubeconfig("https://env:6443", "    token: t\n")));
  inPod();
  auto c = buildConfig("", env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://10.0.0.1:443");
  EXPECT_EQ(c->bearerToken, "pod-token");
  // The file's path is kept beside the token read from it.
  EXPECT_EQ(c->bearerTokenFile, dir_.file("sa/token"));
  EXPECT_EQ(c->ns, "team-a");
  EXPECT_EQ(c->source, "in-cluster");
  EXPECT_TRUE(c->contextName.empty());
  EXPECT_EQ(c->userName, "service account");  // not a token whose claims can be read

  // A projected token names its service account; the target line calls the context in-cluster.
  auto claims = base::base64Encode(R"({"sub":"system:serviceaccount:team-a:deployer"})");
  // The claims of a JWT use the URL-safe base64 alphabet without padding, so the standard encoding
  // is converted: plus becomes minus, slash becomes underscore and the equals signs go.
  std::replace(claims.begin(), claims.end(), '+', '-');
  std::replace(claims.begin(), claims.end(), '/', '_');
  // The position after the last character that is not an equals sign is where the padding starts.
  // Without padding it equals the length, and erasing from there removes nothing.
  claims.erase(claims.find_last_not_of('=') + 1);
  // Replaces the plain token with one of three parts joined by dots. The middle part holds the
  // claims, from which the user in the target line is taken.
  write("sa/token", "eyJhbGciOiJSUzI1NiJ9." + claims + ".c2ln\n");
  // The namespace given here appears in the target line in place of the pod's own team-a.
  auto jwt = k8s::Client::fromKubeconfig("", "quillfen", env_.sources);
  ASSERT_TRUE(jwt) << jwt.error().text();
  EXPECT_EQ(cli::targetLine(*jwt),
            "Target: context \"in-cluster\" (https://10.0.0.1:443), namespace \"quillfen\", user "
            "\"system:serviceaccount:team-a:deployer\"");
}

TEST_F(BuildConfig, InClusterNeedsVariablesAndToken) {
  env_.sources.serviceAccountDir = dir_.file("sa");  // no token there
  env_.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  env_.set("KUBERNETES_SERVICE_PORT", "443");
  // Both service variables are set, but without a token file the in-cluster source is passed over
  // and this file is used.
  env_.set("KUBECONFIG", write("env", kubeconfig("https://env:6443", "    token: t\n")));
  auto c = buildConfig("", env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://env:6443");
}

// $KUBECONFIG lists files as kubectl reads them: missing ones are skipped, the first to name a
// cluster, user or context or to set the current context wins, and each file's relative
// references stay relative to its own directory.
TEST_F(BuildConfig, KubeconfigVariableIsAList) {
  write("one/ca.crt", "not read here");
  // Its context refers to second-user, which only the second file defines, so the load succeeds
  // only if the files are merged before references are resolved.
  std::string one = write("one/config",
                          "current-context: first\n"
                          "contexts:\n"
                          "- name: first\n"
                          "  context: {cluster: shared, user: second-user, namespace: ns-one}\n"
                          "clusters:\n"
                          "- name: shared\n"
                          "  cluster: {server: https://one:6443, certificate-authority: ca.crt}\n");
  // Defines the shared cluster again with another server and sets its own current context. Both
  // must lose to the first file.
  std::string two = write("two/config",
                          "current-context: second\n"
                          "contexts:\n"
                          "- name: second\n"
                          "  context: {cluster: shared, user: second-user}\n"
                          "clusters:\n"
                          "- name: shared\n"
                          "  cluster: {server: https://two:6443}\n"
                          "users:\n"
                          "- name: second-user\n"
                          "  user: {tokenFile: token}\n");
  write("two/token", "two-token\n");
  // The list holds a missing file, an empty entry from the double colon and the first file twice.
  // None of these may cause an error or change the result.
  env_.set("KUBECONFIG", dir_.file("missing") + "::" + one + ":" + two + ":" + one);
  auto c = buildConfig("", env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->contextName, "first");
  EXPECT_EQ(c->ns, "ns-one");
  EXPECT_EQ(c->host, "https://one:6443");
  // The two relative references resolve to different directories: ca.crt to one/, where the
  // cluster is defined, and the token to two/, where the user is.
  EXPECT_EQ(c->tls.caFile, dir_.file("one/ca.crt"));
  EXPECT_EQ(c->bearerToken, "two-token");
  EXPECT_EQ(c->bearerTokenFile, dir_.file("two/token"));

  // The list also when it reaches the explicit path from the environment; --kubeconfig is one
  // file, whatever its name.
  env_.sources.pathIsList = true;
  // With the order reversed the second file's current context and server win, so position in the
  // list decides.
  c = buildConfig(two + ":" + one, env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://two:6443");
  env_.sources.pathIsList = false;
  // Without the flag the colon is just part of a file name, so the whole string is looked up as
  // one path and not found.
  c = buildConfig(two + ":" + one, env_.sources);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "stat " + two + ":" + one + ": no such file or directory");

  // Nothing of the list exists: said so; one file alone is read as it always was.
  env_.set("KUBECONFIG", dir_.file("x") + ":" + dir_.file("y"));
  c = buildConfig("", env_.sources);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "none of the kubeconfig files in KUBECONFIG exists: " +
                                  dir_.file("x") + ":" + dir_.file("y"));
  // Dropping the empty entry leaves a single file, so the error is the plain one for a missing
  // file and not the one about a list.
  env_.set("KUBECONFIG", dir_.file("x") + ":");
  c = buildConfig("", env_.sources);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "stat " + dir_.file("x") + ": no such file or directory");
}

// The context the operator names (--context) instead of the current one: in one file, from any
// file of a $KUBECONFIG list (the first file to name it wins), never the pod's own configuration;
// one that is not there lists those that are.
TEST_F(BuildConfig, ContextSelection) {
  // The contexts stand in the order b, a, broken, while the errors list them as a, b, broken, so
  // the known names are sorted. The context named broken points to a cluster that is not defined.
  std::string one = write("one/config",
                          "current-context: a\n"
                          "contexts:\n"
                          "- {name: b, context: {cluster: cb, user: ub}}\n"
                          "- {name: a, context: {cluster: ca, user: ua, namespace: team-a}}\n"
                          "- {name: broken, context: {cluster: gone, user: ua}}\n"
                          "clusters:\n"
                          "- {name: ca, cluster: {server: https://a:6443}}\n"
                          "- {name: cb, cluster: {server: https://b:6443}}\n"
                          "users:\n"
                          "- {name: ua, user: {token: ta}}\n"
                          "- {name: ub, user: {token: tb}}\n");
  // Has its own context b with another cluster, so a list that starts with the first file must
  // still yield ub and b:6443.
  std::string two = write("two/config",
                          "current-context: c\n"
                          "contexts:\n"
                          "- {name: c, context: {cluster: cc, user: uc}}\n"
                          "- {name: b, context: {cluster: cc, user: uc}}\n"
                          "clusters:\n"
                          "- {name: cc, cluster: {server: https://c:6443}}\n"
                          "users:\n"
                          "- {name: uc, user: {token: tc}}\n");
  // The current context does not exist, and the user ua has no entry. Choosing context a must
  // still load.
  std::string broken = write("broken/config",
                             "current-context: gone\n"
                             "contexts:\n"
                             "- {name: a, context: {cluster: ca, user: ua}}\n"
                             "clusters:\n"
                             "- {name: ca, cluster: {server: https://a:6443}}\n");
  // Fields left out at the end of a case are empty strings, so a short row expects no namespace
  // and no error.
  struct Case {
    std::string name;
    std::string path;        // --kubeconfig
    std::string kubeconfig;  // $KUBECONFIG
    std::string context;     // --context
    std::string host, contextName, user, ns, error;
  } cases[] = {
      {"current context", one, "", "", "https://a:6443", "a", "ua", "team-a"},
      {"another context", one, "", "b", "https://b:6443", "b", "ub", ""},
      {"the flag's file, not the variable's", one, two, "b", "https://b:6443", "b", "ub", ""},
      {"list: current of the first file", "", two + ":" + one, "", "https://c:6443", "c", "uc"},
      {"list: a context of the second file", "", one + ":" + two, "c", "https://c:6443", "c", "uc"},
      {"list: the first file to name it wins", "", one + ":" + two, "b", "https://b:6443", "b",
       "ub"},
      {"a broken current context does not matter", broken, "", "a", "https://a:6443", "a", "ua"},
      {"unknown", one, "", "nope", "", "", "", "",
       "context \"nope\" is not in the kubeconfig (known: a, b, broken)"},
      {"unknown in a list", "", one + ":" + two, "nope", "", "", "", "",
       "context \"nope\" is not in the kubeconfig (known: a, b, broken, c)"},
      {"a named context whose cluster is missing", one, "", "broken", "", "", "", "",
       "invalid configuration: no server found for cluster \"gone\""},
      {"an empty file has none", write("empty", ""), "", "x", "", "", "", "",
       "context \"x\" is not in the kubeconfig (known: none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, also to an empty string, so that a list from the case before does not
    // carry over.
    env_.set("KUBECONFIG", c.kubeconfig);
    env_.sources.context = c.context;
    auto r = buildConfig(c.path, env_.sources);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // A refused configuration has no fields to compare.
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->contextName, c.contextName);
    EXPECT_EQ(r->userName, c.user);
    EXPECT_EQ(r->ns, c.ns);
  }
  // In a pod, a named context is looked for in the kubeconfig; without one the pod's own
  // configuration comes first, as before.
  inPod();
  // The pod's configuration is complete at this point and would win if no context were named.
  env_.set("KUBECONFIG", one + ":" + two);
  env_.sources.context = "c";
  EXPECT_EQ(buildConfig("", env_.sources)->host, "https://c:6443");
  // Clearing the name is the only change between the two results, so the context alone decides
  // whether the pod's configuration is used.
  env_.sources.context.clear();
  EXPECT_EQ(buildConfig("", env_.sources)->source, "in-cluster");
}

TEST_F(BuildConfig, HomeConfigThenNothing) {
  env_.set("HOME", dir_.path());
  // HOME is set but holds no .kube/config yet. As nobody asked for that file, the error speaks of
  // finding none instead of naming a path.
  auto none = k8s::Client::fromKubeconfig("", "", env_.sources);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "failed to build kubernetes config: unable to find kubeconfig file");

  write(".kube/config", kubeconfig("https://home:6443", "    token: t\n"));
  auto c = buildConfig("", env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://home:6443");
  EXPECT_EQ(c->contextName, "ctx");
}

TEST_F(BuildConfig, ClientNamespaceDefaultsAndRefusedServerShowsOnlyOnTest) {
  // Nothing listens on port 1.
  std::string path = write("k", kubeconfig("https://127.0.0.1:1", "    token: t\n"));
  // Building the client succeeds although the server refuses connections, so that problem comes up
  // only in testConnection.
  auto c = k8s::Client::fromKubeconfig(path, "", env_.sources);
  ASSERT_TRUE(c) << c.error().text();
  // Neither the argument nor the context names a namespace, which leaves "default".
  EXPECT_EQ(c->ns, "default");
  EXPECT_EQ(c->rest, c->rest);
  EXPECT_EQ(*c->getCurrentContext(), "ctx");
  // The deadline keeps the test short should the connection hang instead of being refused at once.
  auto t = c->testConnection(base::Context::background().withTimeout(std::chrono::seconds(5)));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(),
            "failed to connect to kubernetes cluster: Get \"https://127.0.0.1:1/version\": dial "
            "tcp: connect: connection refused");
  // A namespace passed by the caller takes the place of the default.
  EXPECT_EQ(k8s::Client::fromKubeconfig(path, "team-a", env_.sources)->ns, "team-a");
}

// The file lies in conf/ while its references point to ../certs, keys/ and ./bin, so each resolved
// path shows that the file's own directory is the base and not the working directory.
TEST_F(BuildConfig, LoaderReadsEveryField) {
  write("certs/ca.crt", "CA");
  std::string path =
      write("conf/kubeconfig",
            "apiVersion: v1\nkind: Config\ncurrent-context: b\n"
            "clusters:\n"
            "- name: one\n  cluster:\n    server: https://one.example:6443/\n"
            "    certificate-authority: ../certs/ca.crt\n    tls-server-name: api.internal\n"
            "    proxy-url: socks5://127.0.0.1:1080\n"
            "- name: two\n  cluster:\n    server: two.example:443\n"
            "    certificate-authority-data: " +
                base::base64Encode("PEM-CA") +
                "\n"
                "contexts:\n"
                "- name: a\n  context: {cluster: two, user: tok}\n"
                "- name: b\n  context: {cluster: one, user: ex, namespace: team-b}\n"
                "users:\n"
                "- name: tok\n  user: {token: abc}\n"
                "- name: ex\n  user:\n    client-certificate-data: " +
                base::base64Encode("CERT") + "\n    client-key: keys/k.pem\n" +
                "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                "      command: ./bin/get-token\n      args: [--cluster, one]\n"
                "      env: [{name: REGION, value: eu}]\n      interactiveMode: Never\n"
                "      provideClusterInfo: true\n      installHint: install it\n");
  auto c = loadKubeconfig(path);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->contextName, "b");
  EXPECT_EQ(c->ns, "team-b");
  // The trailing slash of the server is removed, so a request path can be appended without
  // doubling it.
  EXPECT_EQ(c->host, "https://one.example:6443");
  EXPECT_EQ(c->tls.caFile, dir_.file("certs/ca.crt"));
  EXPECT_EQ(c->tls.serverName, "api.internal");
  EXPECT_EQ(c->proxyURL, "socks5://127.0.0.1:1080");
  EXPECT_EQ(c->tls.certData, "CERT");
  // No key file was written, so the loader resolves this path without opening it. Inline data such
  // as the certificate is decoded at load instead.
  EXPECT_EQ(c->tls.keyFile, dir_.file("conf/keys/k.pem"));
  ASSERT_TRUE(c->exec);
  // A command with a slash in it is resolved like the other relative paths, against the directory
  // of the kubeconfig.
  EXPECT_EQ(c->exec->command, dir_.file("conf/bin/get-token"));
  EXPECT_EQ(c->exec->args, (std::vector<std::string>{"--cluster", "one"}));
  EXPECT_EQ(c->exec->env.at(0), (std::pair<std::string, std::string>{"REGION", "eu"}));
  EXPECT_TRUE(c->exec->provideClusterInfo);
  EXPECT_EQ(c->exec->interactiveMode, "Never");

  // The other context: scheme added, CA data decoded.
  auto text = readText(path);
  // The text searched for is 18 characters long, so exactly the old setting is replaced and the
  // rest of the file stays the same.
  text.replace(text.find("current-context: b"), 18, "current-context: a");
  writeText(path, text, 0600);
  // Context a leads to cluster two and user tok, so this load shares no cluster or user entry with
  // the first one.
  c = loadKubeconfig(path);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->host, "https://two.example:443");
  EXPECT_EQ(c->tls.caData, "PEM-CA");
  EXPECT_EQ(c->bearerToken, "abc");
}

TEST_F(BuildConfig, TokenFileIsReadAndTrimmed) {
  // There is white space on both sides, so trimming only the final newline would not be enough.
  write("token", "  secret-token\n");
  auto c = loadKubeconfig(write("k", kubeconfig("https://x", "    tokenFile: token\n")));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->bearerToken, "secret-token");
  // The path is kept as well as the trimmed value, made absolute from the kubeconfig's directory.
  EXPECT_EQ(c->bearerTokenFile, dir_.file("token"));
}

// Most rows parse well and fail when the chosen context, cluster and user are checked, which gives
// the "invalid configuration" prefix. The row with bad base64 fails while the file is being read,
// so its message names the file instead.
TEST_F(BuildConfig, LoaderRefusals) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"",
       "invalid configuration: no configuration has been provided, try setting "
       "KUBERNETES_MASTER environment variable"},
      {"apiVersion: v1\nkind: Config\ncurrent-context: gone\n",
       "invalid configuration: context was not found for specified context: gone"},
      {kubeconfig("", "    token: t\n"),
       "invalid configuration: no server found for cluster \"c\""},
      {kubeconfig("https://x", "    client-certificate-data: " + base::base64Encode("C") + "\n"),
       "invalid configuration: client-key-data or client-key must be specified for u to use the "
       "clientCert authentication method"},
      {kubeconfig("https://x", "    token: t\n    username: a\n    password: b\n"),
       "invalid configuration: more than one authentication method found for u; found [token "
       "basicAuth], only one is allowed"},
      {kubeconfig("https://x", "    token: t\n",
                  "    insecure-skip-tls-verify: true\n    certificate-authority: ca.crt\n"),
       "invalid configuration: specifying a root certificates file with the insecure flag is not "
       "allowed"},
      {kubeconfig("https://x",
                  "    exec:\n      apiVersion: client.authentication.k8s.io/v1alpha1\n"
                  "      command: x\n"),
       "invalid configuration: exec plugin: invalid apiVersion \"client.authentication.k8s.io/"
       "v1alpha1\""},
      {kubeconfig(
           "https://x",
           "    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: x\n"),
       "invalid configuration: interactiveMode must be specified for u to use exec authentication "
       "plugin"},
      {kubeconfig("https://x", "    token: t\n", "    proxy-url: ftp://p\n"),
       "invalid configuration: proxy URL scheme \"ftp\" not supported"},
      {kubeconfig("https://x", "    client-certificate-data: not*base64\n    client-key: k\n"),
       "error loading config file \"" + dir_.file("k") +
           "\": field \"client-certificate-data\" is not valid base64"},
  };
  for (const auto& c : cases) {
    // Every case is written under the same name, so the path in the base64 error is known when the
    // table is built.
    auto r = loadKubeconfig(write("k", c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // The list is opened and not closed, so this is a YAML error. Only the prefix is compared,
  // because the rest is the parser's own wording.
  auto broken = loadKubeconfig(write("k", "clusters: [\n"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().text().starts_with("error loading config file \"" + dir_.file("k") + "\": "))
      << broken.error().text();
}

TEST(Base64, RoundTripsAndRefusesGarbage) {
  // Lengths 0 to 4 cover each form of padding: one byte gives two equals signs, two give one and
  // three give none. The last string holds a zero byte, so its length is passed explicitly;
  // otherwise it would end there.
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base::base64Decode(base::base64Encode(s)), s);
  }
  // Encoded data may be broken over lines: YWJj is abc and ZA== is d, and the newline between them
  // is skipped.
  EXPECT_EQ(base::base64Decode("YWJj\nZA=="), "abcd");
  // Padding may stand only at the end of a group, and here a letter follows it.
  EXPECT_FALSE(base::base64Decode("YW=j"));
  // Three characters do not fill a group of four, and missing padding is refused, not assumed.
  EXPECT_FALSE(base::base64Decode("abc"));
}

}  // namespace
}  // namespace quillfen::testing
