/*
 * Pins how settings come together from built-in defaults, a JSON file and QUILLFEN_ variables, and
 * how they are written back. The fixture points XDG_CONFIG_HOME at a temporary directory, so loads
 * and saves stay out of the user's own configuration. A manager is built from an Environment
 * object; loadConfig then combines the file with the variables and reports what is still missing.
 * The tests build a new manager after changing variables, so they do not depend on when the values
 * are read.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_runner.h"

namespace quillfen::config {
namespace {

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", dir_.path()); }
  void writeFile(const std::string& text) { testing::writeText(file(), text, 0600); }
  // Must match the path the manager derives from XDG_CONFIG_HOME, which the first test compares;
  // otherwise writeFile would plant a file that is not read.
  std::string file() const { return dir_.path() + "/orvaline-quillfen/config.json"; }
  testing::TempDir dir_;
  base::Environment env_;
};

TEST_F(ConfigStore, EnvironmentOnlyGetsDefaults) {
  env_.set("QUILLFEN_TENANT", "acme");
  auto m = ConfigManager::fromEnvironment(env_);
  EXPECT_EQ(m.file(), file());
  auto c = m.loadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->tenant, "acme");
  EXPECT_EQ(c->ns, "quillfen");
  EXPECT_EQ(c->authURL, defaultAuthURL());
  EXPECT_EQ(c->apiURL, defaultAPIURL());
  EXPECT_EQ(c->clientID, defaultClientID());
  EXPECT_EQ(defaultClientID().size(), 28u);
  EXPECT_EQ(c->clientSecret, "");
  EXPECT_EQ(c->poolID, "");
}

TEST_F(ConfigStore, LoadFailuresInOrder) {
  // Each step supplies what the last error asked for and so reaches the next check: tenant, then
  // client ID, then secret. The file with the empty tenant stays in place, and its empty value
  // counts as no tenant until the variable supplies "t".
  const std::string noTenant =
      "tenant not configured - set QUILLFEN_TENANT env var or run 'quillfen init --tenant "
      "<tenant>'";
  EXPECT_EQ(ConfigManager::fromEnvironment(env_).loadConfig().error().text(), noTenant);

  writeFile(R"({"tenant": ""})");
  EXPECT_EQ(ConfigManager::fromEnvironment(env_).loadConfig().error().text(), noTenant);
  env_.set("QUILLFEN_TENANT", "t");
  EXPECT_EQ(ConfigManager::fromEnvironment(env_).loadConfig()->tenant, "t");

  // In CI mode the built-in client ID is not accepted as a fallback, though it serves otherwise.
  env_.set("QUILLFEN_CI_MODE", "true");
  EXPECT_EQ(ConfigManager::fromEnvironment(env_).loadConfig().error().text(),
            "client ID required for CI mode - set QUILLFEN_CLIENT_ID env var");
  env_.set("QUILLFEN_CLIENT_ID", "cid");
  EXPECT_EQ(ConfigManager::fromEnvironment(env_).loadConfig().error().text(),
            "client secret required for CI mode - set QUILLFEN_CLIENT_SECRET env var");
  // Switch values as strconv-style parsers read them; anything else is off.
  env_.set("QUILLFEN_CI_MODE", "yes");
  auto c = ConfigManager::fromEnvironment(env_).loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->clientID, "cid");
  EXPECT_FALSE(isCiMode(env_));
  for (const char* on : {"1", "t", "T", "TRUE", "True"}) {
    env_.set("QUILLFEN_CI_MODE", on);
    EXPECT_TRUE(isCiMode(env_)) << on;
  }
}

TEST_F(ConfigStore, CorruptFileIsAParseErrorWhateverTheEnvironment) {
  writeFile("{not json");
  for (const char* v :
       {"QUILLFEN_TENANT", "QUILLFEN_NAMESPACE", "QUILLFEN_AUTH_URL", "QUILLFEN_CLIENT_ID",
        "QUILLFEN_API_URL", "QUILLFEN_CLIENT_SECRET", "QUILLFEN_POOL_ID"}) {
    env_.set(v, "x");
  }
  // The seven variables cover the seven fields of Config, so nothing is needed from the file; the
  // error shows that it is parsed all the same.
  auto c = ConfigManager::fromEnvironment(env_).loadConfig();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("failed to parse config file: ")) << c.error().text();
}

TEST_F(ConfigStore, EmptyVariableNeverClearsFileValue) {
  // The extra key "unknown" must not make the load fail.
  writeFile(R"({"tenant":"t1","namespace":"ns1","unknown":5})");
  env_.set("QUILLFEN_NAMESPACE", "");
  auto c = ConfigManager::fromEnvironment(env_).loadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ns, "ns1");
}

TEST_F(ConfigStore, SaveWritesFieldOrderAndOmitsEmptySecretAndPool) {
  auto m = ConfigManager::fromEnvironment(env_);
  Config c{"t", "ns", "https://a", "cid", "https://api", "", ""};
  ASSERT_TRUE(m.saveConfig(c));
  EXPECT_EQ(testing::readText(file()),
            "{\n  \"tenant\": \"t\",\n  \"namespace\": \"ns\",\n  \"auth_url\": \"https://a\",\n"
            "  \"client_id\": \"cid\",\n  \"api_url\": \"https://api\"\n}");
  struct stat st {};
  stat(file().c_str(), &st);
  // The mask drops the file type and keeps the permission bits. The file can hold a client secret,
  // so only its owner may read it, and the directory below is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  stat((dir_.path() + "/orvaline-quillfen").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  c.clientSecret = "s";
  c.poolID = "p";
  ASSERT_TRUE(m.saveConfig(c));
  EXPECT_TRUE(testing::readText(file()).ends_with(
      "\"api_url\": \"https://api\",\n  \"client_secret\": \"s\",\n  \"pool_id\": \"p\"\n}"));
}

TEST_F(ConfigStore, OAuthSettings) {
  EXPECT_EQ(getOAuthScope(env_), "ukitg=grsmfp+disrcxp+xjfbu");
  EXPECT_EQ(getOAuthScope(env_).size(), 26u);
  EXPECT_EQ(getOAuthDeviceURL(env_), defaultAuthURL() + "/oauth2/v1/device");
  EXPECT_EQ(getOAuthTokenURL(env_), defaultAuthURL() + "/oauth2/v1/token");
  env_.set("QUILLFEN_OAUTH_SCOPE", "openid");
  EXPECT_EQ(getOAuthScope(env_), "openid");
}

}  // namespace
}  // namespace quillfen::config
