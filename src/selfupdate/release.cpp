/*
 * Finds out what the release server offers, compares versions, and fetches, verifies and installs
 * a new program. checkLatestVersion yields the VersionInfo from which updateTarget picks a
 * version, and decideUpdate weighs that version against the running one. downloadUpdate then turns
 * it into an archive name, checks the archive's SHA-256 before unpacking anything, and hands back
 * the path of an extracted program that checkProgram accepted. replaceBinary takes such a path and
 * puts the file in place of the installed one by a rename. The functions share no state: results
 * and errors travel as return values, and temporary files by their paths.
 */
#include "selfupdate/release.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/archive.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/reporter.h"
#include "base/text.h"

namespace quillfen::selfupdate {

namespace {

// "/usr/bin/quillfen" gives "/usr/bin", "/quillfen" gives "/", and a bare "quillfen" gives ".", so
// the result can always take "/" and a file name after it.
std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  return p == std::string::npos ? "." : (p == 0 ? "/" : path.substr(0, p));
}

// Fetches a file into memory (small documents such as checksum lists).
base::Result<std::string> fetchSmall(const base::Context& ctx, base::HttpTransport& http,
                                     const std::string& url) {
  auto resp = http.send(ctx, {.url = url});
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail("HTTP " + std::to_string(resp->status) + " for " + url);
  return resp->body;
}

// Downloads the checksum list from the directory the archive came from, finds the line for `asset`
// and compares its digest with that of the file on disk. A list that cannot be fetched or has no
// entry fails just as a wrong digest does, so success means the digests matched.
base::Result<void> verifyChecksum(const base::Context& ctx, base::HttpTransport& http,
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
    // Splitting on whitespace accepts any number of blanks between digest and name; a blank line
    // leaves both empty and matches no asset.
    std::string sum, name;
    fields >> sum >> name;
    // sha256sum puts "*" before the name of a file read in binary mode; it is not part of the
    // name.
    if (name.starts_with("*")) name = name.substr(1);
    if (name == asset) {
      // The comparison below is case-sensitive, so a list with upper-case hex digits is brought to
      // lower case first.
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

// Reads the whole source into memory, writes it to `dst`, copies the permission bits and syncs. A
// failure can leave a partial `dst` behind; replaceBinary removes it.
base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  auto data = base::readFile(src);
  if (!data) return base::fail(data.error());
  struct stat st {};
  ::stat(src.c_str(), &st);
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail("open " + dst + ": " + base::errnoText(errno));
  // write may take fewer bytes than asked, so the loop goes on from the offset reached.
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::fail("write " + dst + ": " + base::errnoText(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, st.st_mode & 07777);
  // On disk before it can take the program's name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::fail("sync " + dst + ": " + base::errnoText(err));
  }
  ::close(fd);
  return {};
}

}  // namespace

std::string stripV(std::string v) {
  return v.starts_with("v") ? v.substr(1) : v;
}

// Compares text, not precedence: "v1.2.0" equals "1.2.0", but "1.2.0+a" differs from "1.2.0",
// although compareVersions returns 0 for that pair.
bool sameVersion(const std::string& a, const std::string& b) {
  return stripV(a) == stripV(b);
}

namespace {

struct SemVer {
  long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// At most 17 digits, which fits a 64-bit long, so the std::stol calls on accepted text cannot
// throw. A longer run of digits is refused as a core number and compared as text in a pre-release.
bool numeric(const std::string& s) {
  return !s.empty() && s.size() < 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v1.2.3-rc.1+b5" loses the "v", then "+b5", and splits into the core 1.2.3 and the pre-release
// identifiers "rc" and "1".
std::optional<SemVer> parseSemVer(std::string v) {
  v = stripV(std::move(v));
  // Build metadata goes before the dash is looked for; otherwise the dash in "1.2.3+a-b" would
  // seem to start a pre-release.
  if (auto plus = v.find('+'); plus != std::string::npos) v.resize(plus);
  SemVer out;
  std::string core = v;
  if (auto dash = v.find('-'); dash != std::string::npos) {
    core = v.substr(0, dash);
    out.pre = base::split(v.substr(dash + 1), '.');
    for (const auto& id : out.pre) {
      if (id.empty()) return std::nullopt;
    }
  }
  auto parts = base::split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  for (const auto& p : parts) {
    if (!numeric(p)) return std::nullopt;
  }
  out.major = std::stol(parts[0]);
  out.minor = std::stol(parts[1]);
  out.patch = std::stol(parts[2]);
  return out;
}

}  // namespace

std::optional<int> compareVersions(const std::string& a, const std::string& b) {
  auto x = parseSemVer(a), y = parseSemVer(b);
  if (!x || !y) return std::nullopt;
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  // A pre-release comes before its release; identifiers compare numerically or as text, and
  // a longer list wins when all before are equal.
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() == y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  // "1.0.0-rc.2" against "1.0.0-rc.10": "rc" ties, then 2 < 10 as numbers gives -1, where a text
  // comparison would put "10" first.
  for (size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto &p = x->pre[i], &q = y->pre[i];
    bool pn = numeric(p), qn = numeric(q);
    if (pn && qn) {
      long pv = std::stol(p), qv = std::stol(q);
      if (pv != qv) return pv < qv ? -1 : 1;
    } else if (pn != qn) {
      // A numeric identifier ranks below a textual one: 1.0.0-1 comes before 1.0.0-rc.
      return pn ? -1 : 1;
    } else if (p != q) {
      return p < q ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so "rc" comes before "rc.1".
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

bool isNewer(const std::string& latest, const std::string& current) {
  if (auto c = compareVersions(latest, current)) return *c > 0;
  // What the server names must be a version to be offered at all ("0.0.9.1" is none); a
  // build of our own without one (a developer's) takes any release.
  return parseSemVer(latest) && !parseSemVer(current);
}

// Copies byte by byte and leaves out control sequences. Each branch that skips one leaves `i` on
// its last byte, and the loop's own ++i steps past it. A sequence with no end swallows the rest of
// the text.
std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // CSI (ESC [ ... final byte) and OSC (ESC ] ... BEL or ESC \) are skipped whole; any
      // other escape loses its next byte.
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // For ESC [31mred the scan stops on "m", so "red" is what remains.
        i += 2;
        while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      } else if (i + 1 < text.size() && text[i + 1] == ']') {
        i += 2;
        while (i < text.size() && text[i] != '\a' &&
               !(text[i] == 0x1b && i + 1 < text.size() && text[i + 1] == '\\')) {
          ++i;
        }
        if (i < text.size() && text[i] == 0x1b) ++i;
      } else {
        ++i;
      }
      continue;
    }
    // C1 controls in UTF-8 (U+0080 to U+009F) act like escapes on some terminals.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;
      continue;
    }
    // Tabs and line breaks go too, so the result is a single line. Bytes from 0x80 up pass, which
    // keeps other UTF-8 text whole.
    if (c < 0x20 || c == 0x7f) continue;
    out += static_cast<char>(c);
  }
  return out;
}

base::Result<void> checkProgram(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return base::fail("stat " + path + ": " + base::errnoText(errno));
  if (st.st_size == 0) return base::fail("the program in the archive is empty");
  // Twenty bytes reach just to the end of the two-byte e_machine field at offsets 18 and 19.
  unsigned char head[20] = {0};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("open " + path + ": " + base::errnoText(errno));
  ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n >= 2 && head[0] == '#' && head[1] == '!') return {};
#if defined(__x86_64__)
  constexpr unsigned kMachine = 62;  // EM_X86_64
#elif defined(__aarch64__)
  constexpr unsigned kMachine = 183;  // EM_AARCH64
#else
  constexpr unsigned kMachine = 0;
#endif
  // A file shorter than the header read here cannot count as ELF, however it begins.
  bool elf = n == static_cast<ssize_t>(sizeof head) && head[0] == 0x7f && head[1] == 'E' &&
             head[2] == 'L' && head[3] == 'F';
  // 64-bit, little-endian, and this machine (e_machine at offset 18).
  if (elf && head[4] == 2 && head[5] == 1 && (head[18] | head[19] << 8) == kMachine) return {};
  return base::fail("the file in the archive is not a program for this platform (" + osLabel() +
                    " " + archLabel() + ")");
}

