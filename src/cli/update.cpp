// `quillfen update`: replace the running executable with the latest published build.
#include <fmt/format.h>
#include <unistd.h>

#include "base/archive.h"
#include "base/http.h"
#include "base/prompt.h"
#include "base/text.h"
#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"
#include "selfupdate/release.h"

namespace quillfen::cli {

namespace {

// The release directory; QUILLFEN_RELEASE_URL points a run at a mirror or a test server.
std::string releaseBaseURL(const Run& run) {
  // An empty override counts as not set, which leaves the URL compiled into the build.
  const std::string& override = run.test().releaseURL;
  return override.empty() ? build::kReleaseURL : override;
}

// The flag parser fills the fields by address and runUpdate reads them, so one instance has to be
// shared between the flags and the action.
struct UpdateOptions {
  bool force = false;
  bool check = false;
};

// What runs now, and whether it can be replaced.
void showCurrent(base::Reporter& out, const std::string& path) {
  out.line(fmt::format("Current version: {}", build::kVersion));
  out.line(fmt::format("Current binary:  {}", path.c_str()));
  // A warning only: the run goes on, since looking for a new version needs no write access. If the
  // replacement is then refused, installUpdate explains what to do.
  if (auto w = selfupdate::checkWritePermission(path); !w) {
    out.line(fmt::format("\n⚠️  Warning: {}", w.error().text().c_str()));
    out.line("You may need to run this command with sudo:");
    out.line("   sudo quillfen update");
  }
}

void showLatest(base::Reporter& out, const selfupdate::UpdateTarget& target,
                const selfupdate::VersionInfo& info) {
  std::string text = fmt::format("Latest version:  {}", target.version.c_str());
  // The snapshot date comes from the version document, not from the chosen target, which is why
  // both are passed in.
  if (target.snapshot) text += fmt::format(" (snapshot from {})", info.snapshotDate.c_str());
  out.line(text);
}

// The archive of `version` in a temporary file; at a terminal the bytes received count up on
// standard error.
base::Result<std::string> downloadRelease(Run& run, base::HttpTransport& http,
                                          const selfupdate::UpdateTarget& target) {
  base::Reporter& out = run.out();
  out.line("\nDownloading new version...");
  out.flush();
  bool tty = out.errorTerminal();
  // Remembers the last count reported, so that the closing newline is written only if a progress
  // line may be standing on the terminal.
  size_t received = 0;
  auto fresh = selfupdate::downloadUpdate(
      run.ctx(), out, http, releaseBaseURL(run), base::tempDir(run.env()), target.version,
      target.snapshot, [&](size_t n) {
        received = n;
        if (tty) {
          // The carriage return puts each count over the one before it. It goes to standard error,
          // which keeps the counter out of redirected standard output.
          out.errorText(fmt::format("\r  {} bytes received", n));
        }
      });
  // Ends the progress line before anything else is printed, on failure as well as on success;
  // otherwise an error message would start behind the byte count.
  if (tty && received) out.errorText("\n");
  if (!fresh) return base::fail(fresh.error(), "failed to download update");
  return fresh;
}

// What to do when the file system refuses the replacement.
void showReplaceRefused(base::Reporter& out, const std::string& path) {
  out.line(fmt::format("\n❌ Permission denied updating {}", path.c_str()));
  out.line("\nTo update the CLI, you have two options:");
  out.line("\n1. Run with sudo permissions:");
  out.line("   sudo quillfen update\n");
  out.line("\n2. Or manually replace the binary:");
  out.line("   # Download and extract manually, then:\n");
  out.line(fmt::format("   sudo cp /path/to/new/quillfen {}", path.c_str()));
  out.line(fmt::format("   sudo chmod +x {}", path.c_str()));
}

// Downloads first and touches the installed binary only once a complete result is in hand, so a
// failed download leaves the current version in place. The caller has already settled that the
// update is wanted.
base::Result<void> installUpdate(Run& run, base::HttpTransport& http, const std::string& path,
                                 const selfupdate::UpdateTarget& target) {
  auto fresh = downloadRelease(run, http, target);
  if (!fresh) return base::fail(fresh.error());
  // Removes the downloaded file on each way out of this function: success, refusal or another
  // error. The result of unlink is ignored, so a file that is already gone does no harm.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeFresh{*fresh};
  base::Reporter& out = run.out();
  out.line("Installing update...");
  if (auto r = selfupdate::replaceBinary(path, *fresh); !r) {
    // A refusal by the file system gets instructions instead of a bare error; other failures are
    // passed up with their cause.
    if (selfupdate::replaceRefused(r.error())) {
      showReplaceRefused(out, path);
      return {};
    }
    return base::fail(r.error(), "failed to install update");
  }
  out.line(fmt::format("\n✓ Successfully updated to version {}!", target.version.c_str()));
  out.line("Please run 'quillfen version' to verify the update");
  return {};
}

// Resolves the path of the running binary before any network use, reads the latest version, and
// lets decideUpdate choose what happens. The archive is fetched only after that choice, and after
// the user's consent where it is asked for.
base::Result<void> runUpdate(Run& run, const UpdateOptions& o) {
  base::Reporter& out = run.out();
  const std::string title = "Quillfen CLI Updater";
  out.line(title);
  out.line(std::string(title.size(), '='));
  auto path = selfupdate::executablePath();
  if (!path) return base::fail(path.error());
  showCurrent(out, *path);
  out.line("\nChecking for updates...");
  out.flush();
  // Release servers and mirrors often answer with a redirect to where the files are. No limit on
  // a whole transfer, which may rightly take long for the archive; a server that stops sending
  // ends it.
  auto transport = run.http()({.envProxy = base::ProxyEnvironment::from(run.env()),
                               .maxRedirects = 5,
                               .maxBodyBytes = base::kMaxAnswerBytes,
                               .connectTimeout = std::chrono::seconds(30),
                               .idleTimeout = std::chrono::seconds(30)});
  // Borrowed from transport, which must stay alive until the end of this function: the version
  // check and the archive download both go through it, with the same redirect and timeout limits.
  base::HttpTransport& http = *transport;
  auto info = selfupdate::checkLatestVersion(run.ctx(), http, releaseBaseURL(run));
  if (!info) return base::fail(info.error(), "failed to check for updates");
  auto target = selfupdate::updateTarget(*info);
  showLatest(out, target, *info);
  // Built ahead of the switch because two of its cases print it.
  const std::string available =
      fmt::format("Update available: {} → {}", build::kVersion, target.version.c_str());
  // Two cases lead on to installUpdate: Install directly, and Confirm after a "y". The others
  // return success without downloading the archive.
  switch (selfupdate::decideUpdate(target.version, build::kVersion, o.force, o.check)) {
    case selfupdate::UpdateAction::AlreadyLatest:
      out.line("\n✓ You are already on the latest version!");
      return {};
    case selfupdate::UpdateAction::None:
      // Nothing more to say: the current and latest versions are already on the screen.
      return {};
    case selfupdate::UpdateAction::ShowAvailable:
      out.line("\n! " + available);
      out.line("Run 'quillfen update' to install the latest version");
      return {};
    case selfupdate::UpdateAction::Confirm:
      out.line("\n" + available);
      // The answer is lowercased and compared as a whole, so "Y" is accepted, while "yes" or an
      // empty answer cancels.
      if (base::toLower(
              base::ask(out, run.in(), "Do you want to proceed with the update? [y/N]: ")) != "y") {
        out.line("Update cancelled");
        return {};
      }
      break;
    case selfupdate::UpdateAction::Install:
      break;
  }
  return installUpdate(run, http, *path, target);
}

}  // namespace

std::unique_ptr<Command> updateCommand() {
  auto cmd = std::make_unique<Command>(
      "update", "Update the CLI to the latest version",
      "Check for updates and install the latest version of the Quillfen CLI.\n\nThe update "
      "command will:\n- Check the current version against the latest available version\n- "
      "Download the appropriate binary for your platform\n- Replace the current binary with the "
      "new one\n- Preserve your existing configuration");
  // Both flags hold raw pointers into this object. The lambda given to action shares its
  // ownership, which keeps those pointers valid after this function has returned.
  auto o = std::make_shared<UpdateOptions>();
  cmd->boolFlag("force", "f", &o->force, false, "Force update even if already on latest version");
  cmd->boolFlag("check", "c", &o->check, false, "Only check for updates without installing");
  cmd->action([o](Run& run) { return runUpdate(run, *o); });
  return cmd;
}

}  // namespace quillfen::cli
