#pragma once
// `quillfen uninstall`: removing the program itself, with sudo when the file system refuses.
#include <string>

#include "base/error.h"
#include "base/reporter.h"

namespace quillfen::selfupdate {

// True unless the file system says the path does not exist.
bool fileExists(const std::string& path);

// The first executable regular file `program` in the absolute directories of `path` (a PATH
// value; empty and relative entries are skipped); empty if none.
std::string findOnPath(const std::string& program, const std::string& path);

// What `quillfen uninstall` removes besides the stored credentials.
struct UninstallPlan {
  std::string executable;
  std::string settingsFile;  // empty when there is none
};
// `settingsFile` counts only when it is there.
UninstallPlan planUninstall(const std::string& executable, const std::string& settingsFile);

// Removes a file ("remove <path>: <reason>" when it cannot be).
base::Result<void> removeFile(const std::string& path);

// Removes the file; when that is refused and sudo is on `searchPath`, runs "sudo rm -f <path>"
// (no shell), announcing it on standard output. Succeeds only when the file is gone.
base::Result<void> removeSelf(base::Reporter& reporter, const std::string& path,
                              const std::string& searchPath);

}  // namespace quillfen::selfupdate
