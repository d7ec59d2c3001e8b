/*
 * Uses a fake clock to check that deadlines and cancellation pass from parent to child but never
 * back up, and that a sleep ends early when its context ends.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(ContextTest, ChildEndsWithParentAndAtDeadline) {
  FakeClock clock;
  // The root is a WithCancel child so that Cancel on it reaches its own token.
  Context root = Context::Background(&clock).WithCancel();
  Context child = root.WithTimeout(6s);
  Context grandchild = child.WithCancel();
  EXPECT_FALSE(grandchild.Done());
  clock.Advance(6s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(root.Done());

  Context other = root.WithTimeout(1h);
  root.Cancel();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(other.Err().Is(ErrCanceled()));
}

TEST(ContextTest, SleepStopsAtDeadline) {
  FakeClock clock;
  Context ctx = Context::Background(&clock).WithTimeout(2s);
  bool slept = true;
  std::jthread t([&] { slept = ctx.Sleep(10s); });
  // The clock moves only once the sleep is waiting, or the advance could land before the wait
  // begins.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(2s);
  t.join();
  EXPECT_FALSE(slept);
}

TEST(ContextTest, TaskTokenCancelsChildren) {
  std::stop_source src;
  Context ctx(src.get_token());
  Context child = ctx.WithTimeout(1h);
  std::jthread t([&] { EXPECT_FALSE(child.Sleep(1h)); });
  src.request_stop();
  t.join();
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace tx
