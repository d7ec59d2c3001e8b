// A driver instance's scaffold: Close while the first poll still runs, the
// loop's stop before the tasks are joined, Close from two threads at once,
// a loop that closes its own instance, and MAC confirmations from two
// threads.
#include "core/scaffold.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gated_sink.h"
#include "testing/eventually.h"
#include "testing/sink/recording_sink.h"

namespace tx::core {
namespace {

Device Record(const std::string& id) {
  Device d;
  d.id = id;
  d.driver = "test";
  d.online = false;
  return d;
}

// Blocks until `stop` is requested.
void AwaitStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

TEST(ScaffoldTest, CloseWhileAPollRunsEndsItAndDropsItsHubCalls) {
  auto* sink = new testing::RecordingSink();
  Scaffold s(std::unique_ptr<Sink>(sink), "dev-1", &Clock::Real());
  std::latch polling(1);
  std::atomic<bool> poll_ended{false};
  s.StartPolled(Record("dev-1"), [&] {
    polling.count_down();
    AwaitStop(s.stop_token());
    // The poll's answer arrives after Close began: it must not reach the hub.
    EXPECT_TRUE(s.ctx().Done());
    s.hub().SetOnline(true, "");
    s.hub().SetExtra("mac", "aa:bb:cc:dd:ee:ff");
    poll_ended = true;
  });
  polling.wait();
  int wakes = 0;
  s.Close([&] { ++wakes; });
  EXPECT_TRUE(poll_ended);  // joined before Close returned
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(wakes, 1);
  std::optional<Device> d = sink->Device("dev-1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->online);
  EXPECT_TRUE(sink->online_changes().empty());
  EXPECT_FALSE(sink->Extra("dev-1", "mac"));
  // Closed: nothing more starts, a second Close wakes nothing.
  EXPECT_FALSE(s.Spawn([](std::stop_token) { ADD_FAILURE() << "ran after Close"; }));
  s.Close([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
}

// A sink whose first read of the stored extras lets another thread's
// confirmation in (it runs to its end there), as happens when a pairing or
// a re-check confirms a card while a poll moves another one up.
class InterleavingSink : public testing::RecordingSink {
 public:
  using RecordingSink::RecordingSink;
  std::function<void()> between;
  std::map<std::string, std::string> Extras(const std::string& id) override {
    std::map<std::string, std::string> now = RecordingSink::Extras(id);
    if (between) std::exchange(between, nullptr)();
    return now;
  }
};

TEST(ScaffoldTest, ConfirmedMACsAreNeverLostToAnotherConfirmation) {
  const std::string a1 = "02:00:00:00:00:a1", a2 = "02:00:00:00:00:a2", b = "02:00:00:00:00:0b";
  auto* sink = new InterleavingSink("dev-1", {{"mac", a1 + "," + a2}});
  GatedSink hub(std::unique_ptr<Sink>(sink), "dev-1");
  bool vouched = false;
  sink->between = [&] {
    hub.ConfirmMAC(b, /*add=*/true);
    vouched = true;
  };
  hub.ConfirmMAC(a2, /*add=*/false);  // the poll's move-up
  if (!vouched) hub.ConfirmMAC(b, /*add=*/true);
  EXPECT_EQ(sink->Extra("dev-1", "mac"), b + "," + a2 + "," + a1);
}

TEST(ScaffoldTest, PerCallIDsReachTheSecondRecordAndReadsOutliveClose) {
  auto* sink = new testing::RecordingSink();
  Scaffold s(std::unique_ptr<Sink>(sink), "main", &Clock::Real());
  s.hub().Publish(Record("main"));
  s.hub().Publish(Record("main-zone2"));
  s.hub().SetOnline("main-zone2", true, "");
  EXPECT_EQ(sink->Owner("main-zone2"), "main");
  s.Close();
  s.hub().SetOnline("main-zone2", false, "gone");
  ASSERT_TRUE(s.hub().Read("main-zone2"));
  EXPECT_TRUE(s.hub().Read("main-zone2")->online);
  EXPECT_EQ(sink->online_changes().size(), 1u);
}

// Close requests the loop's stop before it runs the wake-up and joins the
// short tasks, so a task that waits for the loop to wind down ends.
TEST(ScaffoldTest, TheLoopStopsFirst) {
  auto* sink = new testing::RecordingSink();
  Scaffold s(std::unique_ptr<Sink>(sink), "dev-3", &Clock::Real());
  std::stop_token loop_stop;
  std::latch started(1);
  std::atomic<bool> loop_ended{false};
  s.StartLooped(Record("dev-3"), [&](std::stop_token stop) {
    loop_stop = stop;
    started.count_down();
    AwaitStop(stop);
    loop_ended = true;
  });
  started.wait();
  std::atomic<bool> task_saw_loop_end{false};
  ASSERT_TRUE(s.Spawn([&](std::stop_token) {
    task_saw_loop_end =
        static_cast<bool>(testing::Eventually([&] { return loop_ended.load(); }, "the loop ended"));
  }));
  bool stopped_at_wake = false;
  s.Close([&] { stopped_at_wake = loop_stop.stop_requested(); });
  EXPECT_TRUE(stopped_at_wake);
  EXPECT_TRUE(task_saw_loop_end);
}

// Two Close calls at once: each returns only once the tasks and the loop
// have ended, and the loop is joined once.
TEST(ScaffoldTest, ConcurrentClosesBothWaitForTheEnd) {
  auto* sink = new testing::RecordingSink();
  Scaffold s(std::unique_ptr<Sink>(sink), "dev-4", &Clock::Real());
  std::atomic<bool> loop_ended{false};
  std::atomic<bool> task_ended{false};
  s.StartLooped(Record("dev-4"), [&](std::stop_token stop) {
    AwaitStop(stop);
    loop_ended = true;
  });
  std::latch release(1);
  ASSERT_TRUE(s.Spawn([&](std::stop_token) {
    release.wait();
    task_ended = true;
  }));
  std::atomic<int> entered{0};
  std::atomic<int> saw_the_end{0};
  std::vector<std::thread> closers;
  for (int i = 0; i < 2; ++i) {
    closers.emplace_back([&] {
      entered++;
      s.Close();
      if (task_ended && loop_ended) saw_the_end++;
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return entered.load() == 2; }, "both closers started"));
  release.count_down();
  for (std::thread& t : closers) t.join();
  EXPECT_EQ(saw_the_end.load(), 2);
}

TEST(ScaffoldTest, ALoopMayCloseItsOwnInstance) {
  auto* sink = new testing::RecordingSink();
  auto s = std::make_unique<Scaffold>(std::unique_ptr<Sink>(sink), "dev-2", &Clock::Real());
  std::latch closed(1);
  s->StartLooped(Record("dev-2"), [&](std::stop_token) {
    s->Close();  // as when the hub closes the instance from the loop's own call
    closed.count_down();
  });
  closed.wait();
  EXPECT_TRUE(s->closed());
  s.reset();  // the loop was detached, not joined from itself
}

}  // namespace
}  // namespace tx::core
