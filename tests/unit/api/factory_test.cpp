/*
 * Tests how ClientFactory turns configuration, environment and registry values into a working API
 * client, and what it reports when a step fails. The fixture keeps configuration and tokens in a
 * temporary directory and points the run at fake authorization and API servers. A test first
 * prepares the file, the stored token or the environment, and then calls factory(), which loads
 * the configuration anew, so the preparation has to come before that call. The servers' recorded
 * requests then show which credentials, tenant and pool were used.
 */
#include "api/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "support/cli_runner.h"
#include "support/fake_auth_server.h"
#include "support/fake_service_api.h"

namespace quillfen::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;
using testing::FakeAuthServer;
using testing::FakeServiceAPI;

// The factories get their environment and configuration directory from the test; the keyring is
// switched off (libsecret reads the process environment itself).
class Factories : public ::testing::Test {
 protected:
  // The bus address is a variable of the whole process, so its old value is kept for TearDown;
  // savedBus_ stays empty if there was none, which is different from an empty value.
  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus) savedBus_ = bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    env_.set("XDG_CONFIG_HOME", dir_.path());
    env_.set("QUILLFEN_OAUTH_TOKEN_URL", auth_.tokenURL());
    // zeta stands before alpha so that a fetch which sorted the members would be noticed.
    api_.setDocument(R"({"code":0,"status":"ok","data":{"poolId":"p","apiAuth":{"clientId":"c"}},)"
                     R"("message":"","zeta":1,"alpha":2})");
  }
  // Puts back the exact earlier state: the old value, or no variable at all.
  void TearDown() override {
    if (savedBus_) {
      setenv("DBUS_SESSION_BUS_ADDRESS", savedBus_->c_str(), 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // The factories as a run builds them: over the configuration as it stands now.
  ClientFactory factory() const {
    // The factory holds a pointer to out_ and a callback into this fixture, so it must not outlive
    // the test. out_ is mutable because this method is const.
    return ClientFactory(
        config::ConfigManager::fromEnvironment(env_).loadConfig(), env_, registry_,
        {.reporter = &out_, .http = base::networkTransport, .tokenStorage = [this] {
           return auth::SecureTokenStorage::create(config::configDir(env_));
         }});
  }
  // Both URLs are always overwritten with those of the fake servers, and the client ID is filled
  // in only when the test gave none.
  void writeConfig(config::Config c) {
    c.apiURL = api_.url();
    c.authURL = auth_.url();
    if (c.clientID.empty()) c.clientID = "cli-client";
    ASSERT_TRUE(config::ConfigManager::fromEnvironment(env_).saveConfig(c));
  }
  // Writes to the same directory that the factory's own storage opens, so the token is found there
  // as if from an earlier login.
  void storeToken(const std::string& access, int64_t expiresIn) {
    auto storage = auth::SecureTokenStorage(config::configDir(env_), nullptr);
    ASSERT_TRUE(storage.saveToken(auth::StoredToken::fromResponse(
        auth::TokenResponse{access, "Bearer", "refresh-1", "", expiresIn, ""})));
  }
  std::string tokenFile() const { return config::configDir(env_) + "/auth_token.json"; }

  testing::TempDir dir_;
  FakeAuthServer auth_;
  FakeServiceAPI api_;
  base::Environment env_;
  std::optional<std::string> savedBus_;
  mutable base::RecordingReporter out_;
  // A wait of zero keeps any retry from slowing the tests down.
  RegistryValues registry_{.retryWait = 0s};
};

// The whole document comes back, including members the typed view does not know, in the order
// received.
TEST_F(Factories, InteractiveFetchKeepsTheDocumentAsReceived) {
  writeConfig({.tenant = "acme"});
  storeToken("stored-access", 3600);
  auto doc = factory().fetchCLIConfig(base::Context());
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->dump(), R"({"code":0,"status":"ok","data":{"poolId":"p","apiAuth":{"clientId":)"
                         R"("c"}},"message":"","zeta":1,"alpha":2})");
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, FakeServiceAPI::kConfigPath);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer stored-access");
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  // No pool was configured, so the header carries default.
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "default");

  // The readiness fetch reads the same document but returns only its typed data part.
  auto data = factory().fetchAPIConfigForReadiness(base::Context());
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->poolID, "p");
  EXPECT_EQ(data->apiAuth.clientID, "c");
}