// A missing release shows as an empty string or as "none". With no snapshot named either, a fixed
// snapshot version is used, so the returned version is never empty.
UpdateTarget updateTarget(const VersionInfo& info) {
  bool snapshot = info.latestRelease.empty() || info.latestRelease == "none";
  if (!snapshot) return {info.latestRelease, false};
  return {info.latestSnapshot.empty() ? "0.0.1-snapshot" : info.latestSnapshot, true};
}

UpdateAction decideUpdate(const std::string& latest, const std::string& current, bool force,
                          bool checkOnly) {
  bool newer = isNewer(latest, current);
  if (!newer && !force) return UpdateAction::AlreadyLatest;
  // `force` gets a check past the test above even with nothing newer; that case ends in None, so a
  // check never leads to an installation.
  if (checkOnly) return newer ? UpdateAction::ShowAvailable : UpdateAction::None;
  return force ? UpdateAction::Install : UpdateAction::Confirm;
}

base::Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero; the byte held back here takes the one written below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0)
    return base::fail(base::Error("readlink /proc/self/exe: " + base::errnoText(errno)),
                      "failed to get executable path");
  buf[n] = 0;
  char resolved[PATH_MAX];
  // For a running file that has since been deleted, Linux appends " (deleted)" to the link's text,
  // so this normally fails rather than return a stale path.
  if (!realpath(buf, resolved)) {
    return base::fail(base::Error("lstat " + std::string(buf) + ": " + base::errnoText(errno)),
                      "failed to resolve symlinks");
  }
  return std::string(resolved);
}

