// `init` and `config` against a real configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

TEST(Init, FirstRunWritesDefaultsAndUpdatesChangeOnlyGivenFlags) {
  CLI cli;
  auto r = cli.run({"init", "--tenant", "acme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("✓ Quillfen CLI configuration updated successfully\nTenant:     acme\n"
                        "Namespace:  quillfen\nAuth URL:   "))
      << r.out;
  EXPECT_EQ(r.out.find("Client ID:"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nYou can now use 'quillfen login' to authenticate.\n"));
  struct stat st {};
  stat(cli.configFile().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_EQ(cli.run({"init", "--namespace", "prod-ns"}).status, 0);
  std::string file = readText(cli.configFile());
  EXPECT_NE(file.find("\"tenant\": \"acme\""), std::string::npos);
  EXPECT_NE(file.find("\"namespace\": \"prod-ns\""), std::string::npos);

  ASSERT_EQ(cli.run({"init", "--tenant", "  acme2 "}).status, 0);
  EXPECT_NE(readText(cli.configFile()).find("\"tenant\": \"acme2\""), std::string::npos);
  ASSERT_EQ(cli.run({"init"}).status, 0);
}

TEST(Init, RefusalsWriteNothing) {
  CLI cli;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"init", "--tenant", "   "}, "tenant cannot be empty"},
      {{"init", "--tenant", "a", "--env", "staging"},
       "invalid environment \"staging\", must be one of: prod, beta, dev, local"},
      {{"init"},
       "tenant is required - either provide --tenant flag or ensure existing configuration has "
       "tenant set"},
  };
  for (const auto& c : cases) {
    auto r = cli.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error + "\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + c.error + "\n")) << r.err;
    EXPECT_FALSE(exists(cli.configFile()));
  }
}

TEST(Init, EnvShortcutsEmptyNamespaceAndCorruptFile) {
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "a", "--env", "local"}).status, 0);
  EXPECT_NE(readText(cli.configFile()).find("\"api_url\": \"http://localhost:5002\""),
            std::string::npos);
  ASSERT_EQ(cli.run({"init", "--env", "local", "--api-url", "https://other.example"}).status, 0);
  EXPECT_NE(readText(cli.configFile()).find("\"api_url\": \"https://other.example\""),
            std::string::npos);

  ASSERT_EQ(cli.run({"init", "--namespace="}).status, 0);
  EXPECT_NE(readText(cli.configFile()).find("\"namespace\": \"\""), std::string::npos);
  EXPECT_NE(cli.run({"config"}).out.find("Namespace:  quillfen\n"), std::string::npos);

  writeText(cli.configFile(), "{corrupt", 0600);
  EXPECT_NE(cli.run({"config"}).out.find("✗ Configuration not found"), std::string::npos);
  EXPECT_EQ(readText(cli.configFile()), "{corrupt");
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  EXPECT_NE(readText(cli.configFile()).find("\"tenant\": \"acme\""), std::string::npos);
}

TEST(Init, SecretFromEnvironmentIsNotPersisted) {
  CLI cli;
  cli.env["QUILLFEN_CLIENT_SECRET"] = "s3cr3t-value";
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  EXPECT_EQ(readText(cli.configFile()).find("s3cr3t-value"), std::string::npos);
}

TEST(Config, ShowsConfigurationOrNotFound) {
  CLI cli;
  auto none = cli.run({"config"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "✗ Configuration not found\nPlease run 'quillfen init --tenant <tenant>' to "
            "initialize\n");
  ASSERT_EQ(cli.run({"init", "--tenant", "acme", "--pool-id", "p1"}).status, 0);
  auto r = cli.run({"config"});
  EXPECT_TRUE(
      r.out.starts_with("Current Configuration\n" + std::string(21, '=') + "\nTenant:     acme\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Pool ID:    p1\n"));
  EXPECT_EQ(r.out.find("Client ID:"), std::string::npos);

  cli.env["QUILLFEN_CI_MODE"] = "true";
  cli.env["QUILLFEN_CLIENT_SECRET"] = "x";
  EXPECT_NE(cli.run({"config"}).out.find("Client ID:  "), std::string::npos);
}

}  // namespace
}  // namespace quillfen::testing
