// `quillfen update` against a static release server, on a copy of the built binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "build_info.h"
#include "support/build_paths.h"
#include "support/cli_runner.h"
#include "support/release_server.h"

namespace quillfen::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// A script stands in for a new build. It passes the updater's check for a program of this
// platform, and its output differs from the real binary's, so running exe_ tells which of the two
// is installed.
const std::string kNewBinary = "#!/bin/sh\necho quillfen-new-build\n";

// Each test describes a release with versionDoc(), adds archives with publish() and then runs
// update() on the copy in bin_. The server hands out tree_ as it stands at the time of a request,
// so files may be written or replaced after SetUp(). The program's temporary files go to tmp_,
// which lets leftovers() look at both places an update could litter.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = tree_.path() + "/quillfen/cli";
    fs::create_directories(base_ + "/releases");
    fs::create_directories(base_ + "/snapshots");
    fs::create_directories(bin_.path());
    exe_ = bin_.path() + "/quillfen";
    fs::copy_file(quillfenBinary(), exe_);
    server_ = std::make_unique<FileServer>(tree_.path());
    cli_.env["QUILLFEN_RELEASE_URL"] = server_->url() + "/quillfen/cli";
    // A private temporary directory, so that leftovers() counts this program's files and not those
    // of other processes.
    cli_.env["TMPDIR"] = tmp_.path();
  }
  // Writes the archive under the name the updater asks for and, unless withChecksum is false, a
  // checksums file with one "sum, two spaces, asset" line. A non-empty badSum takes the place of
  // the real sum.
  void publish(const std::string& version, const std::string& dir,
               const std::map<std::string, std::string>& entries, bool withChecksum = true,
               const std::string& badSum = "") {
    std::string asset = "quillfen_" + version + "_Linux_x86_64.tar.gz";
    writeTarGz(base_ + "/" + dir + "/" + asset, entries);
    if (withChecksum) {
      // The sum is taken from the file on disk, so the archive has to be written first.
      std::string sum =
          badSum.empty() ? sha256Hex(readText(base_ + "/" + dir + "/" + asset)) : badSum;
      writeText(base_ + "/" + dir + "/quillfen_" + version + "_checksums.txt",
                sum + "  " + asset + "\n");
    }
  }
  // The arguments are pasted into the JSON without escaping. A backslash sequence in them is
  // therefore decoded by the program's JSON parser, which the terminal test below depends on.
  void versionDoc(const std::string& release, const std::string& snapshot = "",
                  const std::string& date = "") {
    writeText(base_ + "/version.json", R"({"latest_release":")" + release +
                                           R"(","latest_snapshot":")" + snapshot +
                                           R"(","snapshot_date":")" + date + R"("})");
  }
  RunResult update(const std::vector<std::string>& args, const std::string& input = "") {
    return runProgram(exe_, args, cli_.env, input, 60);
  }
  // Runs the file instead of only looking for it: a truncated or replaced executable would fail to
  // start or print something other than the version header.
  bool oldBinaryIntact() {
    auto r = runProgram(exe_, {"version"}, cli_.env, "", 30);
    return r.status == 0 && r.out.starts_with("Quillfen CLI\n");
  }
  // Files left beside the executable or in the temporary directory.
  size_t leftovers() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp_.path())) ++n;
    // The comparison adds 1 for each entry that is not the executable itself, such as a
    // half-written replacement beside it.
    for (auto& e : fs::directory_iterator(bin_.path())) n += e.path().filename() != "quillfen";
    return n;
  }

  TempDir tree_, bin_, tmp_;
  CLI cli_;
  std::string base_, exe_;
  // Declared last and so destroyed first: the server is gone before tree_ removes the files it
  // serves.
  std::unique_ptr<FileServer> server_;
};

