#include "base/clock.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(FakeClockTest, WaitEndsWhenTimeComes) {
  FakeClock clock;
  Wake why = Wake::kStop;
  std::jthread t([&](std::stop_token st) { why = clock.WaitFor(5s, st); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(why, Wake::kTime);
}

TEST(FakeClockTest, StopAndKickWake) {
  FakeClock clock;
  Kick kick;
  kick.Notify();
  kick.Notify();  // one slot: both notices wake one wait
  Wake first = Wake::kTime, second = Wake::kTime;
  std::atomic<bool> first_done{false};
  std::jthread t([&](std::stop_token st) {
    first = clock.WaitFor(1h, st, &kick);
    first_done = true;
    second = clock.WaitFor(1h, st, &kick);
  });
  // The first wait takes the kick at once; the second one waits.
  while (!first_done) std::this_thread::yield();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  t.request_stop();
  t.join();
  EXPECT_EQ(first, Wake::kKick);
  EXPECT_EQ(second, Wake::kStop);
}

TEST(RealClockTest, StopWakesAtOnce) {
  std::stop_source src;
  std::jthread t([&] { EXPECT_EQ(Clock::Real().WaitFor(1h, src.get_token()), Wake::kStop); });
  src.request_stop();
}

TEST(RealClockTest, PendingKickIsTaken) {
  Kick kick;
  kick.Notify();
  EXPECT_EQ(Clock::Real().WaitFor(1h, std::stop_token(), &kick), Wake::kKick);
  EXPECT_FALSE(kick.Take());
}

}  // namespace
}  // namespace tx
