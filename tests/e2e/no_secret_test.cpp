// One sweep over every command that shows or writes the service's data, the login or the
// cluster's Secrets, with distinctive secret values everywhere: none of them, nor their base64
// forms, may reach standard output, standard error or any file the run writes under its home
// and configuration directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/base64.h"
#include "base/text.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_k8s_client.h"
#include "support/fake_service_api.h"
#include "support/loopback.h"
#include "support/observe_fixtures.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using base::Json;
using V = std::vector<std::string>;

const char* const kClientSecret = "CANARY-client-secret-91";
const char* const kRegistryPassword = "CANARY-registry-password-92";
const char* const kRedisPassword = "CANARY-redis-password-93";
const char* const kDescopeKey = "CANARY-descope-key-94";
const char* const kAccessToken = "CANARY-access-token-95";
const char* const kRefreshToken = "CANARY-refresh-token-96";
const char* const kNewAccessToken = "CANARY-new-access-97";
const char* const kNewRefreshToken = "CANARY-new-refresh-98";
const char* const kClusterSecret = "CANARY-cluster-secret-99";
const char* const kCIClientSecret = "CANARY-ci-client-secret-90";

class NoSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    cli_.env["KUBECONFIG"] = fc_.kubeconfigFor("admin-token");
    cli_.env["QUILLFEN_OAUTH_TOKEN_URL"] = auth_.tokenURL();
    cli_.env["QUILLFEN_API_RETRY_WAIT"] = "1ms";
    ASSERT_EQ(cli_.run({"init", "--tenant", "acme", "--namespace", "qf", "--api-url",
                        service_.url(), "--auth-url", auth_.url()})
                  .status,
              0);
    // Expired, so the first request refreshes it and the new pair is in play too.
    storeToken(cli_, {.access = kAccessToken, .refresh = kRefreshToken, .expiresAt = utcIn(-60)});
    auth_.script(FakeAuthServer::kTokenPath,
                 {FakeAuthServer::token(kNewAccessToken, kNewRefreshToken)});
    service_.setDocument(tenantDocument(Json{
        {"poolId", "pool-7"},
        {"apiAuth",
         {{"tokenUrl", "https://auth.example/oauth2/v1/token"},
          {"clientId", "controller-client"},
          {"clientSecret", kClientSecret},
          {"scopes", Json::array({"mcp"})}}},
        {"regCreds", Json::array({{{"server", "reg.example"},
                                   {"username", "robot"},
                                   {"password", kRegistryPassword}}})},
        {"mcpDeploymentSecrets", {{"environment", "prod"}, {"descopeManagementKey", kDescopeKey}}},
        // The connection test of the Redis setup meets a closed port at once.
        {"redis",
         {{"mode", "manual"},
          {"host", "127.0.0.1"},
          {"port", redisPort_.port()},
          {"password", kRedisPassword}}},
        {"controllerImage", {{"repository", "reg.example/controller"}, {"tag", "1.2"}}}}));
    fc_.api.put({{"apiVersion", "storage.k8s.io/v1"},
                 {"kind", "StorageClass"},
                 {"metadata", {{"name", "local-path"}}},
                 {"provisioner", "rancher.io/local-path"}});
    fc_.api.put({{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "qf"}}}});
    // A labelled Secret of the tenant's own, applied with kubectl: its last-applied annotation
    // holds the value as well.
    Json applied = {{"apiVersion", "v1"},
                    {"kind", "Secret"},
                    {"metadata", {{"name", "tenant-db"}, {"namespace", "qf"}}},
                    {"stringData", {{"password", kClusterSecret}}}};
    Json secret = {
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata",
         {{"name", "tenant-db"},
          {"namespace", "qf"},
          {"labels", {{"app.kubernetes.io/name", "quillfen"}, {"app", "tenant-db"}}},
          {"annotations", {{"kubectl.kubernetes.io/last-applied-configuration", applied.dump()}}}}},
        {"type", "Opaque"},
        {"data", {{"password", base::base64Encode(kClusterSecret)}}}};
    fc_.api.put(secret);
    fc_.api.put(obs::pod("qf", "controller-0", "controller", "Running", {{"controller"}}));
    fc_.api.appendLog("qf", "controller-0", "controller",
                      {{obs::nowTP(), std::string("client_secret=") + kClientSecret}});
  }

  // Every secret value in the forms it may take: as is, base64 (Secret data), the registry's
  // user:password pair in base64 (a pull Secret's auth), and every data value of the cluster's
  // Secrets that carries one (a whole .dockerconfigjson, say).
  std::vector<std::string> forbidden() const {
    std::vector<std::string> out;
    for (const char* s :
         {kClientSecret, kRegistryPassword, kRedisPassword, kDescopeKey, kAccessToken,
          kRefreshToken, kNewAccessToken, kNewRefreshToken, kClusterSecret, kCIClientSecret}) {
      out.push_back(s);
      out.push_back(base::base64Encode(s));
    }
    out.push_back(base::base64Encode(std::string("robot:") + kRegistryPassword));
    for (const auto& s : fc_.api.list("Secret", "qf")) {
      if (!s.contains("data")) continue;
      for (const auto& [key, value] : s["data"].items()) {
        if (!value.is_string()) continue;
        auto plain = base::base64Decode(value.get<std::string>());
        if (plain && plain->find("CANARY-") != std::string::npos) out.push_back(value);
      }
    }
    return out;
  }

  CLI cli_;
  FakeCluster fc_;
  FakeAuthServer auth_;
  FakeServiceAPI service_;
  RefusingPort redisPort_;
};

