/*
 * Checks that a shared library is loaded on demand, that a failed load says what to install, and
 * that concurrent lookups agree.
 */
#include "base/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillfen::base {
namespace {

using ::testing::HasSubstr;

TEST(SharedLibrary, MissingLibraryNamesThePackageAndStaysMissing) {
  SharedLibrary lib("libquillfen-absent.so.7", "quillfen-absent7");
  // The second pass checks that a repeated load fails with the same full message.
  for (int i = 0; i < 2; ++i) {
    auto r = lib.load();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("libquillfen-absent.so.7 cannot be loaded"))
        << r.error().text();
    EXPECT_THAT(r.error().text(), HasSubstr("install the package quillfen-absent7"));
  }
  EXPECT_FALSE(lib.find("anything"));
}

TEST(SharedLibrary, FindsSymbolsOnceLoadedFromAnyThread) {
  SharedLibrary lib("libm.so.6", "libc6");
  std::vector<std::thread> threads;
  std::vector<void*> found(8);
  for (size_t i = 0; i < found.size(); ++i) {
    // No load() comes first, so find() has to do the loading itself, here from eight threads at
    // once. Each writes its own slot, so found needs no lock.
    threads.emplace_back([&, i] { found[i] = lib.find("cos").value_or(nullptr); });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(found[0], nullptr);
  for (void* p : found) EXPECT_EQ(p, found[0]);
  auto absent = lib.find("quillfen_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().text(), HasSubstr("has no quillfen_no_such_function"));
}

}  // namespace
}  // namespace quillfen::base
