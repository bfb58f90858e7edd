#pragma once
#include <sys/types.h>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace quillfen::base {

// The user's home directory: $HOME, else the password database.
Result<std::string> homeDir(const Environment& env);

// Reads a whole file. A missing file gives an error whose isNotExist() is true.
struct FileNotFound {};
Result<std::string> readFile(const std::string& path);
// An exclusive advisory lock (flock) on a lock file, held until the object goes; the file
// itself stays, so that a run waiting on it and a later one lock the same file.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock();
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};
// Waits for the lock on `path` (made, private, when missing).
Result<FileLock> lockFile(const std::string& path);

// The same for a file of our own (configuration, token): anything but a regular file there
// (a FIFO, a device, a directory) is refused at once rather than read or waited on.
Result<std::string> readRegularFile(const std::string& path);
inline bool isNotExist(const Error& e) {
  return e.is<FileNotFound>();
}

// Creates a directory and its missing parents with `mode`; existing ones keep theirs.
Result<void> makeDirs(const std::string& path, mode_t mode);

// Replaces `path` with `data` atomically: a temporary file in the same directory is written,
// flushed and renamed over the target, so readers see the old or the new content, never a
// part. An existing file keeps its permission bits unless `keepMode` is false; a new one gets
// `mode`. A symbolic link at `path` is replaced, not followed (see resolveLinks).
Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             bool keepMode = true);

// The file a chain of symbolic links at `path` ends at (that file need not exist); `path`
// itself when it is no link. Fails on a loop.
Result<std::string> resolveLinks(const std::string& path);

// Test hook: when set, writeFileAtomic fails after writing the temporary file, as an
// interrupted write would; with a name, only for files of that base name (the program sets it
// from QUILLFEN_TEST_FAIL_WRITE at start-up).
void setAtomicWriteFailpoint(bool on);
void setAtomicWriteFailpoint(const std::string& baseName);

std::string errnoText(int err);

}  // namespace quillfen::base
