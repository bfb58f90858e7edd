#pragma once
// Pulls one executable out of a release archive (tar.gz or zip), and packs a tar.gz, with
// libarchive.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace quillfen::base {

// Copies the first entry accepted by `match` into a new file in `dir` made from `tmpl` (mkstemp
// pattern, optionally followed by `suffix`) with mode 0755 and returns its path.
// "binary not found in archive" when no entry matches; an entry longer than `maxSize` bytes
// (when not zero) is refused while it is read, so a hostile archive cannot fill the disk.
Result<std::string> extractEntry(const std::string& archivePath,
                                 const std::function<bool(const std::string&)>& match,
                                 const std::string& dir, const std::string& tmpl,
                                 const std::string& suffix, size_t maxSize = 0);

// One member of an archive being packed: a regular file with its bytes, or a directory.
struct ArchiveMember {
  std::string name;  // path inside the archive, "/"-separated; a directory's without the slash
  std::string data;
  mode_t mode = 0644;
  bool directory = false;
};

// Writes `members` in order as a gzip-compressed tar to `path`, mode 0600: into a temporary file
// in the same directory, renamed over `path` only when complete, so no reader ever finds half an
// archive and a failure leaves what was there before.
Result<void> packTarGz(const std::string& path, const std::vector<ArchiveMember>& members);

// The directory for temporary files: $TMPDIR, else /tmp.
std::string tempDir(const Environment& env);

// SHA-256 of a file as lower-case hex.
Result<std::string> sha256File(const std::string& path);

}  // namespace quillfen::base
