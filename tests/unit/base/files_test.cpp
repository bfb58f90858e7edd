/*
 * Checks in a temporary directory that atomic writes replace content whole, apply the given mode
 * only to new files and leave nothing behind on failure.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/cli_runner.h"

namespace quillfen::base {
namespace {

int modeOf(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteCreatesPrivateFileAndKeepsExistingMode) {
  testing::TempDir d;
  std::string dir = d.file("a/b");
  ASSERT_TRUE(makeDirs(dir, 0700));
  EXPECT_EQ(modeOf(dir), 0700);
  std::string f = dir + "/x.json";
  ASSERT_TRUE(writeFileAtomic(f, "one", 0600));
  EXPECT_EQ(modeOf(f), 0600);
  // 0640 differs from the 0600 passed below, so the check would notice if the second write applied
  // its mode argument.
  chmod(f.c_str(), 0640);
  ASSERT_TRUE(writeFileAtomic(f, "two", 0600));
  EXPECT_EQ(modeOf(f), 0640);
  EXPECT_EQ(*readFile(f), "two");
  EXPECT_TRUE(isNotExist(readFile(dir + "/missing").error()));
}

TEST(Files, InterruptedWriteLeavesPreviousContentAndNoTemporary) {
  testing::TempDir d;
  std::string f = d.file("config.json");
  ASSERT_TRUE(writeFileAtomic(f, "old", 0600));
  setAtomicWriteFailpoint(true);
  auto r = writeFileAtomic(f, "new content", 0600);
  setAtomicWriteFailpoint(false);
  EXPECT_FALSE(r);
  EXPECT_EQ(*readFile(f), "old");
  // A single entry means that only config.json is left and the failed write removed its temporary
  // file.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(d.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quillfen::base
