// `init` and `config` against a real configuration directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `init` and `config` through a CLI object and judges each run by its exit status, its output
// and the text of the configuration file left on disk. Every test has its own CLI, but runs within
// a test build on each other: a later run sees the file written by an earlier one, and a change to
// cli.env takes effect from the next run. Successful updates are therefore checked for what they
// keep as well as for what they change, and refusals for leaving the disk as it was.
TEST(Init, FirstRunWritesDefaultsAndUpdatesChangeOnlyGivenFlags) {
  CLI cli;
  auto r = cli.run({"init", "--tenant", "acme"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("✓ Quillfen CLI configuration updated successfully\nTenant:     acme\n"
                        "Namespace:  quillfen\nAuth URL:   "))
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Client ID:")));
  EXPECT_TRUE(r.out.ends_with("\nYou can now use 'quillfen login' to authenticate.\n"));
  struct stat st {};
  // st starts zeroed, so if stat fails the mode stays 0 and the comparison below fails instead of
  // reading garbage.
  stat(cli.configFile().c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // No --tenant here: the tenant stored by the first run satisfies the requirement and has to
  // survive this update.
  ASSERT_EQ(cli.run({"init", "--namespace", "prod-ns"}).status, 0);
  std::string file = readText(cli.configFile());
  EXPECT_THAT(file, HasSubstr("\"tenant\": \"acme\""));
  EXPECT_THAT(file, HasSubstr("\"namespace\": \"prod-ns\""));

  // Surrounding blanks are trimmed before the value is stored, so "  acme2 " ends up as "acme2".
  ASSERT_EQ(cli.run({"init", "--tenant", "  acme2 "}).status, 0);
  EXPECT_THAT(readText(cli.configFile()), HasSubstr("\"tenant\": \"acme2\""));
  // A bare `init` succeeds only because the file already holds a tenant; without a file the same
  // arguments are refused.
  ASSERT_EQ(cli.run({"init"}).status, 0);
}

TEST(Init, RefusalsWriteNothing) {
  // One CLI serves all cases, so a case that wrote a file would also spoil the bare `init` case,
  // which needs the tenant to be missing.
  CLI cli;
  struct Case {
    std::vector<std::string> args;
    // The message alone, without the "Error: " prefix, because the loop looks for it in two forms.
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
    // The message has to appear twice, first prefixed and then bare on the last line. A lone
    // "Error: X" line fails here, since the newline required before X is missing.
    EXPECT_TRUE(r.err.ends_with("\n" + c.error + "\n")) << r.err;
    // Checked after each case rather than once at the end, so the case that wrote a file is the
    // one that fails.
    EXPECT_FALSE(exists(cli.configFile()));
  }
}

TEST(Init, EnvShortcutsEmptyNamespaceAndCorruptFile) {
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "a", "--env", "local"}).status, 0);
  EXPECT_THAT(readText(cli.configFile()), HasSubstr("\"api_url\": \"http://localhost:5002\""));
  // An explicit --api-url wins over the address that --env local would fill in.
  ASSERT_EQ(cli.run({"init", "--env", "local", "--api-url", "https://other.example"}).status, 0);
  EXPECT_THAT(readText(cli.configFile()), HasSubstr("\"api_url\": \"https://other.example\""));

  // An empty value counts as given: it replaces the stored namespace with "", and `config` then
  // shows the default name in its place.
  ASSERT_EQ(cli.run({"init", "--namespace="}).status, 0);
  EXPECT_THAT(readText(cli.configFile()), HasSubstr("\"namespace\": \"\""));
  EXPECT_THAT(cli.run({"config"}).out, HasSubstr("Namespace:  quillfen\n"));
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
  EXPECT_THAT(init.err, HasSubstr("is not valid JSON (fix or remove it, then run init again)"));
  EXPECT_THAT(init.err, HasSubstr("line 4"));
  EXPECT_EQ(readText(cli.configFile()), corrupt);
  auto shown = cli.run({"config"});
  EXPECT_EQ(shown.status, 1);
  // `config` reports the problem on standard output, while `init` above uses standard error; both
  // exit with 1.
  EXPECT_TRUE(shown.out.starts_with("✗ Configuration could not be read: " + cli.configFile() +
                                    " is not valid: "))
      << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("line 4"));

  // Unreadable: a directory where the file should be (root reads any file whatever its mode).
  std::filesystem::remove(cli.configFile());
  // The corrupt file had to be removed first, because a directory cannot be created where a
  // regular file exists.
  std::filesystem::create_directories(cli.configFile());
  auto unreadable = cli.run({"init", "--tenant", "other"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_THAT(unreadable.err, HasSubstr("cannot read the configuration file"));
  EXPECT_TRUE(std::filesystem::is_directory(cli.configFile()));
  EXPECT_THAT(cli.run({"config"}).out, HasSubstr("✗ Configuration could not be read: "));
}

TEST(Init, WritesThroughALinkAndKeepsTheEnvironmentOut) {
  CLI cli;
  TempDir dotfiles;
  std::string target = dotfiles.file("quillfen.json");
  // The target already has a tenant, so the run below can pass --pool-id alone.
  writeText(target, R"({"tenant": "acme", "api_url": "https://api.example"})", 0600);
  // No command has run yet to create the configuration directory, and create_symlink does not make
  // parent directories.
  std::filesystem::create_directories(cli.configDir());
  std::filesystem::create_symlink(target, cli.configFile());

  // CI mode: the settings in the environment are used, but only the flag given is written.
  cli.env["QUILLFEN_CI_MODE"] = "true";
  cli.env["QUILLFEN_API_URL"] = "https://ci-only.example";
  cli.env["QUILLFEN_CLIENT_ID"] = "ci-client";
  cli.env["QUILLFEN_CLIENT_SECRET"] = "ci-secret-value";
  auto r = cli.run({"init", "--pool-id", "p7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Replacing the path by renaming a new file over it would turn the link into a plain file and
  // leave the target stale. Checking the link and then reading the target catches both.
  EXPECT_TRUE(std::filesystem::is_symlink(cli.configFile()));
  std::string written = readText(target);
  EXPECT_THAT(written, HasSubstr("\"pool_id\": \"p7\""));
  // The environment names a different api_url for this run, so finding the file's own value shows
  // that the override was not merged into what gets saved.
  EXPECT_THAT(written, HasSubstr("\"api_url\": \"https://api.example\""));
  for (const char* fromEnv : {"ci-only.example", "ci-client", "ci-secret-value"}) {
    EXPECT_THAT(written, Not(HasSubstr(fromEnv))) << fromEnv << " in " << written;
  }
}

TEST(Init, RepeatedFlagTakesTheLastValueAndSwitchesAreParsedStrictly) {
  CLI cli;
  auto r = cli.run({"init", "--tenant", "first", "--tenant", "second"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(readText(cli.configFile()), HasSubstr("\"tenant\": \"second\""));

  struct Case {
    // Case variants and short forms such as "False" and "T" are accepted, but "yes", "on" and the
    // cut-off "tru" are not. A bad value only brings a warning; the command still succeeds.
    std::string value;
    bool warned;
  } cases[] = {{"true", false}, {"1", false}, {"False", false}, {"T", false},
               {"yes", true},   {"on", true}, {"tru", true}};
  for (const auto& c : cases) {
    cli.env["DEBUG"] = c.value;
    auto shown = cli.run({"config"});
    EXPECT_EQ(shown.status, 0) << c.value;
    // Comparing the search result with c.warned lets one check demand the warning for bad values
    // and its absence for good ones.
    EXPECT_EQ(shown.err.find("⚠ Warning: ignoring DEBUG=\"" + c.value +
                             "\": not a boolean (use true or false)") != std::string::npos,
              c.warned)
        << c.value << ": " << shown.err;
  }
}

TEST(Init, SecretFromEnvironmentIsNotPersisted) {
  CLI cli;
  // CI mode is off here and no file exists yet, so this covers the write that creates the file,
  // not an update of an existing one.
  cli.env["QUILLFEN_CLIENT_SECRET"] = "s3cr3t-value";
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  EXPECT_THAT(readText(cli.configFile()), Not(HasSubstr("s3cr3t-value")));
}

TEST(Config, ShowsConfigurationOrNotFound) {
  CLI cli;
  auto none = cli.run({"config"});
  // Having no configuration is a normal answer with status 0, unlike a file that exists but cannot
  // be used.
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out,
            "✗ Configuration not found\nPlease run 'quillfen init --tenant <tenant>' to "
            "initialize\n");
  ASSERT_EQ(cli.run({"init", "--tenant", "acme", "--pool-id", "p1"}).status, 0);
  auto r = cli.run({"config"});
  // The underline is as long as the heading: "Current Configuration" has 21 characters.
  EXPECT_TRUE(
      r.out.starts_with("Current Configuration\n" + std::string(21, '=') + "\nTenant:     acme\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("Pool ID:    p1\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Client ID:")));

  cli.env["QUILLFEN_CI_MODE"] = "true";
  cli.env["QUILLFEN_CLIENT_SECRET"] = "x";
  // Only the secret is set, yet the Client ID line now appears, where the run without CI mode left
  // it out.
  EXPECT_THAT(cli.run({"config"}).out, HasSubstr("Client ID:  "));
}

TEST(Init, RunsAtOnceKeepEachOthersChanges) {
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  for (int i = 0; i < 10; ++i) {
    // Each round uses new values, so a lost update shows: if round 3 dropped the pool change, the
    // file would still say pool-2.
    std::string ns = "ns-" + std::to_string(i), pool = "pool-" + std::to_string(i);
    RunResult a, b;
    std::thread first([&] { a = cli.run({"init", "--namespace", ns}); });
    b = cli.run({"init", "--pool-id", pool});
    // The join comes before the assertions because a is written by the other thread, and because a
    // failing ASSERT returns at once, which would destroy a thread still joinable and end the
    // process.
    first.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    std::string file = readText(cli.configFile());
    EXPECT_THAT(file, HasSubstr("\"namespace\": \"" + ns + "\"")) << i;
    EXPECT_THAT(file, HasSubstr("\"pool_id\": \"" + pool + "\"")) << i;
  }
}

TEST(Init, AFifoWhereAFileOfOursBelongsIsRefusedAtOnce) {
  // Reading one would wait for a writer that never comes, and hang every command.
  struct Case {
    std::string file;
    std::vector<std::string> args;
  };
  CLI cli;
  ASSERT_EQ(cli.run({"init", "--tenant", "acme"}).status, 0);
  // Each file is paired with a command that has to read it.
  const Case cases[] = {{"config.json", {"config"}}, {"auth_token.json", {"refresh"}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.file);
    std::string saved = cli.configDir() + "/" + tc.file + ".saved";
    std::string path = cli.configDir() + "/" + tc.file;
    // Only config.json exists at this point, so the move, like the restore below, depends on the
    // file being there.
    if (exists(path)) std::filesystem::rename(path, saved);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    auto r = cli.run(tc.args, "", 20);
    EXPECT_EQ(r.status, 1) << r.out;
    // Both streams are searched together, so the check holds whichever one a command uses for its
    // complaint.
    EXPECT_THAT(r.out + r.err,
                HasSubstr(path + " is not a regular file; move it away and try again"));
    // Removing the FIFO and restoring the saved file gives the next case a usable configuration
    // again.
    std::filesystem::remove(path);
    if (exists(saved)) std::filesystem::rename(saved, path);
  }
}

}  // namespace
}  // namespace quillfen::testing
