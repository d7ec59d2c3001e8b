// The injectable clock, cancellable waits, the one-slot kick and the
// once-fired signal.
//
// Every timing in the hub goes through a Clock so that tests run on a
// FakeClock instead of sleeping. A wait ends when its time comes, when its
// stop token is requested, or when its Kick fires, whichever is first.
//
// Thread safety: Clock, FakeClock, Kick and Once are safe to use from any thread.
#ifndef TX_BASE_CLOCK_H_
#define TX_BASE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>

namespace tx {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono_literals::operator""ns;
using std::chrono_literals::operator""us;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""h;

// Where a waiting thread sleeps. Internal to the clocks and Kick.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool kicked = false;  // guarded by mu
};

// A one-slot wake-up signal for a loop: any number of Notify calls before
// the loop next waits wake it once.
class Kick {
 public:
  // Sets the slot and wakes the waiting loop, if any.
  void Notify();
  // Clears the slot; returns whether it was set.
  bool Take();

 private:
  friend class RealClock;
  friend class FakeClock;
  WaitSlot slot_;
};

class Clock;

// A signal fired at most once that any number of threads wait on with a
// deadline; once fired, every wait returns at once. Callers that need it
// again make a new one.
class Once {
 public:
  // Fires the signal and releases every waiter; again is harmless.
  void Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Waits on `clock` until the signal fires, `until` passes or `stop` is
  // requested; returns Fired().
  bool Wait(Clock& clock, SteadyTime until, std::stop_token stop);

 private:
  std::atomic<bool> fired_{false};
  Kick kick_;
};

// Why a wait ended.
enum class Wake { kTime, kStop, kKick };

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for intervals and deadlines.
  virtual SteadyTime Now() const = 0;
  // Wall time, for what is shown to people and stored.
  virtual WallTime WallNow() const = 0;

  // Waits until `until`, a stop request, or a pending/new kick (consumed).
  // Returns kStop first, then kKick, then kTime when several hold.
  virtual Wake WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick = nullptr) = 0;

  Wake WaitFor(Duration d, std::stop_token stop, Kick* kick = nullptr) {
    return WaitUntil(Now() + d, std::move(stop), kick);
  }
  // Returns true when the whole duration passed, false when stopped first.
  bool SleepFor(Duration d, std::stop_token stop) {
    return WaitFor(d, std::move(stop)) == Wake::kTime;
  }

  // The process's real clock.
  static Clock& Real();
};

class RealClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  Wake WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick) override;
};

// A clock for tests: time stands still until Advance moves it.
class FakeClock : public Clock {
 public:
  // Starts at an arbitrary steady time and at the given wall time.
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'800'000'000)));

  SteadyTime Now() const override;
  WallTime WallNow() const override;
  Wake WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick) override;

  // Moves both times forward and wakes the waiters whose time came.
  void Advance(Duration d);
  // Number of threads currently inside WaitUntil.
  size_t Waiters() const;
  // Number of threads currently inside WaitUntil whose wait ends at `until`,
  // so a test can tell one task's wait from every other loop's.
  size_t WaitersUntil(SteadyTime until) const;
  // Blocks (in real time, up to `limit`) until at least n threads wait.
  // Returns false when the limit passed first. The default limit, a
  // minute, is one that only a hang reaches, even on a loaded machine.
  bool AwaitWaiters(size_t n, Duration limit = std::chrono::minutes(1)) const;
  // Blocks (in real time, up to `limit`) until a thread waits until
  // `until`. Returns false when the limit passed first.
  bool AwaitWaiterUntil(SteadyTime until, Duration limit = std::chrono::minutes(1)) const;

 private:
  SteadyTime steady_start_;
  WallTime wall_start_;
  std::atomic<int64_t> offset_ns_{0};

  mutable std::mutex mu_;
  mutable std::condition_variable registry_cv_;
  std::multiset<WaitSlot*> waiters_;  // guarded by mu_
  std::multiset<SteadyTime> untils_;  // guarded by mu_; one entry per waiter
};

}  // namespace tx

#endif  // TX_BASE_CLOCK_H_
