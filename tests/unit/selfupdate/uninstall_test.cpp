#include "selfupdate/uninstall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/cli_runner.h"

namespace quillfen::selfupdate {
namespace {

namespace fs = std::filesystem;

// A `sudo` planted in the current directory (an untrusted download folder, a shared /tmp) is
// never found through an empty or relative PATH entry.
TEST(FindOnPath, OnlyAbsoluteEntriesAreSearched) {
  testing::TempDir dir;
  fs::create_directories(dir.file("cwd/bin"));
  fs::create_directories(dir.file("trusted"));
  fs::create_directories(dir.file("dironly/sudo"));
  for (const char* planted : {"cwd/sudo", "cwd/bin/sudo", "trusted/sudo"}) {
    testing::writeText(dir.file(planted), "#!/bin/sh\nexit 0\n", 0755);
  }
  std::string saved = fs::current_path();
  ASSERT_EQ(::chdir(dir.file("cwd").c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {":" + dir.file("trusted"), dir.file("trusted/sudo")},
      {"::", ""},
      {".:bin", ""},
      {"bin:" + dir.file("trusted"), dir.file("trusted/sudo")},
      {dir.file("dironly") + ":" + dir.file("trusted"), dir.file("trusted/sudo")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(findOnPath("sudo", c.path), c.want) << c.path;
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

}  // namespace
}  // namespace quillfen::selfupdate
