/*
 * Implements the hub's wait primitives on a shared WaitSlot. A Kick's slot holds a flag under its
 * mutex, and both clocks sleep on the slot of the kick passed in, or on a local slot when none is
 * passed. RealClock sleeps on the condition variable with the stop token and the deadline.
 * FakeClock keeps a registry of waiting slots and their deadlines, so Advance can wake them and
 * tests can see who waits. Once puts an atomic flag on top of a Kick.
 */
#include "base/clock.h"

namespace tx {

void Kick::Notify() {
  std::lock_guard<std::mutex> lock(slot_.mu);
  slot_.kicked = true;
  slot_.cv.notify_all();
}

bool Kick::Take() {
  std::lock_guard<std::mutex> lock(slot_.mu);
  bool was = slot_.kicked;
  slot_.kicked = false;
  return was;
}

void Once::Fire() {
  fired_.store(true, std::memory_order_release);
  kick_.Notify();
}

bool Once::Wait(Clock& clock, SteadyTime until, std::stop_token stop) {
  if (Fired()) return true;
  // A wait consumes the kick; it is set again for the other waiters.
  if (clock.WaitUntil(until, std::move(stop), &kick_) == Wake::kKick) kick_.Notify();
  return Fired();
}

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: used by detached work
  return *clock;
}

namespace {

// Decides why a wait ended once its predicate held. Called with slot->mu held.
Wake Reason(const std::stop_token& stop, WaitSlot* slot, bool use_kick) {
  if (stop.stop_requested()) return Wake::kStop;
  if (use_kick && slot->kicked) {
    // A kick is consumed only when it ended the wait; a stop that arrives together with it leaves
    // the flag set for the next wait.
    slot->kicked = false;
    return Wake::kKick;
  }
  return Wake::kTime;
}

}  // namespace

Wake RealClock::WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick) {
  WaitSlot local;
  WaitSlot* slot = kick != nullptr ? &kick->slot_ : &local;
  std::unique_lock<std::mutex> lock(slot->mu);
  // The predicate watches only the kick. condition_variable_any returns early on a stop request or
  // at the deadline, and Reason then decides which of these ended the wait.
  slot->cv.wait_until(lock, stop, until, [&] { return kick != nullptr && slot->kicked; });
  return Reason(stop, slot, kick != nullptr);
}

FakeClock::FakeClock(WallTime wall_start)
    : steady_start_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wall_start_(wall_start) {}

SteadyTime FakeClock::Now() const {
  return steady_start_ + Duration(offset_ns_.load(std::memory_order_acquire));
}

WallTime FakeClock::WallNow() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(
                           Duration(offset_ns_.load(std::memory_order_acquire)));
}

Wake FakeClock::WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick) {
  WaitSlot local;
  WaitSlot* slot = kick != nullptr ? &kick->slot_ : &local;
  // Register before checking, so an Advance that lands in between still
  // finds and wakes this waiter. The registry lock is never taken while the
  // slot lock is held.
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters_.insert(slot);
    untils_.insert(until);
  }
  registry_cv_.notify_all();
  Wake why;
  {
    std::unique_lock<std::mutex> lock(slot->mu);
    slot->cv.wait(lock, stop, [&] { return (kick != nullptr && slot->kicked) || Now() >= until; });
    why = Reason(stop, slot, kick != nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Erasing through find removes a single entry. Two waiters can share a kick's slot or a
    // deadline, and erasing by value would drop them all.
    waiters_.erase(waiters_.find(slot));
    untils_.erase(untils_.find(until));
  }
  registry_cv_.notify_all();
  return why;
}

void FakeClock::Advance(Duration d) {
  // The offset moves before any waiter is notified, so each woken predicate reads the new Now().
  offset_ns_.fetch_add(d.count(), std::memory_order_acq_rel);
  std::lock_guard<std::mutex> lock(mu_);
  for (WaitSlot* slot : waiters_) {
    // Notifying under the slot's lock means a waiter between its predicate check and its sleep
    // cannot miss the wake. The lock order mu_ then slot mutex is safe because WaitUntil never
    // holds both locks at once.
    std::lock_guard<std::mutex> slot_lock(slot->mu);
    slot->cv.notify_all();
  }
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

size_t FakeClock::WaitersUntil(SteadyTime until) const {
  std::lock_guard<std::mutex> lock(mu_);
  return untils_.count(until);
}

bool FakeClock::AwaitWaiters(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return registry_cv_.wait_for(lock, limit, [&] { return waiters_.size() >= n; });
}

bool FakeClock::AwaitWaiterUntil(SteadyTime until, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return registry_cv_.wait_for(lock, limit, [&] { return untils_.contains(until); });
}

}  // namespace tx
