// The event bus: bounded subscriber queues that never block the hub.
//
// Thread safety: Event is immutable once made and may be shared by any
// threads; EventQueue may be offered to from any thread and is read by one
// consumer (the Hub owns the set of queues and its lock). Its listener runs
// on the offering thread, under the bus's lock.
#ifndef TX_CORE_EVENTS_H_
#define TX_CORE_EVENTS_H_

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/clock.h"
#include "base/json.h"

namespace tx::core {

// One bus message. The payload and its compact JSON text are made once and
// shared by every subscriber; nobody changes them.
struct Event {
  std::string type;
  std::shared_ptr<const OrderedJson> data;
  std::shared_ptr<const std::string> text;  // json::Write(*data)
};

// Makes an event, encoding its payload once.
Event MakeEvent(std::string type, OrderedJson data);

// A subscriber's queue with room for a fixed number of events.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;

  explicit EventQueue(Clock* clock) : clock_(clock) {}

  // Adds the event unless the queue is full. Returns false when it was
  // dropped. Never blocks beyond the queue's own short lock.
  bool Offer(const Event& e);
  // Takes the oldest event, if any, without waiting.
  std::optional<Event> TryPop();
  // Waits until an event comes, `until` passes or `stop` is requested.
  std::optional<Event> PopUntil(SteadyTime until, std::stop_token stop);
  size_t Size() const;
  // Runs `fn` after each event added, for a consumer that does not wait in
  // PopUntil. It runs under the bus's lock, so it may only pass the news on
  // (never call the hub, never wait). Null removes it.
  void SetListener(std::function<void()> fn);

 private:
  Clock* clock_;
  Kick kick_;
  mutable std::mutex mu_;
  std::deque<Event> events_;                               // guarded by mu_
  std::shared_ptr<const std::function<void()>> listener_;  // guarded by mu_
};

}  // namespace tx::core

#endif  // TX_CORE_EVENTS_H_
