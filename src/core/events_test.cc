// Tests of the subscriber queue: its bound and its cancellable waits.
#include "core/events.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace tx::core {
namespace {

// The queue takes exactly kCapacity offers and then refuses more without evicting anything. One
// pop frees one slot again. The first pop returns the oldest event ("n" 0), so order is first in,
// first out.
TEST(EventQueueTest, HoldsAtMostItsCapacity) {
  FakeClock clock;
  EventQueue q(&clock);
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) {
    EXPECT_TRUE(q.Offer(MakeEvent("device", OrderedJson{{"n", i}})));
  }
  // This is the offer after kCapacity; the payload number only labels it.
  EXPECT_FALSE(q.Offer(MakeEvent("device", OrderedJson{{"n", 64}})));
  EXPECT_EQ(q.Size(), EventQueue::kCapacity);
  auto first = q.TryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "device");
  // The text is compact JSON with no spaces.
  EXPECT_EQ(*first->text, "{\"n\":0}");
  EXPECT_TRUE(q.Offer(MakeEvent("device", OrderedJson{{"n", 65}})));
}

// A copied Event shares the payload and the text pointers, so copying encodes nothing again. Keys
// stay in insertion order ("id" before "b"), and "<" is written escaped.
TEST(EventQueueTest, MakeEventEncodesOnce) {
  Event e = MakeEvent("removed", OrderedJson{{"id", "a<b"}, {"b", 1}});
  EXPECT_EQ(*e.text, "{\"id\":\"a\\u003cb\",\"b\":1}");
  Event copy = e;
  EXPECT_EQ(copy.data.get(), e.data.get());
  EXPECT_EQ(copy.text.get(), e.text.get());
}

TEST(EventQueueTest, PopUntilWakesOnEventTimeOrStop) {
  FakeClock clock;
  EventQueue q(&clock);
  std::stop_source never;

  // An event offered from another thread ends the wait.
  auto got = std::async(std::launch::async,
                        [&] { return q.PopUntil(clock.Now() + 1h, never.get_token()); });
  // This waits until the popping thread is waiting on the fake clock, so the offer below exercises
  // the wake-up rather than an event already queued.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  q.Offer(MakeEvent("timer", OrderedJson::object()));
  // The ten-second real-time bound turns a missed wake-up into a failure instead of a hang.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto e = got.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "timer");

  // The time passing ends it empty.
  SteadyTime until = clock.Now() + 20s;
  auto timed = std::async(std::launch::async, [&] { return q.PopUntil(until, never.get_token()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Advancing exactly to `until` is enough to end the wait empty.
  clock.Advance(20s);
  ASSERT_EQ(timed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(timed.get());

  // So does a stop request.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async,
                            [&] { return q.PopUntil(clock.Now() + 1h, stop.get_token()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.request_stop();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(stopped.get());

  // An event already queued is returned without waiting.
  q.Offer(MakeEvent("remote", OrderedJson::object()));
  // With `until` equal to now, an event already queued is still returned.
  EXPECT_TRUE(q.PopUntil(clock.Now(), never.get_token()));
}

}  // namespace
}  // namespace tx::core
