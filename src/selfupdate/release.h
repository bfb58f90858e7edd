#pragma once
// `quillfen update`: what the release server offers, downloading and verifying a release
// archive, and replacing the running executable with the program inside it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/reporter.h"

namespace quillfen::selfupdate {

// The release server's version.json.
struct VersionInfo {
  std::string latestSnapshot, latestRelease, snapshotDate, releaseDate;
};

// A version without its leading "v".
std::string stripV(std::string v);
// Equal but for a leading "v".
bool sameVersion(const std::string& a, const std::string& b);
// Semantic-version precedence of `a` against `b` (negative, zero, positive; a leading "v" and
// build metadata ignored); nullopt when either is no semantic version.
std::optional<int> compareVersions(const std::string& a, const std::string& b);
// Whether `latest` is worth offering to a program of version `current`: newer by precedence;
// never when `latest` is no semantic version, always when only `current` is none.
bool isNewer(const std::string& latest, const std::string& current);

// Text from the release server as it may be shown on a terminal: escape sequences and other
// control characters removed, so it cannot rewrite the screen or the window title.
std::string printable(std::string_view text);

// The largest download and the largest program accepted.
inline constexpr size_t kMaxDownloadBytes = size_t{512} << 20;
inline constexpr size_t kMaxProgramBytes = size_t{512} << 20;

// Refuses a file that cannot be this platform's program: empty, or neither an ELF executable
// for this machine nor a script with a "#!" line.
base::Result<void> checkProgram(const std::string& path);

struct UpdateTarget {
  std::string version;
  bool snapshot = false;
};
// The latest release; the latest snapshot when no release is published.
UpdateTarget updateTarget(const VersionInfo& info);

// What `update` does about the latest version, `current` being the running one's. Only a newer
// version is offered; `force` reinstalls or goes back, `checkOnly` installs nothing.
enum class UpdateAction {
  AlreadyLatest,  // nothing newer, not forced
  None,           // a forced check with nothing newer: nothing to say
  ShowAvailable,  // a check that found a newer version
  Confirm,        // install once the operator agrees
  Install,        // install without asking (forced)
};
UpdateAction decideUpdate(const std::string& latest, const std::string& current, bool force,
                          bool checkOnly);

// The running executable, symbolic links resolved.
base::Result<std::string> executablePath();
// Whether a file can be created beside `path` ("no write permission to <dir>").
base::Result<void> checkWritePermission(const std::string& path);

// `baseURL` is the release directory holding version.json, releases/ and snapshots/.
base::Result<VersionInfo> checkLatestVersion(const base::Context& ctx, base::HttpTransport& http,
                                             const std::string& baseURL);

// The platform words of the release archive names ("Linux", "x86_64" or "arm64").
std::string osLabel();
std::string archLabel();

// Downloads the archive of `version` (a snapshot or a release) into `tempDir`, checks it
// against the published SHA-256 list and extracts the program into a temporary file there,
// whose path it returns. Shows the URL; `onBytes` learns the bytes received so far.
base::Result<std::string> downloadUpdate(const base::Context& ctx, base::Reporter& reporter,
                                         base::HttpTransport& http, const std::string& baseURL,
                                         const std::string& tempDir, const std::string& version,
                                         bool snapshot,
                                         const std::function<void(size_t)>& onBytes = {});

// Puts `fresh` in the place of `current`, keeping a backup until the new file is in place and
// executable; the old file is restored when a step fails.
base::Result<void> replaceBinary(const std::string& current, const std::string& fresh);
// Whether replaceBinary failed because the file system refused the change (sudo may help).
bool replaceRefused(const base::Error& err);

}  // namespace quillfen::selfupdate