// Creates and removes a real file, because replaceBinary needs just that: the right to add and
// rename entries in the directory. The mode of the program file itself does not decide it.
base::Result<void> checkWritePermission(const std::string& path) {
  std::string dir = dirOf(path);
  std::string probe = dir + "/.quillfen-update-test-XXXXXX";
  int fd = mkstemp(probe.data());
  if (fd < 0) return base::fail("no write permission to " + dir);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

base::Result<VersionInfo> checkLatestVersion(const base::Context& ctx, base::HttpTransport& http,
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
  // A key that is absent or not a string leaves its member empty, which updateTarget reads as not
  // published.
  auto field = [&](const char* key, std::string& out) {
    if (auto it = j->find(key); it != j->end() && it->is_string()) out = it->get<std::string>();
  };
  field("latest_snapshot", v.latestSnapshot);
  field("latest_release", v.latestRelease);
  field("snapshot_date", v.snapshotDate);
  field("release_date", v.releaseDate);
  // A version names the files to fetch: one with "/", "..", "?" or blanks would point the
  // download elsewhere on the server.
  for (const std::string* version : {&v.latestRelease, &v.latestSnapshot}) {
    for (char c : *version) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' &&
          c != '_') {
        // The rejected text goes into an error message, so its control characters are removed
        // first.
        return base::fail("the release server names an invalid version " +
                          base::quote(printable(*version)));
      }
    }
  }
  // The dates are free text and take no part in file names, so they are cleaned instead of being
  // refused.
  v.snapshotDate = printable(v.snapshotDate);
  v.releaseDate = printable(v.releaseDate);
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
  // The kernel's name differs from the one in the archive names; other machine names pass
  // unchanged.
  if (m == "aarch64") return "arm64";
  return m;
}

