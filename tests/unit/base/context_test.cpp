/*
 * Checks that cancelling a context ends the ones derived from it but not its parent, and that
 * dropping a deadline does not drop cancellation.
 */
#include "base/context.h"

#include <gtest/gtest.h>

namespace quillfen::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, ChildCancelStaysBelowAndParentCancelReachesDown) {
  Context root;
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  child.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());

  Context other = root.withCancel();
  root.cancel();
  EXPECT_TRUE(other.done());
  EXPECT_TRUE(other.err().is<Canceled>());
}

TEST(Context, WithoutDeadlineStillEndsOnCancel) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Context root = Context::withCancelFlag(flag);
  Context bounded = root.withTimeout(1ms);
  // The 1ms deadline of bounded passes during the 5ms sleep, so bounded is done while unbounded,
  // though derived from it, runs on until the flag is set.
  Context unbounded = bounded.withoutDeadline();
  EXPECT_FALSE(unbounded.deadline());
  EXPECT_TRUE(unbounded.sleep(5ms));
  EXPECT_TRUE(bounded.done());
  EXPECT_FALSE(unbounded.done());
  flag->store(true);  // as the signal handler does
  EXPECT_TRUE(unbounded.done());
  EXPECT_EQ(unbounded.err().text(), "context canceled");
}

}  // namespace
}  // namespace quillfen::base