TEST_F(Update, AlreadyLatestAndCheckModes) {
  // The document may write the version with a leading "v"; it still counts as equal to the
  // built-in version without one.
  versionDoc(std::string("v") + build::kVersion);
  auto same = update({"update"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(
      same.out.starts_with("Quillfen CLI Updater\n====================\nCurrent version: "));
  EXPECT_THAT(same.out, HasSubstr("\n✓ You are already on the latest version!\n"));

  // With both flags the output ends at the latest version: neither the "already on the latest
  // version" line nor an offer follows it.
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
  // The last answer is empty, so runProgram() closes stdin at once. End of input counts as a no,
  // like an empty line, and a cancelled update still exits with 0.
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
  // The archive holds a second file ahead of the program, so the updater has to pick the entry by
  // name.
  publish("9.9.9", "releases", {{"README.md", "docs"}, {"quillfen", kNewBinary}});
  auto r = update({"update"}, "Y\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Downloading from: " + server_->url() +
                               "/quillfen/cli/releases/quillfen_9.9.9_Linux_x86_64.tar.gz\n"));
  EXPECT_THAT(r.out, HasSubstr("\n✓ Successfully updated to version 9.9.9!\n"));
  auto after = runProgram(exe_, {}, cli_.env, "", 10);
  EXPECT_EQ(after.out, "quillfen-new-build\n");
  struct stat st {};
  stat(exe_.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100755 becomes 0755. The installed
  // program must be executable whatever mode its temporary file had.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_EQ(leftovers(), 0u);
}

// Release servers and mirrors answer with redirects to where the files are.
TEST_F(Update, FollowsARedirectingReleaseServer) {
  versionDoc("9.9.9");
  publish("9.9.9", "releases", {{"quillfen", kNewBinary}});
  httplib::Server redirector;
  std::string target = server_->url();
  // Only the host and port change; the path is kept, so the version document, the checksums and
  // the archive are each redirected to their own place on the fixture's server.
  redirector.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(target + req.path);
  });
  // Binding before the thread starts gives the port number at once. The wait below then makes sure
  // the server accepts requests before the program is run.
  int port = redirector.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { redirector.listen_after_bind(); });
  while (!redirector.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cli_.env["QUILLFEN_RELEASE_URL"] = "http://127.0.0.1:" + std::to_string(port) + "/quillfen/cli";
  auto r = update({"update", "--force"});
  // Stop and join come before the ASSERT: a failing ASSERT returns from the test, and destroying a
  // std::thread that is still joinable ends the whole process.
  redirector.stop();
  serving.join();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(runProgram(exe_, {}, cli_.env, "", 10).out, "quillfen-new-build\n");
}

