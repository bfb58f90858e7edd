// The REST connection against the fake API server over real TLS: every kind of kubeconfig user,
// the verbs and their refusals, deadlines, faults, pod logs and connection reuse.
#include "k8s/rest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"

#include <thread>

#include "base/yaml.h"
#include "k8s/client.h"
#include "support/fake_k8s_client.h"
#include "support/recording_proxy.h"
#include "support/test_context.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using k8s::Client;
namespace gvr = k8s::gvr;

// The value goes in as plain text under stringData. The server turns it into base64 under data,
// which is where the tests read it back.
Json secret(const std::string& name, const std::string& ns = "default") {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"stringData", {{"k", "v"}}}};
}

// The pod is labelled with its own name and is Running; a test that needs another phase overwrites
// the status before storing it.
Json podWith(const std::string& name, const std::vector<std::string>& containers,
             const std::string& ns = "default") {
  Json cs = Json::array(), statuses = Json::array();
  for (const auto& c : containers) {
    cs.push_back({{"name", c}, {"image", "busybox"}});
    // Running after one crash, so that the kubelet has a current and a previous log.
    statuses.push_back({{"name", c},
                        {"restartCount", 1},
                        {"state", {{"running", Json::object()}}},
                        {"lastState", {{"terminated", {{"exitCode", 1}}}}}});
  }
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"namespace", ns}, {"labels", {{"app", name}}}}},
          {"spec", {{"containers", cs}, {"nodeName", "node-1"}}},
          {"status", {{"phase", "Running"}, {"containerStatuses", statuses}}}};
}

// ---------------------------------------------------------------------------------------------
// Authentication

class Auth : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so users, files and recorded requests start
  // afresh.
  FakeCluster fc_;
  // The user the fake saw on the last request.
  std::string lastUser() { return fc_.api.requests().back().user; }
  // Puts the given user entry into a kubeconfig for the fake server and loads it from disk, the
  // way a real one is read. Relative names in the entry, such as "tokenFile: token" or
  // "./token-plugin", are meant to find the files the tests write into fc_.dir.
  base::Result<Client> clientFromUser(const std::string& userYAML) {
    return k8s::Client::fromKubeconfig(fc_.writeKubeconfig(fc_.api.kubeconfigWithUser(userYAML)),
                                       "", {});
  }
  // The mode makes the script executable, which the client needs in order to start it as a
  // command. Tests mostly refer to it by a relative name and ignore the returned path.
  std::string plugin(const std::string& name, const std::string& script) {
    std::string p = fc_.dir.file(name);
    writeText(p, "#!/bin/sh\n" + script, 0755);
    return p;
  }
};

TEST_F(Auth, EveryKindOfUserReachesTheServer) {
  // The users share these rules and differ in name, so the name the server records tells which
  // credential got through. Listing namespaces is all they may do.
  FakeUser viewer{"viewer", {}, {allow({"list"}, {""}, {"namespaces"})}, true};
  fc_.api.addTokenUser("tok-1", {"token-user", {}, viewer.rules, true});
  fc_.api.addTokenUser("file-tok", {"file-user", {}, viewer.rules, true});
  fc_.api.addTokenUser("exec-tok-eu", {"exec-user", {}, viewer.rules, true});
  fc_.api.addBasicUser("bob", "pw", {"basic-user", {}, viewer.rules, true});
  PemPair cert = fc_.api.addCertUser({"cert-user", {"team"}, viewer.rules, true});
  PemPair execCert = fc_.api.addCertUser({"exec-cert-user", {}, viewer.rules, true});
  // The trailing newline is deliberate: files written by hand or by tools often end in one, and it
  // must not become part of the token sent.
  writeText(fc_.dir.file("token"), "file-tok\n");
  writeText(fc_.dir.file("c.pem"), cert.cert);
  writeText(fc_.dir.file("k.pem"), cert.key);
  // The certificate credential is kept in a JSON file that the plugin prints with cat, so the line
  // breaks of the PEM text need no quoting inside a shell script.
  writeText(
      fc_.dir.file("cred.json"),
      Json{{"kind", "ExecCredential"},
           {"apiVersion", "client.authentication.k8s.io/v1beta1"},
           {"status", {{"clientCertificateData", execCert.cert}, {"clientKeyData", execCert.key}}}}
          .dump());
  // Saves the request it was given and prints a token put together from its first argument and an
  // environment variable. With "exec-tok" and REGION=eu that is "exec-tok-eu", the token
  // registered above, so the login works only if both args and env reach the plugin.
  plugin("token-plugin",
         "echo \"$KUBERNETES_EXEC_INFO\" > \"$(dirname \"$0\")/info.json\"\n"
         "printf '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/"
         "v1\",\"status\":{\"token\":\"%s-%s\"}}' \"$1\" \"$REGION\"\n");
  plugin("cert-plugin", "cat \"$(dirname \"$0\")/cred.json\"\n");

  // The first member is the user name the server should have recorded, not a credential.
  struct Case {
    std::string user;
    std::string yaml;
  } cases[] = {
      {"token-user", "token: tok-1"},
      {"file-user", "tokenFile: token"},
      {"basic-user", "username: bob\npassword: pw"},
      {"cert-user", "client-certificate: c.pem\nclient-key: k.pem"},
      {"cert-user", "client-certificate-data: " + base::base64Encode(cert.cert) +
                        "\nclient-key-data: " + base::base64Encode(cert.key)},
      {"exec-user",
       "exec:\n  apiVersion: client.authentication.k8s.io/v1\n  command: ./token-plugin\n"
       "  args: [exec-tok]\n  env: [{name: REGION, value: eu}]\n  interactiveMode: Never\n"
       "  provideClusterInfo: true"},
      {"exec-cert-user",
       "exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: ./cert-plugin"},
  };
  for (const auto& c : cases) {
    auto client = clientFromUser(c.yaml);
    ASSERT_TRUE(client) << c.user << ": " << client.error().text();
    // A real request is needed here, because loading the kubeconfig alone does not show that the
    // server accepts the credential.
    auto list = client->rest->list(bg(), gvr::kNamespaces, "");
    ASSERT_TRUE(list) << c.user << ": " << list.error().text();
    EXPECT_EQ(lastUser(), c.user);
    // Nothing in this test adds a namespace, so these four are the ones the fake starts with.
    EXPECT_EQ((*list)["items"].size(), 4u);
  }
  // The plugin learnt the cluster it is asked about, and that nobody can answer a prompt.
  auto info = base::parseJSON(readText(fc_.dir.file("info.json")));
  ASSERT_TRUE(info);
  // This follows from "interactiveMode: Never" in the exec entry. The cluster block checked next
  // is present because that entry also sets provideClusterInfo.
  EXPECT_EQ((*info)["spec"]["interactive"], false);
  EXPECT_EQ((*info)["spec"]["cluster"]["server"], fc_.api.url());
  EXPECT_EQ(base::base64Decode(
                (*info)["spec"]["cluster"]["certificate-authority-data"].get<std::string>()),
            fc_.api.caPEM());
}

