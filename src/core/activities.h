// Activities and the sleep timer.
//
// An activity is a stored list of commands run one after another on a task
// of its own: steps already true are skipped, devices just switched on are
// given time to wake, a failed step is retried once, and the progress is
// reported as "activity" events. The sleep timer fades the volume of every
// playing device during its last minutes and then runs an activity.
//
// The runner reaches the hub only through ActivityHost, so it is tested on
// its own. Thread safety: every public method may be called from any thread.
// The activity lock and the timer lock are leaves; events are emitted and
// commands sent with no lock held.
#ifndef TX_CORE_ACTIVITIES_H_
#define TX_CORE_ACTIVITIES_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/time.h"
#include "core/config.h"
#include "core/model.h"
#include "core/store.h"

namespace tx::core {

// Progress of the running or the last activity.
struct ActivityState {
  std::string id;
  std::string name;
  bool running = false;
  int step = 0;   // the step under way, from 1; 0 before the first
  int steps = 0;  // how many steps the activity has
  std::string doing;
  std::string error;  // the failed steps' texts joined by "; "
};
OrderedJson ToJson(const ActivityState& s);

// The sleep timer as the apps see it.
struct TimerState {
  bool active = false;
  Time ends_at;  // the zero time when no timer runs
  std::string activity;
  bool fading = false;
};
OrderedJson ToJson(const TimerState& s);

// What the runner needs of the hub.
struct ActivityHost {
  Store* store = nullptr;
  Clock* clock = &Clock::Real();
  // A deep copy of a record, or nothing.
  std::function<std::optional<Device>(const std::string&)> device;
  // Deep copies of all records in the hub's list order.
  std::function<std::vector<Device>()> devices;
  // The core's own command path.
  std::function<Status(const std::string&, const Command&)> run;
  // Told every step of a run as it starts, before the first is sent, so
  // that a step found already done still counts as asked. May be empty.
  std::function<void(const std::string&, const Command&)> intend;
  // Emits an event to every subscriber.
  std::function<void(const std::string&, OrderedJson)> emit;
};

struct ActivityTimings {
  Duration retry_wait = 1500ms;    // before a failed step is sent again
  Duration step_pause = 250ms;     // after each step that was sent
  Duration wake_limit = 15s;       // longest wait for a device to wake
  Duration wake_minimum = 2s;      // shortest time after a power-on step
  Duration wake_poll = 300ms;      // how often the wake wait looks again
  Duration fade_long = 180s;       // fade of a timer with enough time left
  Duration fade_long_from = 540s;  // time left from which the long fade applies
  Duration fade_stage = 10s;       // time between two fade stages
};

// The limits of stored activities.
inline constexpr size_t kMaxActivityName = 40;
inline constexpr size_t kMaxActivitySteps = 60;
inline constexpr size_t kMaxActivities = 30;
inline constexpr int kMaxTimerMinutes = 600;
inline constexpr char kAllOff[] = "all-off";

class ActivityRunner {
 public:
  explicit ActivityRunner(ActivityHost host, ActivityTimings timings = {});
  // Stops a running activity and the timer and joins their tasks.
  ~ActivityRunner();
  ActivityRunner(const ActivityRunner&) = delete;
  ActivityRunner& operator=(const ActivityRunner&) = delete;

  // Validates and normalises the whole list, then stores it. Returns the
  // refusal text or the store's save error.
  Status SetActivities(std::vector<Activity> list);
  // The stored activities ("all-off" is never among them).
  std::vector<Activity> Activities() const;
  // Starts an activity ("all-off" is the built-in one), cancelling the
  // running one. Returns "no such activity" for an unknown ID.
  Status RunActivity(const std::string& id);
  ActivityState ActivityStatus() const;

  // 1 to 600 minutes start a timer (replacing a running one), 0 stops it.
  // Returns "between 1 minute and 10 hours" or "no such activity".
  Status SetTimer(int minutes, const std::string& activity);
  // The running timer's state, or the zero state.
  TimerState Timer() const;

  // The built-in activity as it would run now: "power" "off" to every
  // online record that shows power on and needs no pairing, zones first.
  Activity AllOff() const;

 private:
  struct SleepTimer;

  std::optional<Activity> Find(const std::string& id) const;
  void RunTask(const Activity& activity, std::stop_token stop);
  void WaitAwake(const std::string& id, SteadyTime powered_at, std::stop_token stop);
  void TimerTask(std::shared_ptr<SleepTimer> timer, std::stop_token stop);
  // Starts a task that ends when `source` is stopped or the runner closes.
  void Spawn(std::function<void(std::stop_token)> body, const std::stop_source& source);

  ActivityHost host_;
  ActivityTimings timings_;

  // Held from copying a state to emitting it, so events leave in the order
  // of the changes (the hub's Emit queues the event and hands it to the
  // subscribers' queues, whose listeners only pass the news on). Taken
  // before mu_ and timer_mu_.
  std::mutex emit_mu_;
  mutable std::mutex mu_;      // the activity lock
  ActivityState state_;        // guarded by mu_
  std::stop_source run_stop_;  // guarded by mu_: cancels the running run

  mutable std::mutex timer_mu_;        // the timer lock
  std::shared_ptr<SleepTimer> timer_;  // guarded by timer_mu_

  TaskGroup tasks_;  // last member: closed first, before the state it uses goes
};

// A value printed as text for comparisons and descriptions: numbers in
// their shortest form (exponent form below 0.0001 and from 1e21 on), text
// unchanged, booleans as true or false, anything else as "".
std::string ValueText(const Json& v);

}  // namespace tx::core

#endif  // TX_CORE_ACTIVITIES_H_