TEST_F(Update, SnapshotWhenThereIsNoRelease) {
  // "none" as the release, together with an empty snapshot name, makes the program fall back to
  // 0.0.1-snapshot in the snapshots directory. The date is only shown; it is not part of the file
  // name.
  versionDoc("none", "", "2026-12-01");
  publish("0.0.1-snapshot", "snapshots", {{"quillfen", kNewBinary}});
  auto r = update({"update", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Latest version:  0.0.1-snapshot (snapshot from 2026-12-01)\n"));
  EXPECT_THAT(r.out, HasSubstr("/snapshots/quillfen_0.0.1-snapshot_Linux_x86_64.tar.gz"));
  EXPECT_EQ(runProgram(exe_, {}, cli_.env, "", 10).out, "quillfen-new-build\n");
}

TEST_F(Update, RefusalsLeaveTheOldBinary) {
  versionDoc("9.9.9");
  // One refusal: setup fills the releases directory, and error is the start of the expected
  // message after "Error: ". The version document is the same for all cases, and --force in the
  // loop shows that the flag does not lift these checks.
  struct Case {
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {[] {}, "failed to download update: download failed: HTTP 404"},
      {[&] {
         // The last part of the path is right, but the entry lies in subdirectories, and the
         // updater does not take it for the program.
         publish("9.9.9", "releases", {{"dist/quillfen_1.4.0/quillfen", kNewBinary}});
       },
       "failed to download update: binary not found in archive"},
      {[&] {
         // A correct archive without a checksums file is refused, not installed unchecked.
         publish("9.9.9", "releases", {{"quillfen", kNewBinary}}, false);
       },
       "failed to download update: checksum verification failed for "
       "quillfen_9.9.9_Linux_x86_64.tar.gz: "},
      {[&] {
         // publish() records the true sum of this archive, so verification passes and the refusal
         // comes from the later look at the content.
         publish("9.9.9", "releases", {{"quillfen", ""}});
       },
       "failed to download update: the program in the archive is empty"},
      {[&] {
         publish("9.9.9", "releases", {{"quillfen", "<html>moved</html>"}});
       },
       "failed to download update: the file in the archive is not a program for this platform"},
      // A checksums file that vouches for other assets only vouches for nothing here.
      {[&] {
         // publish() writes a matching checksums file, which the next statement overwrites. The
         // other order would leave the good one in place and the update would succeed.
         publish("9.9.9", "releases", {{"quillfen", kNewBinary}});
         writeText(base_ + "/releases/quillfen_9.9.9_checksums.txt",
                   std::string(64, 'b') + "  quillfen_9.9.9_Darwin_arm64.tar.gz\n" +
                       std::string(64, 'c') + "  quillfen_9.9.9_Linux_x86_64.zip\n");
       },
       "failed to download update: checksum verification failed for "
       "quillfen_9.9.9_Linux_x86_64.tar.gz: quillfen_9.9.9_checksums.txt has no entry for it"},
      {[&] {
         // The false sum has the 64 hex digits of a real SHA-256, so the case tests a mismatch and
         // not a malformed entry.
         publish("9.9.9", "releases", {{"quillfen", kNewBinary}}, true, std::string(64, 'a'));
       },
       "failed to download update: checksum verification failed for "
       "quillfen_9.9.9_Linux_x86_64.tar.gz: "
       "expected sha256 " +
           std::string(64, 'a')},
  };
  for (auto& c : cases) {
    // Emptied before each case, so that an archive or checksums file from the case before cannot
    // change the result. The first case relies on finding nothing there.
    fs::remove_all(base_ + "/releases");
    fs::create_directories(base_ + "/releases");
    c.setup();
    auto r = update({"update", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error: " + c.error));
    EXPECT_TRUE(oldBinaryIntact());
    EXPECT_EQ(leftovers(), 0u);
  }
}

// A release server whose answers never end, the version document or a missing archive's error
// page: the run ends with a clear error, holding a bounded answer, and leaves nothing behind.
TEST_F(Update, EndlessAnswersEndTheRun) {
  httplib::Server endless;
  auto serveEndless = [](int status) {
    return [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // Chunked transfer announces no length, so the program cannot refuse the answer up front and
      // has to count what arrives. 4096 blocks of 64 KiB make 256 MiB, while the 4 MiB limit is
      // reached after 64 blocks. is_writable() ends the loop once the client has hung up.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::string block(64 * 1024, '{');
        // Bounded, so that the server stops by itself.
        for (int i = 0; i < 4096 && sink.is_writable(); ++i) sink.write(block.data(), block.size());
        sink.done();
        return true;
      });
    };
  };
  endless.Get("/endless/version.json", serveEndless(200));
  // A proper version document lets this run get past the version check, so that it fails at the
  // archive, whose 404 comes with an endless body.
  endless.Get("/missing/version.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"latest_release":"9.9.9"})", "application/json");
  });
  endless.Get(R"(/missing/releases/.*)", serveEndless(404));
  int port = endless.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { endless.listen_after_bind(); });
  while (!endless.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  // The same server plays both parts: the path prefix decides whether the version document or the
  // archive is endless.
  cli_.env["QUILLFEN_RELEASE_URL"] = url + "/endless";
  auto check = update({"update", "--check"});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_THAT(check.err, HasSubstr("failed to check for updates: "));
  EXPECT_THAT(check.err, HasSubstr("the answer is larger than 4 MiB"));

  cli_.env["QUILLFEN_RELEASE_URL"] = url + "/missing";
  auto download = update({"update", "--force"});
  EXPECT_EQ(download.status, 1) << download.err;
  EXPECT_THAT(download.err, HasSubstr("failed to download update: "));
  EXPECT_THAT(download.err, HasSubstr("the answer is larger than 4 MiB"));
  EXPECT_TRUE(oldBinaryIntact());
  EXPECT_EQ(leftovers(), 0u);
  // The checks above are EXPECTs, which go on after a failure, so this point is reached and the
  // thread is joined. An ASSERT among them could return with the thread still running.
  endless.stop();
  serving.join();
}