TEST_F(Auth, RefusedCredentialsAndCertificates) {
  // No user was registered for this token, so the server cannot tell who is asking and answers
  // 401, unlike the 403 a known user gets for lack of rights.
  auto unknown = fc_.client("no-such-token");
  auto r = unknown.rest->get(bg(), gvr::kNamespaces, "", "default");
  ASSERT_FALSE(r);
  EXPECT_TRUE(k8s::isUnauthorized(r.error()));
  EXPECT_EQ(r.error().text(), "Unauthorized");

  // A kubeconfig that trusts another CA does not get to talk to the server.
  TestCA other;
  std::string text = fc_.api.kubeconfigForToken("admin-token");
  std::string ours = base::base64Encode(fc_.api.caPEM());
  // Swaps the authority inside the finished kubeconfig and leaves the rest as it was, so trust is
  // the one thing that differs. The text must contain the encoded authority: otherwise find gives
  // npos and replace throws.
  text.replace(text.find(ours), ours.size(), base::base64Encode(other.certPEM()));
  auto c = k8s::Client::fromKubeconfig(fc_.writeKubeconfig(text), "", {});
  // Loading succeeds because the authority is well formed. The mismatch shows once the TLS
  // handshake checks the server's certificate.
  ASSERT_TRUE(c);
  auto t = c->testConnection(bg());
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().as<base::NetworkError>(), nullptr) << t.error().text();
  EXPECT_EQ(t.error().as<base::NetworkError>()->kind, "certificate");
  EXPECT_THAT(t.error().text(), HasSubstr("certificate")) << t.error().text();
}

TEST_F(Auth, ServerNameOverride) {
  // Adds tls-server-name to the cluster entry, in front of the authority line and with the same
  // four spaces so that the YAML still nests. The connection goes to the same address; what
  // changes is the name the certificate is checked against.
  auto withName = [&](const std::string& name) {
    std::string text = fc_.api.kubeconfigForToken("admin-token");
    auto at = text.find("    certificate-authority-data");
    text.insert(at, "    tls-server-name: " + name + "\n");
    auto c = k8s::Client::fromKubeconfig(fc_.writeKubeconfig(text), "", {});
    EXPECT_TRUE(c);
    return c->testConnection(bg());
  };
  // The fake's certificate covers this name although the URL does not use it, while the second
  // name is not in the certificate and fails the check.
  EXPECT_TRUE(withName("kubernetes.default"));
  auto wrong = withName("api.elsewhere.example");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().as<base::NetworkError>()->kind, "certificate");
}

TEST_F(Auth, ExecCredentialIsReusedUntilItExpires) {
  fc_.api.addTokenUser("t", {"exec-user", {}, {allowAll()}, true});
  // Returns how often the plugin ran while one client made three requests. The script adds a line
  // to a counter file on each start, which sees runs that the server's records could not show.
  auto run = [&](const std::string& expiry) {
    std::string counter = fc_.dir.file("runs");
    // Both calls use the same file, so it is emptied first, or the second count would include the
    // first.
    writeText(counter, "");
    plugin("p", "echo run >> " + counter +
                    "\nprintf '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client."
                    "authentication.k8s.io/v1beta1\",\"status\":{\"token\":\"t\"," +
                    "\"expirationTimestamp\":\"" + expiry + "\"}}'\n");
    auto c =
        clientFromUser("exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: ./p");
    EXPECT_TRUE(c);
    // The same client is used throughout, since a cached credential is of use only within the
    // client that holds it.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(c->rest->serverVersion(bg()));
    // The final newline is trimmed first, as splitting "run\nrun\nrun\n" directly would leave an
    // empty fourth piece.
    return base::split(base::trimSpace(readText(counter)), '\n').size();
  };
  // A credential good until 2100 is fetched once and serves three requests. One that expired in
  // 2000 is stale as soon as it arrives, so each request runs the plugin again, though the token
  // itself still works.
  EXPECT_EQ(run("2100-01-01T00:00:00Z"), 1u);
  EXPECT_EQ(run("2000-01-01T00:00:00Z"), 3u);
}

