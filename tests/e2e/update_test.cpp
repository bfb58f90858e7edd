// `quillfen update` against a static release server, on a copy of the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "build_info.h"
#include "support/cli_runner.h"
#include "support/release_server.h"

namespace quillfen::testing {
namespace {

namespace fs = std::filesystem;

const std::string kNewBinary = "#!/bin/sh\necho quillfen-new-build\n";

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    base = tree.path() + "/quillfen/cli";
    fs::create_directories(base + "/releases");
    fs::create_directories(base + "/snapshots");
    fs::create_directories(bin.path());
    exe = bin.path() + "/quillfen";
    fs::copy_file(QUILLFEN_BINARY, exe);
    server = std::make_unique<FileServer>(tree.path());
    cli.env["QUILLFEN_RELEASE_URL"] = server->url() + "/quillfen/cli";
    cli.env["TMPDIR"] = tmp.path();
  }
  void publish(const std::string& version, const std::string& dir,
               const std::map<std::string, std::string>& entries, bool withChecksum = true,
               const std::string& badSum = "") {
    std::string asset = "quillfen_" + version + "_Linux_x86_64.tar.gz";
    writeTarGz(base + "/" + dir + "/" + asset, entries);
    if (withChecksum) {
      std::string sum =
          badSum.empty() ? sha256Hex(readText(base + "/" + dir + "/" + asset)) : badSum;
      writeText(base + "/" + dir + "/quillfen_" + version + "_checksums.txt",
                sum + "  " + asset + "\n");
    }
  }
  void versionDoc(const std::string& release, const std::string& snapshot = "",
                  const std::string& date = "") {
    writeText(base + "/version.json", R"({"latest_release":")" + release +
                                          R"(","latest_snapshot":")" + snapshot +
                                          R"(","snapshot_date":")" + date + R"("})");
  }
  RunResult update(const std::vector<std::string>& args, const std::string& input = "") {
    return runProgram(exe, args, cli.env, input, 60);
  }
  bool oldBinaryIntact() {
    auto r = runProgram(exe, {"version"}, cli.env, "", 30);
    return r.status == 0 && r.out.starts_with("Quillfen CLI\n");
  }
  // Files left beside the executable or in the temporary directory.
  size_t leftovers() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++n;
    for (auto& e : fs::directory_iterator(bin.path())) n += e.path().filename() != "quillfen";
    return n;
  }

  TempDir tree, bin, tmp;
  CLI cli;
  std::string base, exe;
  std::unique_ptr<FileServer> server;
};

TEST_F(Update, AlreadyLatestAndCheckModes) {
  versionDoc(std::string("v") + build::kVersion);
  auto same = update({"update"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(
      same.out.starts_with("Quillfen CLI Updater\n====================\nCurrent version: "));
  EXPECT_NE(same.out.find("\n✓ You are already on the latest version!\n"), std::string::npos);

  auto checkForce = update({"update", "--check", "--force"});
  EXPECT_EQ(checkForce.status, 0);
  EXPECT_TRUE(checkForce.out.ends_with("Latest version:  v" + std::string(build::kVersion) + "\n"));

  versionDoc("9.9.9");
  auto check = update({"update", "-c"});
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(
      check.out.ends_with("\n! Update available: " + std::string(build::kVersion) +
                          " → 9.9.9\nRun 'quillfen update' to install the latest version\n"))
      << check.out;
}

TEST_F(Update, PromptAnswers) {
  versionDoc("9.9.9");
  for (const char* answer : {"yes\n", "n\n", "\n", ""}) {
    auto r = update({"update"}, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(
        r.out.ends_with("Do you want to proceed with the update? [y/N]: Update cancelled\n"))
        << r.out;
  }
  EXPECT_TRUE(oldBinaryIntact());
}

TEST_F(Update, InstallsAVerifiedRelease) {
  versionDoc("9.9.9");
  publish("9.9.9", "releases", {{"README.md", "docs"}, {"quillfen", kNewBinary}});
  auto r = update({"update"}, "Y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Downloading from: " + server->url() +
                       "/quillfen/cli/releases/quillfen_9.9.9_Linux_x86_64.tar.gz\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n✓ Successfully updated to version 9.9.9!\n"), std::string::npos);
  auto after = runProgram(exe, {}, cli.env, "", 10);
  EXPECT_EQ(after.out, "quillfen-new-build\n");
  struct stat st {};
  stat(exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Update, SnapshotWhenThereIsNoRelease) {
  versionDoc("none", "", "2026-12-01");
  publish("0.0.1-snapshot", "snapshots", {{"quillfen", kNewBinary}});
  auto r = update({"update", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Latest version:  0.0.1-snapshot (snapshot from 2026-12-01)\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("/snapshots/quillfen_0.0.1-snapshot_Linux_x86_64.tar.gz"),
            std::string::npos);
  EXPECT_EQ(runProgram(exe, {}, cli.env, "", 10).out, "quillfen-new-build\n");
}

TEST_F(Update, RefusalsLeaveTheOldBinary) {
  versionDoc("9.9.9");
  struct Case {
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {[] {}, "failed to download update: download failed: HTTP 404"},
      {[&] {
         publish("9.9.9", "releases", {{"dist/quillfen_1.4.0/quillfen", kNewBinary}});
       },
       "failed to download update: binary not found in archive"},
      {[&] {
         publish("9.9.9", "releases", {{"quillfen", kNewBinary}}, false);
       },
       "failed to download update: checksum verification failed for "
       "quillfen_9.9.9_Linux_x86_64.tar.gz: "},
      {[&] {
         publish("9.9.9", "releases", {{"quillfen", kNewBinary}}, true, std::string(64, 'a'));
       },
       "failed to download update: checksum verification failed for "
       "quillfen_9.9.9_Linux_x86_64.tar.gz: "
       "expected sha256 " +
           std::string(64, 'a')},
  };
  for (auto& c : cases) {
    fs::remove_all(base + "/releases");
    fs::create_directories(base + "/releases");
    c.setup();
    auto r = update({"update", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + c.error), std::string::npos) << r.err;
    EXPECT_TRUE(oldBinaryIntact());
    EXPECT_EQ(leftovers(), 0u);
  }
}

// The whole loop: a release directory packed by the release script from a newer build of this
// program, served as a static tree, is what `update` installs.
class ReleaseLoop : public Update {};

TEST_F(ReleaseLoop, UpdatesToTheReleasedBuild) {
  TempDir dist;
  auto packed = runProgram("/bin/bash",
                           {std::string(QUILLFEN_SOURCE_DIR) + "/scripts/release.sh", "--package",
                            QUILLFEN_NEXT_BINARY, QUILLFEN_NEXT_VERSION, dist.path()},
                           cli.env, "", 120);
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  FileServer releases(dist.path());
  cli.env["QUILLFEN_RELEASE_URL"] = releases.url();

  auto up = update({"update"}, "y\n");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find(std::string("\n✓ Successfully updated to version ") +
                        QUILLFEN_NEXT_VERSION + "!\n"),
            std::string::npos)
      << up.out;

  auto version = runProgram(exe, {"version"}, cli.env, "", 30);
  EXPECT_NE(version.out.find(std::string("  Version:    ") + QUILLFEN_NEXT_VERSION + "\n"),
            std::string::npos)
      << version.out;
  auto check = update({"update", "--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_NE(check.out.find("\n✓ You are already on the latest version!\n"), std::string::npos)
      << check.out;
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace quillfen::testing