TEST_F(Update, OnlyNewerVersionsAreOfferedUnlessForced) {
  // An older release (a server rolled back, or a stale mirror) is no update.
  versionDoc("0.0.9");
  // Published even though the first two runs must not fetch it: the forced run at the end installs
  // it. The test needs a build version above 0.0.9, as others here need one below 9.9.9.
  publish("0.0.9", "releases", {{"quillfen", kNewBinary}});
  auto older = update({"update"});
  EXPECT_EQ(older.status, 0) << older.err;
  EXPECT_THAT(older.out, HasSubstr("\n✓ You are already on the latest version!\n"));
  auto check = update({"update", "--check"});
  EXPECT_THAT(check.out, Not(HasSubstr("Update available")));
  EXPECT_TRUE(oldBinaryIntact());
  // --force goes back to it.
  auto forced = update({"update", "--force"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(runProgram(exe_, {}, cli_.env, "", 10).out, "quillfen-new-build\n");
}

TEST_F(Update, WhatTheServerSaysCannotSteerTheDownloadOrTheTerminal) {
  // The version becomes part of the download path, where the "../" parts would lead out of the
  // releases directory. It is refused as a version, even with --force.
  versionDoc("9.9.9/../../../elsewhere/x");
  auto steered = update({"update", "--force"});
  EXPECT_EQ(steered.status, 1);
  EXPECT_THAT(steered.err, HasSubstr("the release server names an invalid version"));
  EXPECT_TRUE(oldBinaryIntact());

  versionDoc("none", "", R"(2026-12-01\u001b]0;owned\u0007\u001b[2J)");
  publish("0.0.1-snapshot", "snapshots", {{"quillfen", kNewBinary}});
  auto r = update({"update", "--check", "--force"});
  EXPECT_THAT(r.out, HasSubstr("(snapshot from 2026-12-01)\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b")));
}

// The whole loop: a release directory packed by the release script from a newer build of this
// program, served as a static tree, is what `update` installs.
class ReleaseLoop : public Update {};

TEST_F(ReleaseLoop, UpdatesToTheReleasedBuild) {
  TempDir dist;
  // The script packs the newer build into dist, which then has the layout of a release server's
  // root.
  auto packed = runProgram("/bin/bash",
                           {std::string(sourceDir()) + "/scripts/release.sh", "--package",
                            quillfenNextBinary(), QUILLFEN_NEXT_VERSION, dist.path()},
                           cli_.env, "", 120);
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  FileServer releases(dist.path());
  // Replaces the address set in SetUp(). Here dist itself is the root, so no path follows the host
  // and port.
  cli_.env["QUILLFEN_RELEASE_URL"] = releases.url();

  // No --force: the update is offered only because the packed version is newer than the running
  // one.
  auto up = update({"update"}, "y\n");
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_THAT(up.out, HasSubstr(std::string("\n✓ Successfully updated to version ") +
                                QUILLFEN_NEXT_VERSION + "!\n"));

  auto version = runProgram(exe_, {"version"}, cli_.env, "", 30);
  EXPECT_THAT(version.out, HasSubstr(std::string("  Version:    ") + QUILLFEN_NEXT_VERSION + "\n"));
  // The installed build now does the asking. It has to find its own version in the same document,
  // which shows that the stamp in the program and the one in the release agree.
  auto check = update({"update", "--check"});
  EXPECT_EQ(check.status, 0);
  EXPECT_THAT(check.out, HasSubstr("\n✓ You are already on the latest version!\n"));
  EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace quillfen::testing