TEST_F(NoSecret, NoCommandShowsOrWritesASecret) {
  const std::string out = cli_.home();
  struct Run {
    V args;
    bool trace;       // the API client's debug trace (DEBUG in the environment)
    bool ci = false;  // CI mode, the client secret in the environment
  };
  const Run runs[] = {
      {{"api", "config"}, false},
      {{"api", "config", "--json"}, false},
      {{"api", "config", "--debug"}, true},
      {{"api", "config", "--debug", "--json"}, true},
      {{"deploy", "install", "--dry-run", "--show-manifests"}, true},
      {{"deploy", "install"}, true},
      {{"deploy", "upgrade", "--dry-run", "--show-manifests"}, true},
      {{"deploy", "upgrade"}, false},
      // Written for kubectl apply, without the service's document: template values only.
      {{"deploy", "export", "--output-dir", out + "/manifests"}, false},
      {{"deploy", "troubleshoot", "--output-dir", out + "/report"}, false},
      {{"cluster", "readiness", "--json"}, true},
      {{"status", "--verbose"}, false},
      {{"status", "--json"}, false},
      {{"events"}, false},
      {{"deploy", "status", "--verbose"}, false},
      {{"refresh"}, false},
      {{"whoami", "--raw"}, false},
      {{"config"}, false},
      {{"init", "--namespace", "qf"}, false, true},
      {{"config"}, false, true},
      {{"api", "config", "--debug"}, true, true},
      {{"deploy", "upgrade", "--dry-run", "--show-manifests"}, true, true},
  };
  for (const auto& run : runs) {
    auto env = cli_.env;
    if (run.trace) cli_.env["DEBUG"] = "1";
    if (run.ci) {
      cli_.env["QUILLFEN_CI_MODE"] = "true";
      cli_.env["QUILLFEN_CLIENT_ID"] = "ci-client";
      cli_.env["QUILLFEN_CLIENT_SECRET"] = kCIClientSecret;
    }
    auto r = cli_.run(run.args);
    cli_.env = env;
    SCOPED_TRACE(base::join(run.args, " ") + "\n" + r.out + r.err);
    EXPECT_NE(r.status, 128 + 9);  // not killed by the runner's time limit
    for (const auto& s : forbidden()) {
      EXPECT_THAT(r.out, Not(HasSubstr(s))) << s;
      EXPECT_THAT(r.err, Not(HasSubstr(s))) << s;
    }
  }
  // The runs did the work whose output is checked.
  EXPECT_TRUE(fc_.api.get("Secret", "qf", "api-auth"));
  EXPECT_TRUE(fc_.api.get("Secret", "qf", "redis-config"));
  EXPECT_TRUE(exists(out + "/report/troubleshoot-report.json"));
  EXPECT_TRUE(exists(out + "/manifests/api-auth-secret.yaml"));
  EXPECT_THAT(readText(cli_.tokenFile()), HasSubstr(kNewAccessToken));
  auto grants = auth_.requests(FakeAuthServer::kTokenPath);
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.back().form.at("grant_type"), "client_credentials");

  size_t files = 0;
  for (const std::string& dir : {cli_.home(), cli_.configDir()}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      // The login's own store: it holds the token pair by design.
      if (entry.path().filename() == "auth_token.json") continue;
      ++files;
      std::string text = readText(entry.path().string());
      for (const auto& s : forbidden()) {
        EXPECT_THAT(text, Not(HasSubstr(s))) << s << " in " << entry.path();
      }
    }
  }
  EXPECT_GT(files, 10u);
}

}  // namespace
}  // namespace quillfen::testing
