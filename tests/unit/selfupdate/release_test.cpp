/*
 * Checks the decisions an update rests on before a file is replaced: which of two versions is
 * newer, how text from a server is cleaned for the terminal, and whether a file can run on this
 * machine. The first two work on strings alone; the last writes small files into a temporary
 * directory and judges them by their content.
 */
#include "selfupdate/release.h"

#include <gtest/gtest.h>

#include "support/cli_runner.h"

namespace quillfen::selfupdate {
namespace {

TEST(Versions, SemanticPrecedence) {
  struct Case {
    const char *a, *b;
    // No value means that the two can't be ordered, because one of them isn't a full three-part
    // version.
    std::optional<int> want;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},  // numeric, not text, order
      {"1.2.3", "1.2.4", -1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"dev", "1.0.0", std::nullopt},
      {"1.2", "1.2.0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    if (c.want) {
      // Swapping the arguments must flip the sign. Pairs without an order have nothing to negate
      // and are left out.
      EXPECT_EQ(compareVersions(c.b, c.a), -*c.want) << c.b << " vs " << c.a;
    }
  }
  EXPECT_TRUE(isNewer("1.10.0", "1.9.0"));
  EXPECT_FALSE(isNewer("1.0.0", "1.2.0"));  // never a downgrade without --force
  EXPECT_FALSE(isNewer("v1.2.0", "1.2.0"));
  EXPECT_TRUE(isNewer("0.0.1-snapshot", "dev"));  // a build without a version takes any release
  EXPECT_FALSE(isNewer("0.0.9.1", "0.1.0-dev"));  // no version at all is never offered
  EXPECT_FALSE(isNewer("latest", "dev"));
}

TEST(Versions, ServerTextIsMadePrintable) {
  EXPECT_EQ(printable("2026-12-01"), "2026-12-01");
  EXPECT_EQ(printable("2026\x1b[2J\x1b[1;31m-12\x1b]0;owned\x07-01\r\n"), "2026-12-01");
  EXPECT_EQ(printable("a\x1b]0;title\x1b\\b"), "ab");
  // The literal is split because a hex escape takes in all hex digits that follow, and 31 would
  // join it.
  EXPECT_EQ(printable("a\xc2\x9b"
                      "31mb"),
            "a31mb");  // C1 CSI dropped
  EXPECT_EQ(printable("caf\xc3\xa9"), "caf\xc3\xa9");
}

TEST(Programs, OnlyThisPlatformsProgramsPass) {
  testing::TempDir dir;
  std::string elf = testing::readText("/proc/self/exe").substr(0, 64);
  std::string otherArch = elf;
  // Bytes 18 and 19 of an ELF header hold the machine type, low byte first here.
  otherArch[18] = 0x28;  // EM_ARM
  otherArch[19] = 0;
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  } cases[] = {
      {"this machine's ELF", elf, true},
      {"script", "#!/bin/sh\necho hi\n", true},
      {"empty", "", false},
      {"error page", "<html>404</html>", false},
      {"another machine's ELF", otherArch, false},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    testing::writeText(path, c.content, 0755);
    EXPECT_EQ(checkProgram(path).has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace quillfen::selfupdate
