/*
 * Reads, locks and atomically replaces files, creates directories and follows links, reporting
 * failures as Result errors. Both readers go through readWhole and differ in whether anything but
 * a regular file is refused. writeFileAtomic builds the new content in a temporary file beside the
 * target and renames it into place; just before that it consults the two global failpoint
 * settings, so a test can simulate an interruption. lockFile hands its descriptor to a FileLock,
 * whose destructor closes it and so drops the lock.
 */
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillfen::base {

namespace {
// Test hooks, set once before any write.
bool gFailpoint = false;
std::string gFailpointName;

std::string dirName(const std::string& path) {
  auto p = path.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// Either hook is enough: the flag hits every path, the name only paths whose last component equals
// it, so "config" hits "/a/config". An empty name hits nothing.
bool failpointHit(const std::string& path) {
  if (gFailpoint) return true;
  return !gFailpointName.empty() && std::filesystem::path(path).filename() == gFailpointName;
}
}  // namespace

std::string errnoText(int err) {
  return std::strerror(err);
}

void setAtomicWriteFailpoint(bool on) {
  gFailpoint = on;
}

void setAtomicWriteFailpoint(const std::string& baseName) {
  gFailpointName = baseName;
}

Result<std::string> homeDir(const Environment& env) {
  if (std::string h = env.get("HOME"); !h.empty()) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    return std::string(pw->pw_dir);
  }
  return fail("$HOME is not defined");
}

namespace {

Result<std::string> readWhole(const std::string& path, bool regularOnly) {
  // Not blocking on open: a FIFO planted where a file of ours belongs would hang the run.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
  if (fd < 0) {
    int err = errno;
    std::string msg = "open " + path + ": " + errnoText(err);
    // Only a missing file carries the FileNotFound payload, which lets a caller tell it from, say,
    // a permission error.
    if (err == ENOENT) return fail(Error(msg, FileNotFound{}));
    return fail(msg);
  }
  if (regularOnly) {
    struct stat st {};
    // Checked on the open descriptor rather than the path, so the file tested is the file read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(path + " is not a regular file; move it away and try again");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + errnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  return readWhole(path, false);
}

Result<std::string> readRegularFile(const std::string& path) {
  return readWhole(path, true);
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lockFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symlink. The flock below then
  // waits without a time limit while another holder has the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return fail("lock " + path + ": " + errnoText(err));
  }
  return FileLock(fd);
}

Result<void> makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail("mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  // Missing parents are made first: for "a/b/c" with only "a" present, the recursion makes "a/b"
  // before "a/b/c". Directories found by the stat above keep the mode they have.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return fail("mkdir " + path + ": " + errnoText(errno));
  }
  // mkdir honours the umask; the mode asked for is the mode wanted.
  ::chmod(path.c_str(), mode);
  return {};
}

Result<std::string> resolveLinks(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    // A path that does not exist ends the walk just as a non-link does, so a link to a file not
    // yet created yields that file's path.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return fail("readlink " + at + ": " + errnoText(errno));
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') ? target : dirName(at) + "/" + target;
  }
  return fail("resolve " + path + ": " + errnoText(ELOOP));
}

Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             bool keepMode) {
  struct stat st {};
  mode_t finalMode = mode;
  if (keepMode && ::stat(path.c_str(), &st) == 0) finalMode = st.st_mode & 07777;
  // In the target's own directory, because rename cannot move a file across filesystems.
  std::string tmpl =
      dirName(path) + "/." + std::filesystem::path(path).filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  auto cleanup = [&](std::string msg) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(msg));
  };
  // mkstemp creates the file with mode 0600 and fchmod ignores the umask, so the exact final mode
  // is set before any data is written.
  if (::fchmod(fd, finalMode) != 0) return cleanup("chmod " + tmpl + ": " + errnoText(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup("write " + path + ": " + errnoText(errno));
    }
    off += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name pointing at an
  // incomplete file.
  if (::fsync(fd) != 0) return cleanup("sync " + path + ": " + errnoText(errno));
  if (failpointHit(path)) return cleanup("write " + path + ": interrupted");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return fail("close " + path + ": " + errnoText(errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail("rename " + path + ": " + errnoText(err));
  }
  return {};
}

}  // namespace quillfen::base
