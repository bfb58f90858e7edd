#include <fmt/format.h>
#include <sys/utsname.h>

#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"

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

std::unique_ptr<Command> versionCommand() {
  auto cmd = std::make_unique<Command>("version", "Print version information",
                                       "Print detailed version information about the Quillfen CLI");
  cmd->action([](Run& run) -> base::Result<void> {
    base::Reporter& out = run.out();
    out.line("Quillfen CLI");
    out.line(fmt::format("  Version:    {}", build::kVersion));
    out.line(fmt::format("  Commit:     {}", build::kCommit));
    out.line(fmt::format("  Built:      {}", build::kDate));
    out.line(fmt::format("  Built by:   {}", build::kBuiltBy));
#ifdef __clang__
    out.line(fmt::format("  Compiler:   clang {}", __clang_version__));
#else
    out.line(fmt::format("  Compiler:   g++ {}", __VERSION__));
#endif
    out.line(fmt::format("  OS/Arch:    linux/{}", archName()));
    return {};
  });
  return cmd;
}

}  // namespace quillfen::cli
