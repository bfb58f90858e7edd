#include "api/factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_service_api.h"

namespace quillfen::api {
namespace {

using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::FakeServiceAPI;

// The factories read the process environment and the configuration directory; each test gets
// its own and the previous values come back afterwards.
class Factories : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var :
         {"XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "QUILLFEN_TENANT", "QUILLFEN_NAMESPACE",
          "QUILLFEN_AUTH_URL", "QUILLFEN_CLIENT_ID", "QUILLFEN_API_URL", "QUILLFEN_CLIENT_SECRET",
          "QUILLFEN_POOL_ID", "QUILLFEN_CI_MODE", "QUILLFEN_OAUTH_SCOPE",
          "QUILLFEN_OAUTH_DEVICE_URL", "QUILLFEN_OAUTH_TOKEN_URL"}) {
      const char* v = std::getenv(var);
      saved.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(var);
    }
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("QUILLFEN_OAUTH_TOKEN_URL", auth.tokenURL().c_str(), 1);
    api.setDocument(R"({"code":0,"status":"ok","data":{"poolId":"p","apiAuth":{"clientId":"c"}},)"
                    R"("message":"","zeta":1,"alpha":2})");
  }
  void TearDown() override {
    for (const auto& [var, v] : saved) {
      if (v) {
        setenv(var.c_str(), v->c_str(), 1);
      } else {
        unsetenv(var.c_str());
      }
    }
  }
  void writeConfig(config::Config c) {
    c.APIURL = api.url();
    c.AuthURL = auth.url();
    if (c.ClientID.empty()) c.ClientID = "cli-client";
    ASSERT_TRUE(config::NewConfigManager().SaveConfig(c));
  }
  void storeToken(const std::string& access, int64_t expiresIn) {
    auto storage = auth::SecureTokenStorage(config::configDir(), nullptr);
    ASSERT_TRUE(storage.SaveToken(auth::StoredToken::fromResponse(
        auth::TokenResponse{access, "Bearer", "refresh-1", "", expiresIn, ""})));
  }
  std::string tokenFile() const { return config::configDir() + "/auth_token.json"; }

  testing::TempDir dir;
  FakeAuthServer auth;
  FakeServiceAPI api;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  RegistryValues registry{.retryWait = 0s};
};

TEST_F(Factories, InteractiveFetchKeepsTheDocumentAsReceived) {
  writeConfig({.Tenant = "acme"});
  storeToken("stored-access", 3600);
  auto doc = fetchCLIConfig(registry);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->dump(), R"({"code":0,"status":"ok","data":{"poolId":"p","apiAuth":{"clientId":)"
                         R"("c"}},"message":"","zeta":1,"alpha":2})");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, FakeServiceAPI::kConfigPath);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stored-access");
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "default");

  auto data = fetchAPIConfigForReadiness(registry);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->poolId, "p");
  EXPECT_EQ(data->apiAuth.clientId, "c");
}

TEST_F(Factories, RegistryValuesWinOverTheConfigurationAndPoolIsSent) {
  writeConfig({.Tenant = "acme", .PoolID = "pool-7"});
  storeToken("stored-access", 3600);
  FakeServiceAPI other;
  registry.apiURL = other.url() + "/";
  registry.tenant = "globex";
  ASSERT_TRUE(fetchCLIConfig(registry));
  EXPECT_EQ(api.count(), 0u);
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "globex");
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "pool-7");
}

TEST_F(Factories, FailuresNameTheirStep) {
  // No configuration at all.
  auto none = GetAPIClient(true, registry);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");

  writeConfig({.Tenant = "acme"});
  auto noLogin = fetchCLIConfig(registry);
  ASSERT_FALSE(noLogin);
  EXPECT_EQ(noLogin.error().text(),
            "failed to create API client: not authenticated. Please run 'quillfen login' first");

  storeToken("stored-access", 3600);
  api.script({FakeServiceAPI::status(404, R"({"message":"no pool"})")});
  auto missing = fetchCLIConfig(registry);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to get CLI configuration from API: no pool");
  ASSERT_NE(missing.error().as<APIError>(), nullptr);
  EXPECT_EQ(missing.error().as<APIError>()->StatusCode, 404);

  api.setDocument(R"({"data":{"apiAuth":{"clientSecret":"cs-canary")");
  auto truncated = fetchCLIConfig(registry);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().text().starts_with("failed to parse CLI configuration: "));
  EXPECT_EQ(truncated.error().text().find("cs-canary"), std::string::npos);

  // The readiness fetch returns the client's errors as they are.
  api.script({FakeServiceAPI::status(404, R"({"message":"no pool"})")});
  auto ready = fetchAPIConfigForReadiness(registry);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "no pool");
}

TEST_F(Factories, CIModeWithTheSecretInTheEnvironmentUsesClientCredentials) {
  setenv("QUILLFEN_CI_MODE", "true", 1);
  setenv("QUILLFEN_TENANT", "acme", 1);
  setenv("QUILLFEN_CLIENT_ID", "ci-client", 1);
  setenv("QUILLFEN_CLIENT_SECRET", "ci-secret", 1);
  setenv("QUILLFEN_API_URL", api.url().c_str(), 1);
  auto doc = fetchCLIConfig(registry);
  ASSERT_TRUE(doc) << doc.error().text();

  auto grants = auth.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].form.at("grant_type"), "client_credentials");
  EXPECT_EQ(grants[0].form.at("client_id"), "ci-client");
  EXPECT_EQ(grants[0].form.at("client_secret"), "ci-secret");
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].header("Authorization").starts_with("Bearer ci-access-"));
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  EXPECT_FALSE(testing::exists(tokenFile()));
}

TEST_F(Factories, CIModeWithTheSecretOnlyInTheFileUsesTheStoredLogin) {
  writeConfig({.Tenant = "acme", .ClientSecret = "file-secret"});
  setenv("QUILLFEN_CI_MODE", "true", 1);
  auto doc = fetchCLIConfig(registry);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(),
            "failed to create API client: not authenticated. Please run 'quillfen login' first");
  EXPECT_EQ(auth.count(FakeAuthServer::kTokenPath), 0u);
  EXPECT_EQ(api.count(), 0u);
}

}  // namespace
}  // namespace quillfen::api
