// Small helpers for driver instance tests: one capability key of a record,
// a command run by its parts, a status as text, moving a fake clock on
// until something holds, a close that must not wait on the clock, and LAN
// seams that never leave the process.
//
// Thread safety: plain functions; DriveClock may run beside the instance's
// own threads; FakeLAN may be used from any thread.
#ifndef TX_TESTING_SINK_DRIVER_TEST_UTIL_H_
#define TX_TESTING_SINK_DRIVER_TEST_UTIL_H_

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "netutil/lan_seams.h"
#include "testing/wait_limit.h"

namespace tx::testing {

// caps[cap][key] of a record, or null when absent.
inline Json CapKey(const core::Device& d, const std::string& cap, const std::string& key) {
  if (!d.caps.contains(cap) || !d.caps[cap].contains(key)) return nullptr;
  return d.caps[cap][key];
}

// Runs the command cap.action with `value` on device `id` of `instance`.
inline Status RunCommand(core::Instance& instance, const std::string& id, const std::string& cap,
                         const std::string& action, Json value = nullptr) {
  core::Command c;
  c.cap = cap;
  c.action = action;
  c.value = std::move(value);
  return instance.Command(id, c);
}

// "ok", or the error's message.
inline std::string StatusText(const Status& s) { return s ? "ok" : s.error().message(); }

// Moves `clock` on by `step` every 2 ms of real time until `done` holds or
// a minute of real time passed; returns whether it holds.
inline bool DriveClock(FakeClock& clock, const std::function<bool()>& done, Duration step) {
  auto end = std::chrono::steady_clock::now() + kEventuallyLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    clock.Advance(step);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Whether `close` returns while `clock` stands still (waited for in real
// time, bounded): it waits out no time-out of the fake clock. The clock is
// moved on by `past` afterwards either way, so that a close that does wait
// still ends.
inline bool ClosesWithClockStill(FakeClock& clock, Duration past,
                                 const std::function<void()>& close) {
  std::promise<void> done;
  std::future<void> returned = done.get_future();
  std::thread closer([&] {
    close();
    done.set_value();
  });
  const bool still = returned.wait_for(kEventuallyLimit) == std::future_status::ready;
  clock.Advance(past);
  closer.join();
  return still;
}

// The MAC look-up and wake-up seams of an instance under test: the look-up
// answers what SetMAC gave and the neighbour table what SetNeighbour gave
// (nothing by default), wake-ups are recorded.
class FakeLAN {
 public:
  // Points the look-up and wake-up seams of `seams` at this fake.
  void Fill(netutil::LANSeams& seams) {
    seams.mac_of = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      return mac_;
    };
    seams.neighbour_mac = [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mu_);
      return neighbour_;
    };
    seams.wake_on_lan = [this](const std::string& mac) -> Status {
      std::lock_guard<std::mutex> lock(mu_);
      woken_.push_back(mac);
      return {};
    };
  }
  void SetMAC(const std::string& mac) {
    std::lock_guard<std::mutex> lock(mu_);
    mac_ = mac;
  }
  void SetNeighbour(const std::string& mac) {
    std::lock_guard<std::mutex> lock(mu_);
    neighbour_ = mac;
  }
  // The MAC addresses woken since the last call, in order.
  std::vector<std::string> TakeWoken() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(woken_, {});
  }

 private:
  std::mutex mu_;
  std::string mac_;                 // guarded by mu_
  std::string neighbour_;           // guarded by mu_
  std::vector<std::string> woken_;  // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_SINK_DRIVER_TEST_UTIL_H_
