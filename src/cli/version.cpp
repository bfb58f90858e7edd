#include <sys/utsname.h>

#include <cstdio>

#include "build_info.h"
#include "cli/commands.h"

namespace quillfen::cli {

namespace {
std::string archName() {
  struct utsname u {};
  std::string m = uname(&u) == 0 ? u.machine : "unknown";
  // The short names operators see in release archive names.
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  if (m.rfind("armv", 0) == 0) return "arm";
  return m;
}
}  // namespace

std::unique_ptr<Command> newVersionCommand() {
  auto cmd = std::make_unique<Command>("version", "Print version information",
                                       "Print detailed version information about the Quillfen CLI");
  cmd->action([](Run&) -> base::Result<void> {
    std::printf("Quillfen CLI\n");
    std::printf("  Version:    %s\n", build::kVersion);
    std::printf("  Commit:     %s\n", build::kCommit);
    std::printf("  Built:      %s\n", build::kDate);
    std::printf("  Built by:   %s\n", build::kBuiltBy);
#ifdef __clang__
    std::printf("  Compiler:   clang %s\n", __clang_version__);
#else
    std::printf("  Compiler:   g++ %s\n", __VERSION__);
#endif
    std::printf("  OS/Arch:    linux/%s\n", archName().c_str());
    return {};
  });
  return cmd;
}

}  // namespace quillfen::cli
