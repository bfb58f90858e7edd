// `quillfen uninstall` on a copy of the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/build_paths.h"
#include "support/cli_runner.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A run of `uninstall` deletes the executable it was started from, so each test works on its own
// copy in bin_. The home directory, settings and tokens come from cli_, whose environment is
// handed to the copy.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = bin_.path() + "/quillfen";
    fs::copy_file(quillfenBinary(), exe_);
  }
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    // cli_.run() would start the build's own binary, which a confirmed uninstall would then
    // delete. Only the environment is taken from cli_.
    return runProgram(exe_, args, cli_.env, input, 30);
  }
  TempDir bin_;
  CLI cli_;
  std::string exe_;
};

TEST_F(Uninstall, DryRunShowsWhatWouldGo) {
  auto r = run({"uninstall", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole text is compared, which also shows that the "Configuration" bullet is left out while
  // there is no settings file.
  EXPECT_EQ(
      r.out,
      "Quillfen CLI Uninstaller\n========================\nCLI Binary: " + exe_ +
          "\nConfig File: Not found\n\nThis will permanently remove:\n  • CLI binary: " + exe_ +
          "\n  • Any stored credentials\n\n[DRY RUN] No files were actually removed\n");
  EXPECT_EQ(r.err, "");
  writeText(cli_.home() + "/.quillfen.yaml", "debug: false\n");
  auto withFile = run({"uninstall", "--dry-run"});
  EXPECT_THAT(withFile.out, HasSubstr("Config File: " + cli_.home() + "/.quillfen.yaml\n"));
  EXPECT_THAT(withFile.out, HasSubstr("  • Configuration: " + cli_.home() + "/.quillfen.yaml\n"));
  EXPECT_TRUE(fs::exists(exe_));
}

TEST_F(Uninstall, AnythingButYesCancels) {
  // An empty line takes the default, N, and even the full word "yes" is refused. The tests below
  // confirm with "Y" and "y".
  for (const char* answer : {"n\n", "\n", "yes\n"}) {
    auto r = run({"uninstall"}, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("[y/N]: Uninstall cancelled\n")) << r.out;
    EXPECT_TRUE(fs::exists(exe_));
  }
}

TEST_F(Uninstall, RemovesBinarySettingsAndTokensButKeepsConfiguration) {
  // Creates the configuration that the last check of this test expects to survive.
  ASSERT_EQ(run({"init", "--tenant", "acme"}).status, 0);
  writeText(cli_.tokenFile(), R"({"access_token":"x"})", 0600);
  std::string settingsFile = cli_.home() + "/custom.yaml";
  writeText(settingsFile, "tenant: x\n");
  // With two settings files present, the one named by --config is removed and the default one in
  // the home directory must stay.
  writeText(cli_.home() + "/.quillfen.yaml", "tenant: y\n");
  auto r = run({"uninstall", "--config", settingsFile}, "Y\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Config File: " + settingsFile + "\n"));
  EXPECT_THAT(
      r.out,
      HasSubstr("\nRemoving configuration file... [SUCCESS]\nRemoving CLI binary... [SUCCESS]\n"));
  EXPECT_TRUE(r.out.ends_with(
      "\n✓ Quillfen CLI has been successfully uninstalled!\nThank you for using Quillfen CLI.\n"));
  EXPECT_FALSE(fs::exists(exe_));
  EXPECT_FALSE(fs::exists(settingsFile));
  EXPECT_TRUE(fs::exists(cli_.home() + "/.quillfen.yaml"));
  EXPECT_FALSE(fs::exists(cli_.tokenFile()));
  EXPECT_TRUE(fs::exists(cli_.configFile()));
}

TEST_F(Uninstall, WhatCannotBeRemovedFailsTheRunAndIsListed) {
  // A directory where the settings file is named: unlink refuses it, whoever runs the test.
  std::string settings = cli_.home() + "/settings.d";
  // The inner directory keeps the outer one from being empty, so a removal call that accepts empty
  // directories fails as well.
  fs::create_directories(settings + "/inner");
  auto r = run({"uninstall", "--config", settings}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Removing configuration file... [ERROR]\n  Failed to remove " +
                               settings + ": remove " + settings + ": "));
  // A failed settings file does not stop the run: the binary is still removed, and only what is
  // left is listed.
  EXPECT_TRUE(
      r.out.ends_with("Removing CLI binary... [SUCCESS]\n\n✗ The uninstall is incomplete. "
                      "Still in place:\n  • Configuration: " +
                      settings + "\n"))
      << r.out;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("successfully uninstalled")));
  EXPECT_TRUE(fs::exists(settings));
}

}  // namespace
}  // namespace quillfen::testing
