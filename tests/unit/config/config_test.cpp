#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_runner.h"

namespace quillfen::config {
namespace {

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override { env.set("XDG_CONFIG_HOME", dir.path()); }
  void writeFile(const std::string& text) { testing::writeText(file(), text, 0600); }
  std::string file() const { return dir.path() + "/orvaline-quillfen/config.json"; }
  testing::TempDir dir;
  base::Environment env;
};

TEST_F(ConfigStore, EnvironmentOnlyGetsDefaults) {
  env.set("QUILLFEN_TENANT", "acme");
  auto m = ConfigManager::fromEnvironment(env);
  EXPECT_EQ(m.file(), file());
  auto c = m.LoadConfig();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Tenant, "acme");
  EXPECT_EQ(c->ns, "quillfen");
  EXPECT_EQ(c->AuthURL, defaultAuthURL());
  EXPECT_EQ(c->apiUrl, defaultAPIURL());
  EXPECT_EQ(c->ClientID, defaultClientID());
  EXPECT_EQ(defaultClientID().size(), 28u);
  EXPECT_EQ(c->ClientSecret, "");
  EXPECT_EQ(c->PoolID, "");
}

TEST_F(ConfigStore, LoadFailuresInOrder) {
  const std::string noTenant =
      "tenant not configured - set QUILLFEN_TENANT env var or run 'quillfen init --tenant "
      "<tenant>'";
  EXPECT_EQ(ConfigManager::fromEnvironment(env).LoadConfig().error().text(), noTenant);

  writeFile(R"({"tenant": ""})");
  EXPECT_EQ(ConfigManager::fromEnvironment(env).LoadConfig().error().text(), noTenant);
  env.set("QUILLFEN_TENANT", "t");
  EXPECT_EQ(ConfigManager::fromEnvironment(env).LoadConfig()->Tenant, "t");

  env.set("QUILLFEN_CI_MODE", "true");
  EXPECT_EQ(ConfigManager::fromEnvironment(env).LoadConfig().error().text(),
            "client ID required for CI mode - set QUILLFEN_CLIENT_ID env var");
  env.set("QUILLFEN_CLIENT_ID", "cid");
  EXPECT_EQ(ConfigManager::fromEnvironment(env).LoadConfig().error().text(),
            "client secret required for CI mode - set QUILLFEN_CLIENT_SECRET env var");
  // Switch values as strconv-style parsers read them; anything else is off.
  env.set("QUILLFEN_CI_MODE", "yes");
  auto c = ConfigManager::fromEnvironment(env).LoadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ClientID, "cid");
  EXPECT_FALSE(IsCIMode(env));
  for (const char* on : {"1", "t", "T", "TRUE", "True"}) {
    env.set("QUILLFEN_CI_MODE", on);
    EXPECT_TRUE(IsCIMode(env)) << on;
  }
}

TEST_F(ConfigStore, CorruptFileIsAParseErrorWhateverTheEnvironment) {
  writeFile("{not json");
  for (const char* v :
       {"QUILLFEN_TENANT", "QUILLFEN_NAMESPACE", "QUILLFEN_AUTH_URL", "QUILLFEN_CLIENT_ID",
        "QUILLFEN_API_URL", "QUILLFEN_CLIENT_SECRET", "QUILLFEN_POOL_ID"}) {
    env.set(v, "x");
  }
  auto c = ConfigManager::fromEnvironment(env).LoadConfig();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("failed to parse config file: ")) << c.error().text();
}

TEST_F(ConfigStore, EmptyVariableNeverClearsFileValue) {
  writeFile(R"({"tenant":"t1","namespace":"ns1","unknown":5})");
  env.set("QUILLFEN_NAMESPACE", "");
  auto c = ConfigManager::fromEnvironment(env).LoadConfig();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ns, "ns1");
}

TEST_F(ConfigStore, SaveWritesFieldOrderAndOmitsEmptySecretAndPool) {
  auto m = ConfigManager::fromEnvironment(env);
  Config c{"t", "ns", "https://a", "cid", "https://api", "", ""};
  ASSERT_TRUE(m.SaveConfig(c));
  EXPECT_EQ(testing::readText(file()),
            "{\n  \"tenant\": \"t\",\n  \"namespace\": \"ns\",\n  \"auth_url\": \"https://a\",\n"
            "  \"client_id\": \"cid\",\n  \"api_url\": \"https://api\"\n}");
  struct stat st {};
  stat(file().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  stat((dir.path() + "/orvaline-quillfen").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  c.ClientSecret = "s";
  c.PoolID = "p";
  ASSERT_TRUE(m.SaveConfig(c));
  EXPECT_TRUE(testing::readText(file()).ends_with(
      "\"api_url\": \"https://api\",\n  \"client_secret\": \"s\",\n  \"pool_id\": \"p\"\n}"));
}

TEST_F(ConfigStore, OAuthSettings) {
  EXPECT_EQ(GetOAuthScope(env), "ukitg=grsmfp+disrcxp+xjfbu");
  EXPECT_EQ(GetOAuthScope(env).size(), 26u);
  EXPECT_EQ(GetOAuthDeviceURL(env), defaultAuthURL() + "/oauth2/v1/device");
  EXPECT_EQ(GetOAuthTokenURL(env), defaultAuthURL() + "/oauth2/v1/token");
  env.set("QUILLFEN_OAUTH_SCOPE", "openid");
  EXPECT_EQ(GetOAuthScope(env), "openid");
}

}  // namespace
}  // namespace quillfen::config
