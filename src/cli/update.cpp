// `quillfen update`: replace the running executable with the latest published build.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "base/archive.h"
#include "base/http.h"
#include "base/text.h"
#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "selfupdate/release.h"

namespace quillfen::cli {

namespace {

// The release directory; QUILLFEN_RELEASE_URL points a run at a mirror or a test server.
std::string releaseBaseURL(const Run& run) {
  const std::string& override = run.test().releaseURL;
  return override.empty() ? build::kReleaseURL : override;
}

std::string readWord() {
  std::string line;
  std::getline(std::cin, line);
  std::istringstream ss(line);
  std::string word;
  ss >> word;
  return word;
}

struct UpdateOptions {
  bool force = false;
  bool check = false;
};

base::Result<void> runUpdate(Run& run, const UpdateOptions& o) {
  const std::string title = "Quillfen CLI Updater";
  std::printf("%s\n%s\n", title.c_str(), std::string(title.size(), '=').c_str());
  auto path = selfupdate::executablePath();
  if (!path) return base::fail(path.error());
  std::printf("Current version: %s\n", build::kVersion);
  std::printf("Current binary:  %s\n", path->c_str());
  if (auto w = selfupdate::checkWritePermission(*path); !w) {
    std::printf("\n⚠️  Warning: %s\n", w.error().text().c_str());
    std::printf("You may need to run this command with sudo:\n");
    std::printf("   sudo quillfen update\n");
  }
  std::printf("\nChecking for updates...\n");
  std::fflush(stdout);
  // Release servers and mirrors often answer with a redirect to where the files are. No limit on
  // a whole transfer, which may rightly take long for the archive; a server that stops sending
  // ends it.
  auto transport = run.http()({.envProxy = base::ProxyEnvironment::from(run.env()),
                               .maxRedirects = 5,
                               .maxBodyBytes = base::kMaxAnswerBytes,
                               .connectTimeout = std::chrono::seconds(30),
                               .idleTimeout = std::chrono::seconds(30)});
  base::HttpTransport& http = *transport;
  auto info = selfupdate::checkLatestVersion(run.ctx(), http, releaseBaseURL(run));
  if (!info) return base::fail(info.error(), "failed to check for updates");
  auto [target, snapshot] = selfupdate::updateTarget(*info);
  std::printf("Latest version:  %s", target.c_str());
  if (snapshot) std::printf(" (snapshot from %s)", info->snapshotDate.c_str());
  std::printf("\n");
  // Only a newer version is offered; --force reinstalls or goes back to what the server has.
  bool newer = selfupdate::isNewer(target, build::kVersion);
  if (!newer && !o.force) {
    std::printf("\n✓ You are already on the latest version!\n");
    return {};
  }
  if (o.check) {
    if (!newer) return {};
    std::printf("\n! Update available: %s → %s\n", build::kVersion, target.c_str());
    std::printf("Run 'quillfen update' to install the latest version\n");
    return {};
  }
  if (!o.force) {
    std::printf("\nUpdate available: %s → %s\n", build::kVersion, target.c_str());
    std::printf("Do you want to proceed with the update? [y/N]: ");
    std::fflush(stdout);
    if (base::toLower(readWord()) != "y") {
      std::printf("Update cancelled\n");
      return {};
    }
  }
  std::printf("\nDownloading new version...\n");
  std::fflush(stdout);
  // At a terminal the bytes received count up on standard error.
  bool tty = ::isatty(STDERR_FILENO) == 1;
  size_t received = 0;
  auto fresh =
      selfupdate::downloadUpdate(run.ctx(), run.out(), http, releaseBaseURL(run),
                                 base::tempDir(run.env()), target, snapshot, [&](size_t n) {
                                   received = n;
                                   if (tty) std::fprintf(stderr, "\r  %zu bytes received", n);
                                 });
  if (tty && received) std::fprintf(stderr, "\n");
  if (!fresh) return base::fail(fresh.error(), "failed to download update");
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeFresh{*fresh};
  std::printf("Installing update...\n");
  if (auto r = selfupdate::replaceBinary(*path, *fresh); !r) {
    if (r.error().text().find("permission denied") != std::string::npos) {
      std::printf("\n❌ Permission denied updating %s\n", path->c_str());
      std::printf("\nTo update the CLI, you have two options:\n");
      std::printf("\n1. Run with sudo permissions:\n");
      std::printf("   sudo quillfen update\n\n");
      std::printf("\n2. Or manually replace the binary:\n");
      std::printf("   # Download and extract manually, then:\n\n");
      std::printf("   sudo cp /path/to/new/quillfen %s\n", path->c_str());
      std::printf("   sudo chmod +x %s\n", path->c_str());
      return {};
    }
    return base::fail(r.error(), "failed to install update");
  }
  std::printf("\n✓ Successfully updated to version %s!\n", target.c_str());
  std::printf("Please run 'quillfen version' to verify the update\n");
  return {};
}

}  // namespace

std::unique_ptr<Command> newUpdateCommand() {
  auto cmd = std::make_unique<Command>(
      "update", "Update the CLI to the latest version",
      "Check for updates and install the latest version of the Quillfen CLI.\n\nThe update "
      "command will:\n- Check the current version against the latest available version\n- "
      "Download the appropriate binary for your platform\n- Replace the current binary with the "
      "new one\n- Preserve your existing configuration");
  auto o = std::make_shared<UpdateOptions>();
  cmd->boolFlag("force", "f", &o->force, false, "Force update even if already on latest version");
  cmd->boolFlag("check", "c", &o->check, false, "Only check for updates without installing");
  cmd->action([o](Run& run) { return runUpdate(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