TEST_F(Auth, ExecPluginFailuresSayWhatWentWrong) {
  // This plugin fails by its exit code, the next by printing something that is not JSON.
  plugin("exit3", "echo oops >&2\nexit 3\n");
  plugin("garbage", "echo not json\n");
  // The answer is well formed and has a token, but it names v1 while the kubeconfig asks for
  // v1beta1, so it has to be refused on the version alone.
  plugin("wrongversion",
         "echo '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/v1\","
         "\"status\":{\"token\":\"x\"}}'\n");
  // The version is right here, but the status holds neither a token nor a certificate.
  plugin("empty",
         "echo '{\"kind\":\"ExecCredential\",\"apiVersion\":\"client.authentication.k8s.io/"
         "v1beta1\",\"status\":{}}'\n");
  struct Case {
    std::string command;
    std::string error;
  } cases[] = {
      {"no-such-plugin-anywhere",
       "getting credentials: exec: executable no-such-plugin-anywhere not found\n\nInstall it"},
      {"./exit3", "getting credentials: exec: executable " + fc_.dir.file("exit3") +
                      " failed with exit code 3"},
      {"./garbage", "getting credentials: decoding stdout: "},
      {"./wrongversion",
       "getting credentials: exec plugin is configured to use API version "
       "client.authentication.k8s.io/v1beta1, plugin returned version "
       "client.authentication.k8s.io/v1"},
      {"./empty", "getting credentials: exec plugin didn't return a token or cert/key pair"},
  };
  for (const auto& c : cases) {
    // The hint is set for each case, but the expected text shows it just for the command that
    // cannot be found, after a blank line.
    auto client = clientFromUser(
        "exec:\n  apiVersion: client.authentication.k8s.io/v1beta1\n  command: " + c.command +
        "\n  installHint: Install it");
    // Making the client succeeds even when the command does not exist: the plugin is run when a
    // request needs credentials, so the failure comes with the first request.
    ASSERT_TRUE(client);
    auto r = client->rest->serverVersion(bg());
    ASSERT_FALSE(r) << c.command;
    // Only the beginning is compared, because the rest can hold details such as the JSON parser's
    // own wording after "decoding stdout: ".
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
  }
}

// A refusal's body is the server's Status when it is one; anything else gives the standard
// words for the code, and members of the wrong type are ignored rather than thrown on.
// The cluster is reached through the proxies kubectl would use: the kubeconfig's proxy-url
// first, else HTTPS_PROXY unless NO_PROXY names the host.
TEST(ClusterProxy, KubeconfigThenEnvironment) {
  // Two proxies are needed to tell which setting won when the kubeconfig and the environment name
  // different ones.
  RecordingProxy proxy, other;
  struct Case {
    const char* name;
    std::string proxyURL;
    std::map<std::string, std::string> env;
    RecordingProxy* expected;  // the proxy asked to tunnel, or none
  } cases[] = {
      {"environment", "", {{"HTTPS_PROXY", proxy.url()}}, &proxy},
      {"lower case", "", {{"https_proxy", proxy.url()}}, &proxy},
      {"kubeconfig wins", other.url(), {{"HTTPS_PROXY", proxy.url()}}, &other},
      {"no_proxy", "", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", ".invalid"}}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxies are shared by the cases and keep their earlier requests, so the no_proxy case
    // compares totals before and after instead of expecting zero.
    size_t before = proxy.requests().size() + other.requests().size();
    k8s::RestConfig cfg;
    // The top-level name "invalid" is reserved and does not resolve, so a request that bypasses
    // the proxies fails without reaching a real server.
    cfg.host = "https://kube.invalid:6443";
    cfg.bearerToken = "t";
    cfg.proxyURL = c.proxyURL;
    // The variables come from the case and are passed in the config, so the test does not have to
    // change those of its own process.
    cfg.env = base::Environment(c.env);
    auto client = k8s::Client::fromConfig(cfg, "");
    ASSERT_TRUE(client) << client.error().text();
    auto v = client->rest->serverVersion(bg());
    ASSERT_FALSE(v);  // the test proxies refuse to tunnel
    if (c.expected == nullptr) {
      // NO_PROXY holds ".invalid", which covers kube.invalid by its suffix, so neither proxy may
      // have seen a request.
      EXPECT_EQ(proxy.requests().size() + other.requests().size(), before);
      continue;
    }
    auto seen = c.expected->requests();
    ASSERT_FALSE(seen.empty());
    // CONNECT names the host and port in clear text, which is how a proxy learns where to open a
    // tunnel for HTTPS.
    EXPECT_TRUE(seen.back().starts_with("CONNECT kube.invalid:6443 ")) << seen.back();
    // The bearer token stays inside the tunnel.
    EXPECT_THAT(seen.back(), Not(HasSubstr("Bearer"))) << seen.back();
  }
}

TEST(StatusErrors, BodiesOfEveryShape) {
  struct Case {
    int status;
    // The expected text is a prefix of the message, while the reason is compared whole.
    std::string body, text, reason;
  } cases[] = {
      {404, R"({"kind":"Status","message":"pods \"x\" not found","reason":"NotFound","code":404})",
       "pods \"x\" not found", "NotFound"},
      {404, R"({"kind":"Status","message":7,"reason":["x"],"code":"404"})",
       "the server could not find the requested resource (get /api/v1/pods)", "NotFound"},
      {500, R"({"kind":5})", R"(an error on the server ("{\"kind\":5}") has prevented)",
       "InternalError"},
      {503, "<html>truncated", "the server is currently unable to handle the request",
       "ServiceUnavailable"},
  };
  for (const auto& c : cases) {
    base::HttpResponse resp{.status = c.status, .body = c.body};
    // The method and path are passed in because the standard words can quote them, as in "(get
    // /api/v1/pods)" for a 404 whose own message cannot be used.
    auto err = k8s::statusError(resp, "GET", "/api/v1/pods");
    EXPECT_TRUE(err.text().starts_with(c.text)) << err.text();
    ASSERT_NE(k8s::statusOf(err), nullptr);
    EXPECT_EQ(k8s::statusOf(err)->reason, c.reason);
    // The code matches the HTTP status even where the body has it as the string "404" or is not a
    // Status at all.
    EXPECT_EQ(k8s::statusOf(err)->code, c.status);
  }
}

