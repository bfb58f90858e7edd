/*
 * Runs `parallelMap` with a limit of four over several input sizes, checking result order and how
 * many calls overlap.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quillfen::base {
namespace {

TEST(ParallelMap, KeepsInputOrderAndBoundsCallsInFlight) {
  for (size_t n : {0u, 1u, 3u, 50u}) {
    std::atomic<int> inFlight{0}, peak{0};
    auto out = parallelMap<std::string>(
        n,
        [&](size_t i) {
          int now = ++inFlight;
          // Raises `peak` to `now` without a lock: a failed exchange reloads `p`, and the loop
          // stops once `p` is no smaller.
          for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(n - i));  // later ones finish first
          --inFlight;
          return std::to_string(i);
        },
        4);
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(out[i], std::to_string(i));
    EXPECT_LE(peak, 4);
    // Only n = 50 gets here.
    if (n >= 4) {
      EXPECT_GT(peak, 1) << "calls were not made side by side";
    }
  }
}

}  // namespace
}  // namespace quillfen::base