// On success the extracted program stays in `tempDir` and belongs to the caller; the archive is
// deleted on every return once it has been created.
base::Result<std::string> downloadUpdate(const base::Context& ctx, base::Reporter& reporter,
                                         base::HttpTransport& http, const std::string& baseURL,
                                         const std::string& tempDir, const std::string& version,
                                         bool snapshot,
                                         const std::function<void(size_t)>& onBytes) {
  std::string v = stripV(version);
  const std::string ext = ".tar.gz";
  // Version "v1.4.0" on Linux x86_64 gives "quillfen_1.4.0_Linux_x86_64.tar.gz". verifyChecksum
  // looks for exactly this name in the list.
  std::string asset = "quillfen_" + v + "_" + osLabel() + "_" + archLabel() + ext;
  std::string dirURL = baseURL + (snapshot ? "/snapshots/" : "/releases/");
  std::string url = dirURL + asset;
  reporter.line(fmt::format("Downloading from: {}", url));
  reporter.flush();

  std::string archivePath = tempDir + "/quillfen-update-XXXXXX" + ext;
  // The suffix length tells mkstemps where the XXXXXX ends. It writes the real name into
  // archivePath, so the guard below must be set up after this call.
  int fd = mkstemps(archivePath.data(), static_cast<int>(ext.size()));
  if (fd < 0) return base::fail("create temporary file: " + base::errnoText(errno));
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } removeArchive{archivePath};

  size_t written = 0;
  // These carry the cause out of the callback, whose false result alone cannot tell a full disk
  // from an oversized file.
  bool writeFailed = false, tooLarge = false;
  auto resp = http.stream(ctx, {.url = url}, [&](std::string_view chunk) {
    // Tested before writing, so the file on disk never grows beyond the limit, whatever length the
    // server announces.
    if (written + chunk.size() > kMaxDownloadBytes) {
      tooLarge = true;
      return false;
    }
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
  if (tooLarge) {
    return base::fail("the download is larger than " + std::to_string(kMaxDownloadBytes >> 20) +
                      " MiB; refusing it");
  }
  // Must come before extraction: no byte of the archive is unpacked until its digest has matched.
  if (auto r = verifyChecksum(ctx, http, dirURL, v, asset, archivePath); !r)
    return base::fail(r.error());
  auto program = base::extractEntry(
      archivePath,
      [](const std::string& name) {
        // An entry "quillfen" qualifies; "quillfen.1" and "README.md" do not, because of the dot.
        return name.find("quillfen") != std::string::npos && name.find('.') == std::string::npos;
      },
      tempDir, "quillfen-new-XXXXXX", "", kMaxProgramBytes);
  if (!program) return program;
  // A refused program is deleted here, since the caller gets an error and never learns its path.
  if (auto r = checkProgram(*program); !r) {
    ::unlink(program->c_str());
    return base::fail(r.error());
  }
  return program;
}

base::Result<void> replaceBinary(const std::string& current, const std::string& fresh) {
  // The new program is staged beside the old one, then takes its name in one rename: a kill at
  // any moment leaves the old program or the new one in place, never neither.
  std::string staged = dirOf(current) + "/.quillfen.new-" + std::to_string(::getpid());
  auto unstage = [&] { ::unlink(staged.c_str()); };
  if (auto r = copyFile(fresh, staged); !r) {
    unstage();
    // copyFile reports only text, so a refusal is recognised by the system's wording and rephrased
    // with "permission denied", the words replaceRefused searches for.
    bool denied = r.error().text().find(base::errnoText(EACCES)) != std::string::npos ||
                  r.error().text().find(base::errnoText(EPERM)) != std::string::npos;
    std::string why = denied ? "rename " + current + ": permission denied" : r.error().text();
    return base::fail(base::Error(why), "failed to install new binary");
  }
  // Sets the mode whatever copyFile carried over, and before the rename, so the program's name
  // never points to a file that cannot be executed.
  if (::chmod(staged.c_str(), 0755) != 0) {
    std::string why = "chmod " + staged + ": " + base::errnoText(errno);
    unstage();
    return base::fail(base::Error(why), "failed to make binary executable");
  }
  // Replaces the directory entry only; a process still running the old program keeps its file open
  // and is not disturbed.
  if (::rename(staged.c_str(), current.c_str()) != 0) {
    // Saved before unstage, whose unlink may change errno.
    int err = errno;
    unstage();
    std::string why = err == EACCES || err == EPERM
                          ? "rename " + current + ": permission denied"
                          : "rename " + current + ": " + base::errnoText(err);
    return base::fail(base::Error(why), "failed to install new binary");
  }
  ::unlink(fresh.c_str());
  return {};
}

// Relies on the wording replaceBinary chooses for EACCES and EPERM; changing that message there
// means changing this test too.
bool replaceRefused(const base::Error& err) {
  return err.text().find("permission denied") != std::string::npos;
}

}  // namespace quillfen::selfupdate