// ---------------------------------------------------------------------------------------------
// Verbs

class Rest : public ::testing::Test {
 protected:
  // Must stay above c_: members are built in the order they are declared, and c_ is made from this
  // cluster. In reverse order the client also goes away before its server.
  FakeCluster fc_;
  Client c_ = fc_.client();
  k8s::RestClient& api() { return *c_.rest; }
};

TEST_F(Rest, CreateGetUpdateDeleteWithTheServersRefusals) {
  auto created = api().create(bg(), gvr::kSecrets, "default", secret("s1"));
  ASSERT_TRUE(created) << created.error().text();
  // The secret was sent with stringData, so finding the value in base64 under data shows that the
  // server did the conversion.
  EXPECT_EQ((*created)["data"]["k"], base::base64Encode("v"));
  // Kept for comparison with the version after the update, which has to differ.
  std::string rv = (*created)["metadata"]["resourceVersion"];
  EXPECT_FALSE(rv.empty());
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());
  EXPECT_FALSE((*created)["metadata"]["creationTimestamp"].get<std::string>().empty());

  auto again = api().create(bg(), gvr::kSecrets, "default", secret("s1"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(k8s::isAlreadyExists(again.error()));
  EXPECT_EQ(again.error().text(), "secrets \"s1\" already exists");

  // The update starts from what the server holds now, so it carries the current resourceVersion
  // and is accepted.
  Json live = *api().get(bg(), gvr::kSecrets, "default", "s1");
  live["data"]["k"] = base::base64Encode("v2");
  auto updated = api().update(bg(), gvr::kSecrets, "default", live);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_NE((*updated)["metadata"]["resourceVersion"], rv);
  // The uid identifies the object over its lifetime, so an update keeps it while the
  // resourceVersion moves on.
  EXPECT_EQ((*updated)["metadata"]["uid"], (*created)["metadata"]["uid"]);

  // The same object again carries a resourceVersion that is no longer current.
  auto stale = api().update(bg(), gvr::kSecrets, "default", live);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(k8s::isConflict(stale.error()));
  EXPECT_EQ(stale.error().text(),
            "Operation cannot be fulfilled on secrets \"s1\": the object has been modified; "
            "please apply your changes to the latest version and try again");

  // For a resource outside the core group the message adds the group, hence "deployments.apps"
  // here but plain "secrets" above.
  auto missing = api().get(bg(), gvr::kDeployments, "default", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(k8s::isNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "deployments.apps \"nope\" not found");
  EXPECT_EQ(k8s::statusOf(missing.error())->code, 404);

  // The object names no namespace itself, so the one in the request path counts, and the error is
  // about that namespace and not about the config map.
  auto noNs = api().create(bg(), gvr::kConfigMaps, "nowhere",
                           {{"metadata", {{"name", "cm"}}}, {"data", {{"a", "b"}}}});
  ASSERT_FALSE(noNs);
  EXPECT_TRUE(k8s::isNotFound(noNs.error()));
  EXPECT_EQ(noNs.error().text(), "namespaces \"nowhere\" not found");

  ASSERT_TRUE(api().remove(bg(), gvr::kSecrets, "default", "s1"));
  // Looks into the fake's store directly, so the check does not depend on the client's own get.
  EXPECT_FALSE(fc_.api.get("Secret", "default", "s1"));
  EXPECT_TRUE(k8s::isNotFound(api().remove(bg(), gvr::kSecrets, "default", "s1").error()));
}

TEST_F(Rest, DryRunValidatesAndStoresNothing) {
  // The same options serve create and update below. A dry run goes through the server and returns
  // the object as it would have been stored.
  k8s::WriteOptions dry{.dryRun = true};
  auto r = api().create(bg(), gvr::kSecrets, "default", secret("d"), dry);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["metadata"]["name"], "d");
  EXPECT_FALSE(fc_.api.get("Secret", "default", "d"));
  // Validation still runs: a missing namespace is refused.
  EXPECT_TRUE(
      k8s::isNotFound(api().create(bg(), gvr::kSecrets, "nope", secret("d", "nope"), dry).error()));

  // Stored directly in the fake, so there is an object whose survival the dry-run update and
  // removal can be checked against.
  fc_.api.put(secret("live"));
  Json live = *api().get(bg(), gvr::kSecrets, "default", "live");
  live["data"]["k"] = "Y2hhbmdlZA==";
  ASSERT_TRUE(api().update(bg(), gvr::kSecrets, "default", live, dry));
  // The accepted update carried a different value, yet the stored one is still the original "v".
  EXPECT_EQ((*fc_.api.get("Secret", "default", "live"))["data"]["k"], base::base64Encode("v"));
  ASSERT_TRUE(api().remove(bg(), gvr::kSecrets, "default", "live", {.dryRun = true}));
  EXPECT_TRUE(fc_.api.get("Secret", "default", "live"));
}

TEST_F(Rest, ListSelectorsAndPages) {
  auto labelled = [](std::string name, Json labels) {
    return Json{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", labels}}}};
  };
  // The four objects cover the selector cases: both labels, one label, another value of the same
  // label, and no labels.
  fc_.api.put(labelled("a", {{"app", "web"}, {"tier", "front"}}));
  fc_.api.put(labelled("b", {{"app", "web"}}));
  fc_.api.put(labelled("c", {{"app", "db"}}));
  fc_.api.put(labelled("d", Json::object()));
  // A failed list is recorded as a test failure and gives an empty vector, because reading the
  // items of a failed result would not be valid.
  auto names = [&](k8s::ListOptions o) {
    std::vector<std::string> out;
    auto l = api().list(bg(), gvr::kConfigMaps, "default", o);
    EXPECT_TRUE(l) << l.error().text();
    if (!l) return out;
    for (const auto& i : (*l)["items"]) out.push_back(i["metadata"]["name"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({.labelSelector = "app=web"}), (V{"a", "b"}));
  // An object without the label also satisfies "!=" and "notin", which is why d is in the result
  // next to c.
  EXPECT_EQ(names({.labelSelector = "app!=web"}), (V{"c", "d"}));
  // The comma means that both parts must hold: a and b are web and c is db, but just a has a tier
  // label.
  EXPECT_EQ(names({.labelSelector = "app in (db, web),tier"}), (V{"a"}));
  EXPECT_EQ(names({.labelSelector = "app notin (web)"}), (V{"c", "d"}));
  EXPECT_EQ(names({.labelSelector = "!app"}), (V{"d"}));
  EXPECT_EQ(names({.fieldSelector = "metadata.name=c"}), (V{"c"}));
  // The limit counts matching objects. Without c the matches are a, b and d, so a page of two
  // holds a and b.
  EXPECT_EQ(names({.fieldSelector = "metadata.name!=c", .limit = 2}), (V{"a", "b"}));

  auto page = api().list(bg(), gvr::kConfigMaps, "default", {.limit = 3});
  ASSERT_TRUE(page);
  // Four objects with a page size of three leave one over, and the continue token then fetches
  // exactly that one, d.
  EXPECT_EQ((*page)["metadata"]["remainingItemCount"], 1);
  std::string cont = (*page)["metadata"]["continue"];
  EXPECT_EQ(names({.limit = 3, .continueToken = cont}), (V{"d"}));

  // Servers can select on a few fields only, and others are refused instead of matching nothing.
  auto bad = api().list(bg(), gvr::kConfigMaps, "default", {.fieldSelector = "data.x=1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "field label not supported: data.x");

  // Pods across namespaces, by phase.
  fc_.api.put(podWith("p1", {"c"}, "kube-system"));
  // This pod is in the default namespace and differs in its phase, so a listing that ignored the
  // selector would return two.
  Json pending = podWith("p2", {"c"});
  pending["status"]["phase"] = "Pending";
  fc_.api.put(pending);
  // The empty namespace asks for pods in the whole cluster, so the one in kube-system is found
  // without naming it.
  auto all = api().list(bg(), gvr::kPods, "", {.fieldSelector = "status.phase=Running"});
  ASSERT_TRUE(all);
  ASSERT_EQ((*all)["items"].size(), 1u);
  EXPECT_EQ((*all)["items"][0]["metadata"]["namespace"], "kube-system");
}

// A whole list is read page by page and arrives complete, in the server's order, with no
// continue token left in it.
TEST_F(Rest, WholeListsArriveInPages) {
  // Stored out of order on purpose, so the sorted result below shows that the order is the
  // server's and not that of insertion.
  for (const char* name : {"e", "a", "d", "b", "c"}) {
    fc_.api.put({{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", name}, {"namespace", "default"}}}});
  }
  fc_.api.resetCounters();
  auto all = api().listAll(bg(), gvr::kConfigMaps, "default", {.limit = 2});
  ASSERT_TRUE(all) << all.error().text();
  std::vector<std::string> names;
  for (const auto& i : (*all)["items"]) names.push_back(i["metadata"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // A token left over from an earlier page would tell a reader of the joined list that more is to
  // come.
  EXPECT_FALSE((*all)["metadata"].contains("continue"));
  EXPECT_EQ((*all)["kind"], "ConfigMapList");
  // Five objects in pages of two come as 2, 2 and 1, which takes three requests.
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/default/configmaps"), 3);

  // Without a page size, kubectl's: one request for a short list.
  fc_.api.resetCounters();
  // The callback runs once per page, so this counts pages and not objects. The store holds few
  // objects, and they fit into one.
  size_t pages = 0;
  ASSERT_TRUE(api().listPages(bg(), gvr::kConfigMaps, "default", {}, [&](Json&) { ++pages; }));
  EXPECT_EQ(pages, 1u);
  EXPECT_EQ(fc_.api.requestCount(), 1);

  // A page that fails fails the whole list.
  fc_.api.addFault(
      {.method = "GET", .path = "/api/v1/namespaces/default/configmaps", .status = 500});
  EXPECT_FALSE(api().listAll(bg(), gvr::kConfigMaps, "default", {.limit = 2}));
}

TEST_F(Rest, StatefulSetSpecOutsideTheMutableFieldsIsRefused) {
  Json sts = base::parseYAML(R"(
apiVersion: apps/v1
kind: StatefulSet
metadata: {name: db, namespace: default}
spec:
  serviceName: db
  selector: {matchLabels: {app: db}}
  template:
    metadata: {labels: {app: db}}
    spec: {containers: [{name: db, image: "db:1"}]}
  volumeClaimTemplates:
  - metadata: {name: data}
    spec: {accessModes: [ReadWriteOnce], resources: {requests: {storage: 1Gi}}}
)")
                 .value();
  // The manifest has no resourceVersion, so the updates below are not checked against a version
  // and cannot fail as conflicts.
  ASSERT_TRUE(api().create(bg(), gvr::kStatefulSets, "default", sts));
  // The same manifest again, with a new image and more replicas: allowed.
  sts["spec"]["template"]["spec"]["containers"][0]["image"] = "db:2";
  // Replicas and template are among the fields that may change after creation.
  sts["spec"]["replicas"] = 3;
  auto ok = api().update(bg(), gvr::kStatefulSets, "default", sts);
  ASSERT_TRUE(ok) << ok.error().text();
  // The generation starts at 1 and rises when the spec changes, so one accepted update makes it 2.
  EXPECT_EQ((*ok)["metadata"]["generation"], 2);

  // The claim templates are not among the mutable fields, so asking for a larger volume here has
  // the whole update refused with 422.
  sts["spec"]["volumeClaimTemplates"][0]["spec"]["resources"]["requests"]["storage"] = "5Gi";
  auto refused = api().update(bg(), gvr::kStatefulSets, "default", sts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(k8s::isInvalid(refused.error()));
  EXPECT_EQ(k8s::statusOf(refused.error())->code, 422);
  EXPECT_EQ(refused.error().text(),
            "StatefulSet.apps \"db\" is invalid: spec: Forbidden: updates to statefulset spec for "
            "fields other than 'replicas', 'ordinals', 'template', 'updateStrategy', "
            "'persistentVolumeClaimRetentionPolicy' and 'minReadySeconds' are forbidden");
}

TEST_F(Rest, RulesAreEnforcedAsForbidden) {
  // The rule covers reading secrets in team-a, where the empty string stands for the core API
  // group. The three requests below each leave it in a different way: another namespace, another
  // resource, and a resource without a namespace.
  fc_.api.addTokenUser("dev", {"dev", {}, {allow({"get", "list"}, {""}, {"secrets"}, {"team-a"})}});
  Client dev = fc_.client("dev");
  auto r = dev.rest->list(bg(), gvr::kSecrets, "default");
  ASSERT_FALSE(r);
  EXPECT_TRUE(k8s::isForbidden(r.error()));
  EXPECT_EQ(r.error().text(),
            "secrets is forbidden: User \"dev\" cannot list resource \"secrets\" in API group \"\" "
            "in the namespace \"default\"");
  // A get names one object, so the message has "web" in it, which the refusal of a list does not.
  auto g = dev.rest->get(bg(), gvr::kDeployments, "team-a", "web");
  EXPECT_EQ(g.error().text(),
            "deployments.apps \"web\" is forbidden: User \"dev\" cannot get resource "
            "\"deployments\" in API group \"apps\" in the namespace \"team-a\"");
  // Storage classes belong to no namespace, and the message says "at the cluster scope" instead of
  // naming one.
  auto sc = dev.rest->list(bg(), gvr::kStorageClasses, "");
  EXPECT_EQ(sc.error().text(),
            "storageclasses.storage.k8s.io is forbidden: User \"dev\" cannot list resource "
            "\"storageclasses\" in API group \"storage.k8s.io\" at the cluster scope");
}

TEST_F(Rest, DeadlinesAndInjectedFaults) {
  // The server waits 400 ms and the client 50 ms, so the deadline passes while the answer is still
  // pending.
  fc_.api.setLatency(std::chrono::milliseconds(400));
  auto ctx = base::Context::background().withTimeout(std::chrono::milliseconds(50));
  auto slow = api().get(ctx, gvr::kNamespaces, "", "default");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is<base::DeadlineExceeded>()) << slow.error().text();
  fc_.api.clearFaults();

  // Limited to a single use, so the same request made right after the failure has to succeed.
  fc_.api.addFault({.method = "GET",
                    .path = "/api/v1/namespaces/default",
                    .status = 503,
                    .message = "etcd is sad",
                    .times = 1});
  auto failed = api().get(bg(), gvr::kNamespaces, "", "default");
  ASSERT_FALSE(failed);
  ASSERT_NE(k8s::statusOf(failed.error()), nullptr) << failed.error().text();
  EXPECT_EQ(k8s::statusOf(failed.error())->code, 503);
  EXPECT_EQ(k8s::statusOf(failed.error())->reason, "ServiceUnavailable");
  // The fault's own message is passed on, and the reason is the one that belongs to code 503.
  EXPECT_EQ(failed.error().text(), "etcd is sad");
  EXPECT_TRUE(api().get(bg(), gvr::kNamespaces, "", "default"));  // only once

  fc_.api.addFault({.path = "/api/v1/namespaces/kube-system", .drop = true});
  auto dropped = api().get(bg(), gvr::kNamespaces, "", "kube-system");
  ASSERT_FALSE(dropped);
  // No HTTP answer arrived, so this is a network error without a status. Its kind depends on how
  // the closed connection is noticed, and both forms are accepted.
  ASSERT_NE(dropped.error().as<base::NetworkError>(), nullptr) << dropped.error().text();
  EXPECT_TRUE(dropped.error().as<base::NetworkError>()->kind == "EOF" ||
              dropped.error().as<base::NetworkError>()->kind == "connection reset")
      << dropped.error().text();
}

TEST_F(Rest, ManyRequestsShareOneConnection) {
  // The client has made no request yet, so the connection opened by the first get in the loop is
  // still to be counted.
  fc_.api.resetCounters();
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(api().get(bg(), gvr::kNamespaces, "", "default"));
  EXPECT_EQ(fc_.api.requestCount("GET", "/api/v1/namespaces/default"), 70);
  // Both ends are asked: the server counts the connections it saw and the client those it opened.
  // The requests run one after another, so a single kept-alive connection is enough for the 70.
  EXPECT_EQ(fc_.api.connectionCount(), 1);
  EXPECT_EQ(api().connectionsOpened(), 1);
}

TEST_F(Rest, DiscoveryAndVersion) {
  auto v = api().serverVersion(bg());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["gitVersion"], "v1.30.2");
  auto groups = api().serverGroups(bg());
  ASSERT_TRUE(groups);
  // The core group has no name and comes first, so code that looks for it must expect an empty
  // string.
  EXPECT_EQ((*groups)["groups"][0]["name"], "");
  bool apps = false;
  for (const auto& g : (*groups)["groups"]) apps = apps || g["name"] == "apps";
  EXPECT_TRUE(apps);
  auto res = api().serverResources(bg(), "apps/v1");
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)["groupVersion"], "apps/v1");

  // A CRD makes its kind servable.
  fc_.api.putYAML(R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: gateways.mcp.example.com}
spec:
  group: mcp.example.com
  scope: Namespaced
  names: {plural: gateways, singular: gateway, kind: Gateway}
  versions: [{name: v1alpha1, served: true, storage: true}]
)");
  // Group, version and plural have to match the definition above, since together they make up the
  // request path.
  k8s::GroupVersionResource gw{"mcp.example.com", "v1alpha1", "gateways"};
  // The namespace comes from the call, as the object's metadata has just a name.
  auto cr = c_.rest->create(bg(), gw, "default",
                            {{"apiVersion", "mcp.example.com/v1alpha1"},
                             {"kind", "Gateway"},
                             {"metadata", {{"name", "g1"}}},
                             {"spec", {{"replicas", 2}}}});
  ASSERT_TRUE(cr) << cr.error().text();
  EXPECT_EQ((*c_.rest->get(bg(), gw, "default", "g1"))["spec"]["replicas"], 2);
}

// ---------------------------------------------------------------------------------------------
// Pod logs

class Logs : public Rest {
 protected:
  // Gives times at a fixed distance from one base; negative seconds lie before it. The base has
  // nanoseconds so that the tests notice digits lost in a timestamp.
  base::TimePoint at(int second) {
    return base::parseRFC3339("2024-05-01T10:00:00.123456789Z").value() +
           std::chrono::seconds(second);
  }
  // Pod "web" has one container with a log, and "two" has a pair of them to make an unnamed
  // container ambiguous. The final true puts "crashed" into the log of the previous run and not
  // the current one.
  void SetUp() override {
    fc_.api.put(podWith("web", {"app"}));
    fc_.api.put(podWith("two", {"a", "b"}));
    fc_.api.appendLog("default", "web", "app",
                      {{at(0), "first"}, {at(1), "second"}, {at(2), "third"}});
    fc_.api.appendLog("default", "web", "app", {{at(-60), "crashed"}}, true);
  }
};

TEST_F(Logs, TimestampsTailSinceAndPrevious) {
  auto all = api().podLogs(bg(), "default", "web", {.container = "app", .timestamps = true});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all,
            "2024-05-01T10:00:00.123456789Z first\n2024-05-01T10:00:01.123456789Z second\n"
            "2024-05-01T10:00:02.123456789Z third\n");
  // The container may be left out here because "web" has just one.
  EXPECT_EQ(*api().podLogs(bg(), "default", "web", {.tailLines = 1}), "third\n");
  // Sent with whole seconds: 10:00:01, so the line at 10:00:01.123 is in.
  EXPECT_EQ(*api().podLogs(bg(), "default", "web", {.sinceTime = at(1)}), "second\nthird\n");
  // The earlier run has its own log, so none of the three current lines appear.
  EXPECT_EQ(*api().podLogs(bg(), "default", "web", {.previous = true}), "crashed\n");

  // With two containers the server does not pick one, and its refusal lists the choices.
  auto which = api().podLogs(bg(), "default", "two", {});
  ASSERT_FALSE(which);
  EXPECT_EQ(which.error().text(),
            "a container name must be specified for pod two, choose one of: [a b]");
  EXPECT_TRUE(k8s::isNotFound(api().podLogs(bg(), "default", "ghost", {}).error()));
}

TEST_F(Logs, FollowSeesNewLinesUntilTheLogEnds) {
  std::string got;
  std::thread writer([&] {
    // Wait until the follower has the first three lines, then add more and end the log.
    for (int i = 0; i < 500 && fc_.api.requestCount("GET", "/api/v1/namespaces/default/pods") == 0;
         ++i) {
      // At most 500 rounds of 5 ms, about two and a half seconds, so a follow that does not start
      // cannot block this thread for good.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The same connection object serves other requests while the stream is open.
    EXPECT_TRUE(api().get(bg(), gvr::kPods, "default", "web"));
    fc_.api.appendLog("default", "web", "app", {{at(3), "fourth"}});
    // A followed log stays open until it is ended, so without this the streaming call below would
    // go on waiting.
    fc_.api.endLog("default", "web", "app");
  });
  auto r = api().streamPodLogs(bg(), "default", "web", {.follow = true}, [&](std::string_view d) {
    got += d;
    return true;
  });
  // Must come before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that was not joined ends the whole program.
  writer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got, "first\nsecond\nthird\nfourth\n");
  // The open stream occupies one connection, so the get made meanwhile needed a second.
  EXPECT_EQ(api().connectionsOpened(), 2);

  // The reader may stop early; that is not an error.
  std::string part;
  // Returning false after the first piece stops the stream. A piece may hold several lines, so
  // just its beginning is checked.
  auto stopped = api().streamPodLogs(bg(), "default", "web", {}, [&](std::string_view d) {
    part += d;
    return false;
  });
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(part.starts_with("first"));
}

// Retry-After counts seconds: a server shedding load that asks for one gets at least one,
// not a millisecond (which would spend every retry in a burst the server just turned away).
TEST(Throttling, RetryAfterIsWaitedInSeconds) {
  class BusyOnce : public k8s::Transport {
   public:
    base::Result<base::HttpResponse> send(const base::Context&, const base::HttpRequest&) override {
      // The time is recorded before the answer is chosen, so a size of 1 below means the first
      // request: that one gets 429, and later ones get a version.
      times.push_back(std::chrono::steady_clock::now());
      base::HttpResponse r{.status = times.size() == 1 ? 429 : 200};
      if (r.status == 429) r.headers.set("Retry-After", "1");
      r.body = times.size() == 1 ? R"({"kind":"Status","code":429})"
                                 : R"({"major":"1","minor":"31","gitVersion":"v1.31.0"})";
      return r;
    }
    base::Result<base::HttpResponse> stream(const base::Context& ctx, const base::HttpRequest& req,
                                            const std::function<bool(std::string_view)>&) override {
      return send(ctx, req);
    }
    std::vector<std::chrono::steady_clock::time_point> times;
  };
  // The client talks to this object instead of a network, so the host above is never contacted.
  // The test keeps a shared pointer to read the times afterwards.
  auto busy = std::make_shared<BusyOnce>();
  k8s::RestConfig cfg;
  cfg.host = "https://kube.invalid:6443";
  cfg.bearerToken = "t";
  auto rest = k8s::RestClient::fromConfig(cfg, busy);
  ASSERT_TRUE(rest) << rest.error().text();
  ASSERT_TRUE((*rest)->serverVersion(bg()));
  // Exactly one repeat: the first request was turned away and the second answered.
  ASSERT_EQ(busy->times.size(), 2u);
  // The limit is a little under the full second to allow for the clock and timer not agreeing
  // exactly, yet a wait of one millisecond is far below it.
  EXPECT_GE(busy->times[1] - busy->times[0], std::chrono::milliseconds(950));
}

// Watch events arrive one JSON object per line, in pieces that need not end at a line; a line
// that is not an event is skipped, and the reader may stop the stream.
TEST(Watch, EventsAreSplitAtLinesWhateverTheChunks) {
  class Chunks : public k8s::Transport {
   public:
    // A watch has to use stream(). Should it come through here, the 500 would make it fail.
    base::Result<base::HttpResponse> send(const base::Context&, const base::HttpRequest&) override {
      return base::HttpResponse{.status = 500};
    }
    base::Result<base::HttpResponse> stream(
        const base::Context&, const base::HttpRequest& req,
        const std::function<bool(std::string_view)>& onData) override {
      url = req.url;
      // The first piece ends inside the word MODIFIED, and the second finishes that event without
      // its newline, which arrives at the head of the third piece together with a line that is not
      // JSON. Splitting by piece instead of by line would lose the second event.
      for (std::string_view c : {R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})"
                                 "\n{\"type\":\"MOD",
                                 R"(IFIED","object":{"metadata":{"name":"b"}}})", "\nnot json\n",
                                 R"({"type":"DELETED","object":{"metadata":{"name":"c"}}})"
                                 "\n"}) {
        // Stops as soon as the receiver returns false, so the early end tested below reaches the
        // source.
        if (!onData(c)) break;
      }
      return base::HttpResponse{.status = 200};
    }
    std::string url;
  };
  auto chunks = std::make_shared<Chunks>();
  k8s::RestConfig cfg;
  cfg.host = "https://kube.invalid:6443";
  cfg.bearerToken = "t";
  auto rest = k8s::RestClient::fromConfig(cfg, chunks);
  ASSERT_TRUE(rest) << rest.error().text();
  std::vector<std::string> seen;
  auto all = (*rest)->watch(
      bg(), gvr::kPods, "qf", {.fieldSelector = "metadata.name=controller"},
      [&](const base::Json& e) {
        // Reading with a default gives an empty string for a missing member, which then shows up
        // in the comparison instead of throwing.
        seen.push_back(e.value("type", "") + " " + e["object"]["metadata"].value("name", ""));
        return true;
      });
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED a", "MODIFIED b", "DELETED c"}));
  // The equals sign inside the selector is escaped as %3D, so it cannot be taken for the one that
  // separates a parameter from its value.
  EXPECT_EQ(chunks->url,
            "https://kube.invalid:6443/api/v1/namespaces/qf/"
            "pods?fieldSelector=metadata.name%3Dcontroller&watch=1");

  seen.clear();
  // Refuses more after the first event. The first piece also holds the start of the second event,
  // yet nothing further may be delivered, and stopping this way counts as success.
  auto first = (*rest)->watch(bg(), gvr::kPods, "qf", {}, [&](const base::Json& e) {
    seen.push_back(e.value("type", ""));
    return false;
  });
  EXPECT_TRUE(first);
  EXPECT_EQ(seen, std::vector<std::string>{"ADDED"});
}

}  // namespace
}  // namespace quillfen::testing