// The file names api_ and acme while the registry names another server and globex. The requests
// must all go to the other server, yet the pool still comes from the file, since the registry sets
// none. The added slash checks that the URL is cleaned up.
TEST_F(Factories, RegistryValuesWinOverTheConfigurationAndPoolIsSent) {
  writeConfig({.tenant = "acme", .poolID = "pool-7"});
  storeToken("stored-access", 3600);
  FakeServiceAPI other;
  registry_.apiURL = other.url() + "/";
  registry_.tenant = "globex";
  ASSERT_TRUE(factory().fetchCLIConfig(base::Context()));
  EXPECT_EQ(api_.count(), 0u);
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "globex");
  EXPECT_EQ(reqs[0].header("X-Pool-Id"), "pool-7");
}

// The steps build on each other: each block supplies what the one before lacked, first the
// configuration, then the token, then an answer from the server. Their order cannot be changed.
TEST_F(Factories, FailuresNameTheirStep) {
  // No configuration at all.
  auto none = factory().getApiClient(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "configuration not initialized. Please run 'quillfen init --tenant <tenant>' first");

  writeConfig({.tenant = "acme"});
  auto noLogin = factory().fetchCLIConfig(base::Context());
  ASSERT_FALSE(noLogin);
  EXPECT_EQ(noLogin.error().text(),
            "failed to create API client: not authenticated. Please run 'quillfen login' first");

  storeToken("stored-access", 3600);
  api_.script({FakeServiceAPI::status(404, R"({"message":"no pool"})")});
  auto missing = factory().fetchCLIConfig(base::Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "failed to get CLI configuration from API: no pool");
  // The added prefix wraps the API error without hiding it, so callers can still read the status
  // code.
  ASSERT_NE(missing.error().as<APIError>(), nullptr);
  EXPECT_EQ(missing.error().as<APIError>()->statusCode, 404);

  // The document is cut off inside a secret, so the parser's message must not quote the text
  // around the failure.
  api_.setDocument(R"({"data":{"apiAuth":{"clientSecret":"cs-canary")");
  auto truncated = factory().fetchCLIConfig(base::Context());
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().text().starts_with("failed to parse CLI configuration: "));
  EXPECT_THAT(truncated.error().text(), Not(HasSubstr("cs-canary")));

  // The readiness fetch returns the client's errors as they are.
  api_.script({FakeServiceAPI::status(404, R"({"message":"no pool"})")});
  auto ready = factory().fetchAPIConfigForReadiness(base::Context());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().text(), "no pool");
}

// No file is written and no login stored: the environment alone is enough. The client asks for one
// token with its own secret, uses it for the request and leaves no token file behind.
TEST_F(Factories, CIModeWithTheSecretInTheEnvironmentUsesClientCredentials) {
  env_.set("QUILLFEN_CI_MODE", "true");
  env_.set("QUILLFEN_TENANT", "acme");
  env_.set("QUILLFEN_CLIENT_ID", "ci-client");
  env_.set("QUILLFEN_CLIENT_SECRET", "ci-secret");
  env_.set("QUILLFEN_API_URL", api_.url());
  auto doc = factory().fetchCLIConfig(base::Context());
  ASSERT_TRUE(doc) << doc.error().text();

  auto grants = auth_.requests(FakeAuthServer::kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].form.at("grant_type"), "client_credentials");
  EXPECT_EQ(grants[0].form.at("client_id"), "ci-client");
  EXPECT_EQ(grants[0].form.at("client_secret"), "ci-secret");
  auto reqs = api_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].header("Authorization").starts_with("Bearer ci-access-"));
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "acme");
  EXPECT_FALSE(testing::exists(tokenFile()));
}

// A secret in the file does not switch on the client credentials grant, even in CI mode. With no
// stored login the run fails before either server is contacted.
TEST_F(Factories, CIModeWithTheSecretOnlyInTheFileUsesTheStoredLogin) {
  writeConfig({.tenant = "acme", .clientSecret = "file-secret"});
  env_.set("QUILLFEN_CI_MODE", "true");
  auto doc = factory().fetchCLIConfig(base::Context());
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(),
            "failed to create API client: not authenticated. Please run 'quillfen login' first");
  EXPECT_EQ(auth_.count(FakeAuthServer::kTokenPath), 0u);
  EXPECT_EQ(api_.count(), 0u);
}

}  // namespace
}  // namespace quillfen::api
