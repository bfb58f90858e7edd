/*
 * Takes a single file out of a tar or zip archive, writes gzip-compressed tar archives and
 * computes the SHA-256 of files. Extracting and packing both load libarchive first and then write
 * to a fresh mkstemp file, which is removed again when a later step fails. Extracting hands that
 * temporary file to the caller, while packing renames it over the target as its last step. Errors
 * come back as text, with errno's meaning or libarchive's own message.
 */
#include "base/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/dynlib.h"
#include "base/files.h"

namespace quillfen::base {

std::string tempDir(const Environment& env) {
  std::string t = env.get("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

// Returns the path of a new file holding the first regular entry that `match` accepts; from then
// on the file is the caller's to remove. Entries are read in archive order and the rest is left
// unread after the hit. A `maxSize` of 0 means no limit.
Result<std::string> extractEntry(const std::string& archivePath,
                                 const std::function<bool(const std::string&)>& match,
                                 const std::string& dir, const std::string& tmpl,
                                 const std::string& suffix, size_t maxSize) {
  if (auto lib = archiveLibrary().load(); !lib) return fail(lib.error());
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 65536) != ARCHIVE_OK) {
    return fail(std::string(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                          : "cannot open archive"));
  }
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return fail("binary not found in archive");
    // A warning still leaves a usable header, so only the graver results end the search.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return fail(archive_error_string(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (!name || !match(name)) continue;
    // A directory or symbolic link with a matching name is passed over, and a later regular file
    // can still match.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;

    // `tmpl` has to end in XXXXXX, which mkstemp and mkstemps overwrite in place, so `path` holds
    // the real name afterwards. mkstemps is told the suffix length to find the X's in front of it.
    std::string path = dir + "/" + tmpl + suffix;
    int fd = suffix.empty() ? mkstemp(path.data())
                            : mkstemps(path.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return fail("create temporary file: " + errnoText(errno));
    // The message is built before this runs, so the close and unlink here cannot change the errno
    // it reports.
    auto cleanup = [&](std::string msg) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail(std::move(msg));
    };
    const void* buf;
    size_t size;
    la_int64_t offset;
    size_t total = 0;
    while (true) {
      int r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return cleanup(archive_error_string(a.get()));
      total += size;
      // Counts the bytes actually unpacked, and checks before the write, so the block that crosses
      // the limit never reaches the disk. The shift turns bytes into MiB for the message: 67108864
      // gives 64.
      if (maxSize && total > maxSize) {
        return cleanup("archive entry " + std::string(name) + " is larger than " +
                       std::to_string(maxSize >> 20) + " MiB");
      }
      const char* p = static_cast<const char*>(buf);
      // write() may take only part of a block; the loop goes on from where it stopped.
      while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) return cleanup("write " + path + ": " + errnoText(errno));
        p += n;
        size -= static_cast<size_t>(n);
      }
    }
    // mkstemp made the file 0600; this makes it executable, and fchmod is not subject to the
    // umask.
    if (::fchmod(fd, 0755) != 0) return cleanup("chmod " + path + ": " + errnoText(errno));
    ::close(fd);
    return path;
  }
}

namespace {

// The directory part of a path for a file created beside it: "." when there is none.
std::string archiveParentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string archiveErrorText(archive* a, const char* fallback) {
  // libarchive may have no text for an error, and a std::string must not be built from null.
  const char* e = archive_error_string(a);
  return e ? e : fallback;
}

}  // namespace

Result<void> packTarGz(const std::string& path, const std::vector<ArchiveMember>& members) {
  if (auto lib = archiveLibrary().load(); !lib) return fail(lib.error());
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  std::string base = path.substr(path.find_last_of('/') + 1);
  // The temporary file lies beside the target because rename() cannot cross file systems:
  // "/srv/a.tgz" is written as "/srv/.a.tgz." plus six random characters.
  std::string tmp = archiveParentDir(path) + "/." + base + ".XXXXXX";
  // mkstemp creates it 0600: the archive is private from its first byte.
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    return fail("create temporary file in " + archiveParentDir(path) + ": " + errnoText(errno));
  // Tells abandon() whether the descriptor is still open: closing it twice could hit one that
  // another thread has been given since.
  bool closed = false;
  auto abandon = [&](std::string msg) {
    if (!closed) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(msg));
  };
  {
    // The writer lives in its own block so that it is freed before the descriptor is synced and
    // closed.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
      return abandon(archiveErrorText(a.get(), "cannot start archive"));
    }
    time_t now = std::time(nullptr);
    for (const auto& m : members) {
      std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                      archive_entry_free);
      archive_entry_set_pathname(e.get(), m.name.c_str());
      archive_entry_set_filetype(e.get(), m.directory ? AE_IFDIR : AE_IFREG);
      archive_entry_set_perm(e.get(), m.mode);
      // A tar header precedes the data and states its length, so the size must be set before the
      // header is written.
      archive_entry_set_size(e.get(), m.directory ? 0 : static_cast<la_int64_t>(m.data.size()));
      archive_entry_set_mtime(e.get(), now, 0);
      if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
        return abandon(m.name + ": " + archiveErrorText(a.get(), "cannot write entry"));
      }
      if (!m.directory && !m.data.empty() &&
          archive_write_data(a.get(), m.data.data(), m.data.size()) !=
              static_cast<la_ssize_t>(m.data.size())) {
        return abandon(m.name + ": " + archiveErrorText(a.get(), "cannot write entry"));
      }
    }
    // Closing writes the last block and gzip's trailer: a full disk shows here.
    if (archive_write_close(a.get()) != ARCHIVE_OK) {
      return abandon(archiveErrorText(a.get(), "cannot finish archive"));
    }
  }
  // Synced before the rename, so that after a crash the final name does not stand for data that
  // never reached the disk.
  if (::fsync(fd) != 0) return abandon("sync " + tmp + ": " + errnoText(errno));
  // Set before the call because Linux releases the descriptor even when close() reports an error.
  closed = true;
  if (::close(fd) != 0) return abandon("close " + tmp + ": " + errnoText(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon("rename to " + path + ": " + errnoText(errno));
  }
  return {};
}

Result<std::string> sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + errnoText(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return fail("read " + path + ": " + errnoText(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xa7 gives 'a' and then '7', and the 32 bytes of a SHA-256 give 64
    // characters.
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace quillfen::base
