#include "selfupdate/uninstall.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/reporter.h"
#include "base/text.h"

namespace quillfen::selfupdate {

// True unless the file system says the path does not exist.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string findOnPath(const std::string& program, const std::string& path) {
  if (path.empty()) return "";
  for (const auto& dir : base::split(path, ':')) {
    // An empty or relative entry names the current directory, which may be anyone's: a program
    // planted there must never be run, least of all with elevated rights.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

UninstallPlan planUninstall(const std::string& executable, const std::string& settingsFile) {
  bool there = !settingsFile.empty() && fileExists(settingsFile);
  return {executable, there ? settingsFile : ""};
}

base::Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return base::fail("remove " + path + ": " + base::errnoText(errno));
}

base::Result<void> removeSelf(base::Reporter& reporter, const std::string& path,
                              const std::string& searchPath) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  std::string cause = "remove " + path + ": " + base::errnoText(err);
  std::string sudo = (err == EACCES || err == EPERM) ? findOnPath("sudo", searchPath) : "";
  if (sudo.empty()) return base::fail(cause);
  reporter.line(" [SUDO REQUIRED]");
  reporter.progress(fmt::format("Removing {} with elevated privileges...", path));
  reporter.flush();
  // Three arguments and no shell: the path can never become part of a command line.
  pid_t pid = fork();
  if (pid < 0) return base::fail(base::Error(base::errnoText(errno)), "sudo rm failed");
  if (pid == 0) {
    execl(sudo.c_str(), "sudo", "rm", "-f", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    return base::fail(base::Error(why), "sudo rm failed");
  }
  // sudo's own exit status is not proof: the file must really be gone.
  if (fileExists(path))
    return base::fail("remove " + path + ": the file is still there after sudo rm");
  return {};
}

}  // namespace quillfen::selfupdate
