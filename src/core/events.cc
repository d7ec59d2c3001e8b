// The event bus's shared events and bounded subscriber queues.
//
// Thread safety: see events.h.
#include "core/events.h"

#include <utility>

namespace tx::core {

Event MakeEvent(std::string type, OrderedJson data) {
  Event e;
  e.type = std::move(type);
  // The payload is written to text once, and both the payload and the text are shared, so every
  // queued copy of the event shares one string.
  auto payload = std::make_shared<const OrderedJson>(std::move(data));
  e.text = std::make_shared<const std::string>(json::Write(*payload));
  e.data = std::move(payload);
  return e;
}

bool EventQueue::Offer(const Event& e) {
  std::shared_ptr<const std::function<void()>> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A full queue drops the new event and reports false; events already queued are kept.
    if (events_.size() >= kCapacity) return false;
    events_.push_back(e);
    // The listener is copied under the lock and called after it is released, so a listener that
    // calls TryPop, which takes mu_, does not deadlock.
    listener = listener_;
  }
  kick_.Notify();
  if (listener) (*listener)();
  return true;
}

void EventQueue::SetListener(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // The listener is held by shared_ptr, so an Offer already running the old one keeps it alive
  // while it is replaced; an empty fn clears it.
  listener_ = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
}

std::optional<Event> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Event> EventQueue::PopUntil(SteadyTime until, std::stop_token stop) {
  while (true) {
    // A kick left from an event already taken only costs one more look.
    if (std::optional<Event> e = TryPop()) return e;
    Wake why = clock_->WaitUntil(until, stop, &kick_);
    if (why == Wake::kStop) return std::nullopt;
    // On timeout there is one last look, so an event that arrived right at the deadline is still
    // returned.
    if (why == Wake::kTime) return TryPop();
  }
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_.size();
}

}  // namespace tx::core
