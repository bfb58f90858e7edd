#include "selfupdate/release.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "base/archive.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"

namespace quillfen::selfupdate {

namespace {

std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  return p == std::string::npos ? "." : (p == 0 ? "/" : path.substr(0, p));
}

// Fetches a file into memory (small documents such as checksum lists).
base::Result<std::string> fetchSmall(const base::Context& ctx, base::HttpClient& http,
                                     const std::string& url) {
  auto resp = http.send(ctx, {.url = url});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail("HTTP " + std::to_string(resp->status) + " for " + url);
  return resp->body;
}

base::Result<void> verifyChecksum(const base::Context& ctx, base::HttpClient& http,
                                  const std::string& dirURL, const std::string& version,
                                  const std::string& asset, const std::string& archivePath) {
  auto fail = [&](const std::string& why) {
    return base::fail("checksum verification failed for " + asset + ": " + why);
  };
  std::string listName = "quillfen_" + version + "_checksums.txt";
  auto list = fetchSmall(ctx, http, dirURL + listName);
  if (!list) return fail("cannot fetch " + listName + ": " + list.error().text());
  std::string want;
  std::istringstream lines(*list);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string sum, name;
    fields >> sum >> name;
    if (name.starts_with("*")) name = name.substr(1);
    if (name == asset) {
      want = base::toLower(sum);
      break;
    }
  }
  if (want.empty()) return fail(listName + " has no entry for it");
  auto got = base::sha256File(archivePath);
  if (!got) return fail(got.error().text());
  if (*got != want) return fail("expected sha256 " + want + ", got " + *got);
  return {};
}

base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  auto data = base::readFile(src);
  if (!data) return base::fail(data.error());
  struct stat st {};
  ::stat(src.c_str(), &st);
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail("open " + dst + ": " + base::errnoText(errno));
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::fail("write " + dst + ": " + base::errnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, st.st_mode & 07777);
  ::close(fd);
  return {};
}

}  // namespace

std::string stripV(std::string v) {
  return v.starts_with("v") ? v.substr(1) : v;
}

bool sameVersion(const std::string& a, const std::string& b) {
  return stripV(a) == stripV(b);
}

UpdateTarget updateTarget(const VersionInfo& info) {
  bool snapshot = info.LatestRelease.empty() || info.LatestRelease == "none";
  if (!snapshot) return {info.LatestRelease, false};
  return {info.LatestSnapshot.empty() ? "0.0.1-snapshot" : info.LatestSnapshot, true};
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return base::fail(base::Error("readlink /proc/self/exe: " + base::errnoText(errno)),
                      "failed to get executable path");
  buf[n] = 0;
  char resolved[PATH_MAX];
  if (!realpath(buf, resolved)) {
    return base::fail(base::Error("lstat " + std::string(buf) + ": " + base::errnoText(errno)),
                      "failed to resolve symlinks");
  }
  return std::string(resolved);
}

base::Result<void> checkWritePermission(const std::string& path) {
  std::string dir = dirOf(path);
  std::string probe = dir + "/.quillfen-update-test-XXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) return base::fail("no write permission to " + dir);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Result<VersionInfo> checkLatestVersion(const base::Context& ctx, base::HttpClient& http,
                                             const std::string& baseURL) {
  auto resp = http.send(ctx, {.url = baseURL + "/version.json"});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail("version check failed: HTTP " + std::to_string(resp->status));
  auto j = base::parseJSON(resp->body);
  if (!j) return base::fail(j.error());
  if (!j->is_object())
    return base::fail("json: cannot unmarshal " + std::string(j->type_name()) +
                      " into version info");
  VersionInfo v;
  auto field = [&](const char* key, std::string& out) {
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  field("latest_snapshot", v.LatestSnapshot);
  field("latest_release", v.LatestRelease);
  field("snapshot_date", v.SnapshotDate);
  field("release_date", v.ReleaseDate);
  return v;
}

std::string osLabel() {
  struct utsname u {};
  std::string s = uname(&u) == 0 ? u.sysname : "Linux";
  return s;  // "Linux" already has the capitalised short form
}

std::string archLabel() {
  struct utsname u {};
  std::string m = uname(&u) == 0 ? u.machine : "x86_64";
  if (m == "aarch64") return "arm64";
  return m;
}

base::Result<std::string> downloadUpdate(const base::Context& ctx, base::Reporter& reporter,
                                         base::HttpClient& http, const std::string& baseURL,
                                         const std::string& tempDir, const std::string& version,
                                         bool snapshot,
                                         const std::function<void(size_t)>& onBytes) {
  std::string v = stripV(version);
  const std::string ext = ".tar.gz";
  std::string asset = "quillfen_" + v + "_" + osLabel() + "_" + archLabel() + ext;
  std::string dirURL = baseURL + (snapshot ? "/snapshots/" : "/releases/");
  std::string url = dirURL + asset;
  reporter.line(fmt::format("Downloading from: {}", url));
  reporter.flush();

  std::string archivePath = tempDir + "/quillfen-update-XXXXXX" + ext;
  int fd = mkstemps(archivePath.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::fail("create temporary file: " + base::errnoText(errno));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeArchive{archivePath};

  size_t written = 0;
  bool writeFailed = false;
  auto resp = http.stream(ctx, {.url = url}, [&](std::string_view chunk) {
    size_t off = 0;
    while (off < chunk.size()) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        writeFailed = true;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    written += chunk.size();
    if (onBytes) onBytes(written);
    return true;
  });
  ::close(fd);
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail("download failed: HTTP " + std::to_string(resp->status));
  if (writeFailed) return base::fail("write " + archivePath + ": " + base::errnoText(errno));
  if (auto r = verifyChecksum(ctx, http, dirURL, v, asset, archivePath); !r)
    return base::fail(r.error());
  return base::extractEntry(
      archivePath,
      [](const std::string& name) {
        return name.find("quillfen") != std::string::npos && name.find('.') == std::string::npos;
      },
      tempDir, "quillfen-new-XXXXXX", "");
}

base::Result<void> replaceBinary(const std::string& current, const std::string& fresh) {
  std::string backup = current + ".backup";
  if (::rename(current.c_str(), backup.c_str()) != 0) {
    int err = errno;
    if (auto r = copyFile(current, backup); !r) {
      std::string why = err == EACCES || err == EPERM ? "rename " + current + ": permission denied"
                                                      : r.error().text();
      return base::fail(base::Error(why), "failed to backup current binary");
    }
  }
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    if (auto r = copyFile(fresh, current); !r) {
      ::rename(backup.c_str(), current.c_str());
      return base::fail(r.error(), "failed to install new binary");
    }
    ::unlink(fresh.c_str());
  }
  if (::chmod(current.c_str(), 0755) != 0) {
    std::string why = "chmod " + current + ": " + base::errnoText(errno);
    ::rename(backup.c_str(), current.c_str());
    return base::fail(base::Error(why), "failed to make binary executable");
  }
  ::unlink(backup.c_str());
  return {};
}

}  // namespace quillfen::selfupdate
