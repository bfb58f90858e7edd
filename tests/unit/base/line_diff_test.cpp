/*
 * Pins the exact bytes of the unified diff and the line splitting under it. The diff cases pass
 * line vectors straight to `unifiedDiff`, so a fault in `splitLines` shows up only in its own
 * test. Expected texts carry three lines of context and stand for equal input as an empty string,
 * without file headers.
 */
#include "base/line_diff.h"

#include <gtest/gtest.h>

namespace quillfen::base {
namespace {

// Both ends are included, so `numbered(2, 5)` gives l2 to l5; a `from` above `to` gives an empty
// vector.
std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("l" + std::to_string(i));
  return lines;
}

TEST(LineDiff, SplitsLinesWithoutATrailingEmptyOne) {
  EXPECT_EQ(splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(splitLines("a\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(splitLines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(LineDiff, UnifiedForms) {
  auto middle = numbered(1, 9);
  middle[4] = "five";
  // Two changes four lines apart share one hunk; ten lines apart they get one each.
  auto close = numbered(1, 12);
  // Indexes count from 0, so l3 and l8 change. The four lines between them are fewer than the two
  // three-line contexts need, hence one hunk, 1 to 11.
  close[2] = "x3";
  close[7] = "x8";
  auto far = numbered(1, 20);
  // Here l2 and l18 change: their contexts end at l5 and start at l15, so nothing overlaps.
  far[1] = "x2";
  far[17] = "x18";
  struct Case {
    const char* name;
    std::vector<std::string> from, to;
    std::string want;
  } cases[] = {
      {"equal", numbered(1, 5), numbered(1, 5), ""},
      {"both empty", {}, {}, ""},
      {"from empty", {}, {"a", "b"}, "--- a\n+++ b\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"to empty", {"a"}, {}, "--- a\n+++ b\n@@ -1 +0,0 @@\n-a\n"},
      {"insertion at the end", numbered(1, 5), numbered(1, 6),
       "--- a\n+++ b\n@@ -3,3 +3,4 @@\n l3\n l4\n l5\n+l6\n"},
      {"deletion at the start", numbered(1, 5), numbered(2, 5),
       "--- a\n+++ b\n@@ -1,4 +1,3 @@\n-l1\n l2\n l3\n l4\n"},
      {"change in the middle", numbered(1, 9), middle,
       "--- a\n+++ b\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+five\n l6\n l7\n l8\n"},
      {"hunks merge", numbered(1, 12), close,
       "--- a\n+++ b\n@@ -1,11 +1,11 @@\n l1\n l2\n-l3\n+x3\n l4\n l5\n l6\n l7\n-l8\n+x8\n l9\n"
       " l10\n l11\n"},
      {"hunks stay apart", numbered(1, 20), far,
       "--- a\n+++ b\n@@ -1,5 +1,5 @@\n l1\n-l2\n+x2\n l3\n l4\n l5\n"
       "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+x18\n l19\n l20\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unifiedDiff(c.from, c.to, "a", "b"), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quillfen::base
