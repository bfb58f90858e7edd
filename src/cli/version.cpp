/*
 * Reports the build's constants together with the compiler and the machine's architecture, as
 * indented JSON or as a text list. The build values and the compiler are fixed at compile time,
 * while the architecture is asked of the kernel when the command runs.
 */
#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/json.h"
#include "build_info.h"
#include "cli/commands.h"
#include "cli/run.h"

namespace quillfen::cli {

namespace {
// Maps the kernel's machine name: x86_64 gives amd64 and armv7l gives arm. A name without a rule,
// such as riscv64, passes through unchanged, and a failed uname gives "unknown".
std::string archName() {
  struct utsname u {};
  std::string m = uname(&u) == 0 ? u.machine : "unknown";
  // The short names operators see in release archive names.
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (m.rfind("armv", 0) == 0) return "arm";
  return m;
}

// Clang defines __VERSION__ too, so __clang__ has to be tested first.
std::string compilerName() {
#ifdef __clang__
  return fmt::format("clang {}", __clang_version__);
#else
  return fmt::format("g++ {}", __VERSION__);
#endif
}
}  // namespace

std::unique_ptr<Command> versionCommand() {
  auto cmd = std::make_unique<Command>("version", "Print version information",
                                       "Print detailed version information about the Quillfen CLI");
  auto json = std::make_shared<bool>(false);
  cmd->boolFlag("json", "", json.get(), false, "Output version information in JSON format");
  cmd->action([json](Run& run) -> base::Result<void> {
    base::Reporter& out = run.out();
    // Returns before the text form, so that the output holds the JSON document alone and can be
    // parsed.
    if (*json) {
      out.line(base::toJsonIndent(base::Json{{"version", build::kVersion},
                                             {"commit", build::kCommit},
                                             {"build_date", build::kDate},
                                             {"built_by", build::kBuiltBy},
                                             {"compiler", compilerName()},
                                             {"os", "linux"},
                                             {"arch", archName()}}));
      return {};
    }
    out.line("Quillfen CLI");
    out.line(fmt::format("  Version:    {}", build::kVersion));
    out.line(fmt::format("  Commit:     {}", build::kCommit));
    out.line(fmt::format("  Built:      {}", build::kDate));
    out.line(fmt::format("  Built by:   {}", build::kBuiltBy));
    out.line(fmt::format("  Compiler:   {}", compilerName()));
    out.line(fmt::format("  OS/Arch:    linux/{}", archName()));
    return {};
  });
  return cmd;
}

}  // namespace quillfen::cli
