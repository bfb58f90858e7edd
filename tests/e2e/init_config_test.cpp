// `init` and `config` against a real configuration directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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
      // Values that would add request headers or reach something other than the service.
      {{"init", "--tenant", "acme\r\nX-Injected: 1"},
       "invalid --tenant: it contains a control character (such as a line break); give the "
       "value without it"},
      {{"init", "--tenant", "acme", "--pool-id", "p1\nX-Injected: 1"},
       "invalid --pool-id: it contains a control character (such as a line break); give the "
       "value without it"},
      {{"init", "--tenant", "acme", "--client-id", "c\tx\x1b[2J"},
       "invalid --client-id: it contains a control character (such as a line break); give the "
       "value without it"},
      {{"init", "--tenant", "acme", "--api-url", "file:///etc/passwd"},
       R"(invalid --api-url "file:///etc/passwd": unsupported scheme "file" (only http and https))"},
      {{"init", "--tenant", "acme", "--auth-url", "auth.example"},
       R"(invalid --auth-url "auth.example": must start with http:// or https://)"},
      {{"init", "--tenant", "acme", "--auth-url", "https://"},
       R"(invalid --auth-url "https://": no host)"},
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
}

// A configuration that cannot be used is never replaced by a fresh one: init stops with the
// cause and leaves the file byte for byte; `config` says what is wrong instead of "not found".
TEST(Init, UnusableFileIsLeftAsItIsAndExplained) {
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  const std::string corrupt = "{\n  \"tenant\": \"acme\",\n  \"api_url\": \n}\n";
  writeText(cli.configFile(), corrupt, 0600);
  auto init = cli.run({"init", "--tenant", "other"});
  EXPECT_EQ(init.status, 1);
  EXPECT_NE(init.err.find("is not valid JSON (fix or remove it, then run init again)"),
            std::string::npos)
      << init.err;
  EXPECT_NE(init.err.find("line 4"), std::string::npos) << init.err;
  EXPECT_EQ(readText(cli.configFile()), corrupt);
  auto shown = cli.run({"config"});
  EXPECT_EQ(shown.status, 1);
  EXPECT_TRUE(shown.out.starts_with("✗ Configuration could not be read: " + cli.configFile() +
                                    " is not valid: "))
      << shown.out;
  EXPECT_NE(shown.out.find("line 4"), std::string::npos) << shown.out;

  // Unreadable: a directory where the file should be (root reads any file whatever its mode).
  std::filesystem::remove(cli.configFile());
  std::filesystem::create_directories(cli.configFile());
  auto unreadable = cli.run({"init", "--tenant", "other"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("cannot read the configuration file"), std::string::npos)
      << unreadable.err;
  EXPECT_TRUE(std::filesystem::is_directory(cli.configFile()));
  EXPECT_NE(cli.run({"config"}).out.find("✗ Configuration could not be read: "), std::string::npos);
}

TEST(Init, WritesThroughALinkAndKeepsTheEnvironmentOut) {
  CLI cli;
  TempDir dotfiles;
  std::string target = dotfiles.file("quillfen.json");
  writeText(target, R"({"tenant": "acme", "api_url": "https://api.example"})", 0600);
  std::filesystem::create_directories(cli.configDir());
  std::filesystem::create_symlink(target, cli.configFile());

  // CI mode: the settings in the environment are used, but only the flag given is written.
  cli.env["QUILLFEN_CI_MODE"] = "true";
  cli.env["QUILLFEN_API_URL"] = "https://ci-only.example";
  cli.env["QUILLFEN_CLIENT_ID"] = "ci-client";
  cli.env["QUILLFEN_CLIENT_SECRET"] = "ci-secret-value";
  auto r = cli.run({"init", "--pool-id", "p7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(cli.configFile()));
  std::string written = readText(target);
  EXPECT_NE(written.find("\"pool_id\": \"p7\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"api_url\": \"https://api.example\""), std::string::npos) << written;
  for (const char* fromEnv : {"ci-only.example", "ci-client", "ci-secret-value"}) {
    EXPECT_EQ(written.find(fromEnv), std::string::npos) << fromEnv << " in " << written;
  }
}

TEST(Init, RepeatedFlagTakesTheLastValueAndSwitchesAreParsedStrictly) {
  CLI cli;
  auto r = cli.run({"init", "--tenant", "first", "--tenant", "second"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readText(cli.configFile()).find("\"tenant\": \"second\""), std::string::npos);

  struct Case {
    std::string value;
    bool warned;
  } cases[] = {{"true", false}, {"1", false}, {"False", false}, {"T", false},
               {"yes", true},   {"on", true}, {"tru", true}};
  for (const auto& c : cases) {
    cli.env["DEBUG"] = c.value;
    auto shown = cli.run({"config"});
    EXPECT_EQ(shown.status, 0) << c.value;
    EXPECT_EQ(shown.err.find("⚠ Warning: ignoring DEBUG=\"" + c.value +
                             "\": not a boolean (use true or false)") != std::string::npos,
              c.warned)
        << c.value << ": " << shown.err;
  }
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
