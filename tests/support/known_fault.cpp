/*
 * Runs a check with its gtest results captured, then reverses the outcome: captured failures
 * become a skip, and none becomes a failure.
 */
#include "support/known_fault.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quillfen::testing {

void knownFault(const std::string& fault, const std::function<void()>& check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The enclosing scope ends the capture before ADD_FAILURE or GTEST_SKIP run, so those reach
    // the real test.
    check();
  }
  std::string failures;
  for (int i = 0; i < results.size(); ++i) {
    const auto& r = results.GetTestPartResult(i);
    // Successes and skips inside the check do not count as the fault showing.
    if (!r.failed()) continue;
    failures += std::string("\n  ") + (r.file_name() ? r.file_name() : "") + ":" +
                std::to_string(r.line_number()) + ": " + r.summary();
  }
  if (failures.empty()) {
    ADD_FAILURE() << "known fault no longer shows (issue 17: Sound behaviour on a real cluster: "
                  << fault << "): remove the knownFault mark";
    return;
  }
  GTEST_SKIP() << "issue 17: Sound behaviour on a real cluster: " << fault
               << "\nstill fails:" << failures;
}

}  // namespace quillfen::testing
