// Keyed timers on a fake clock.
#include "drivers/onkyo/timers.h"

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tx::onkyo {
namespace {

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runner thread stays in Timers::Run until runner_'s destructor requests stop. As the last
    // member, runner_ is destroyed first, before timers_ and clock_.
    runner_ = std::jthread([this](std::stop_token stop) { timers_.Run(stop); });
  }

  Timers::Job Record(std::string name) {
    return [this, name](std::stop_token) {
      std::lock_guard lock(mu_);
      ran_.push_back(name);
    };
  }
  std::vector<std::string> Ran() {
    std::lock_guard lock(mu_);
    return ran_;
  }
  // Advances and waits (in real time, bounded) until `n` jobs have run.
  bool AdvanceUntil(Duration d, size_t n) {
    // Waits until the runner sits in a timed wait on the fake clock, so the advance cannot pass
    // before the runner has read the time.
    if (!clock_.AwaitWaiters(1)) return false;
    clock_.Advance(d);
    return bool(tx::testing::Eventually([&] { return Ran().size() >= n; }));
  }

  FakeClock clock_;
  Timers timers_{clock_};
  std::mutex mu_;
  std::vector<std::string> ran_;
  std::jthread runner_;
};

TEST_F(TimersTest, RunsInDueOrderAndASecondSetRestartsTheWait) {
  timers_.Set("b", 200ms, Record("b"));
  timers_.Set("a", 100ms, Record("a"));
  ASSERT_TRUE(AdvanceUntil(100ms, 1));
  EXPECT_EQ(Ran(), std::vector<std::string>{"a"});
  // Set at 100 ms, this is due at 400 ms. The old "b" due at 200 ms is gone, so the next 200 ms
  // advance runs nothing.
  timers_.Set("b", 300ms, Record("b again"));  // replaces "b": due at 400 ms
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(200ms);
  ASSERT_TRUE(AdvanceUntil(100ms, 2));
  EXPECT_EQ(Ran(), (std::vector<std::string>{"a", "b again"}));
}

TEST_F(TimersTest, AJobMaySetAnother) {
  // The first job is due at once and calls Set from inside Run. Only the second job records, so
  // Ran holds just "second".
  timers_.Set("first", 0s,
              [this](std::stop_token) { timers_.Set("second", 1s, Record("second")); });
  ASSERT_TRUE(AdvanceUntil(1s, 1));
  EXPECT_EQ(Ran(), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace tx::onkyo
