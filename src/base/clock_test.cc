/*
 * Drives FakeClock, RealClock, Kick and Once from helper threads. AwaitWaiters makes sure a thread
 * has registered its wait before time moves, a stop is requested or the signal fires, so no test
 * depends on sleeping.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(FakeClockTest, WaitEndsWhenTimeComes) {
  FakeClock clock;
  Wake why = Wake::kStop;
  SteadyTime until = clock.Now() + 5s;
  std::jthread t([&](std::stop_token st) { why = clock.WaitFor(5s, st); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(clock.WaitersUntil(until), 1u);
  // WaitersUntil matches only the exact deadline, not earlier ones.
  EXPECT_EQ(clock.WaitersUntil(until - 1s), 0u);
  clock.Advance(4s);
  // At four of five seconds, the thread is still registered and waiting.
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(why, Wake::kTime);
  EXPECT_EQ(clock.WaitersUntil(until), 0u);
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
  // Makes sure the stop reaches the second wait while it sleeps, not before it has begun.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  t.request_stop();
  t.join();
  EXPECT_EQ(first, Wake::kKick);
  EXPECT_EQ(second, Wake::kStop);
}

TEST(RealClockTest, StopWakesAtOnce) {
  std::stop_source src;
  // The jthread joins when the test ends, so if the stop did not end the wait, this test would
  // last an hour.
  std::jthread t([&] { EXPECT_EQ(Clock::Real().WaitFor(1h, src.get_token()), Wake::kStop); });
  src.request_stop();
}

TEST(RealClockTest, PendingKickIsTaken) {
  Kick kick;
  kick.Notify();
  EXPECT_EQ(Clock::Real().WaitFor(1h, std::stop_token(), &kick), Wake::kKick);
  // The wait cleared the flag it returned on.
  EXPECT_FALSE(kick.Take());
}

TEST(OnceTest, FiringReleasesEveryWaiterAndStays) {
  FakeClock clock;
  Once once;
  std::atomic<int> released{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&](std::stop_token st) {
        if (once.Wait(clock, clock.Now() + 10s, st)) released++;
      });
    }
    ASSERT_TRUE(clock.AwaitWaiters(3));
    // Leaving the scope destroys the jthreads, which request a stop before joining, so only the
    // waiters released by Fire are counted.
    once.Fire();
  }
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(once.Fired());
  EXPECT_TRUE(once.Wait(clock, clock.Now(), {}));  // a fired signal needs no time
}

TEST(OnceTest, WaitEndsUnfiredAtItsDeadline) {
  FakeClock clock;
  Once once;
  bool got = true;
  std::jthread t([&](std::stop_token st) { got = once.Wait(clock, clock.Now() + 4s, st); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(4s);
  t.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(once.Fired());
}

}  // namespace
}  // namespace tx
