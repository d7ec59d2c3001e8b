// A driver instance's scaffold: Close while the first poll still runs, and
// a loop that closes its own instance.
#include "core/scaffold.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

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
