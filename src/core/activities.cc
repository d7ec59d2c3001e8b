/*
 * Runs stored activities, ordered lists of device commands, and a sleep timer that fades volumes
 * and then runs an activity. SetActivities checks the list and gives each entry a unique id before
 * storing it. RunActivity stops any earlier run through its stop_source, resets the shared state_
 * under mu_, and spawns RunTask, which sends each step through host_.run and emits progress. Every
 * event is emitted under emit_mu_, taken before mu_ or timer_mu_, so events leave in the order the
 * state changed. A run or timer whose stop was requested checks it under the lock and leaves the
 * state alone.
 */
#include "core/activities.h"

#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/caps.h"

namespace tx::core {

// state is read and written under timer_mu_. end is the steady-clock deadline the task waits for,
// while state carries a wall-clock end for display. stop is requested when the timer is replaced,
// cancelled or destroyed.
struct ActivityRunner::SleepTimer {
  TimerState state;
  SteadyTime end;
  std::stop_source stop;
};

namespace {

// The value of caps[cap][key], or null.
const Json& CapValue(const Device& d, const char* cap, const char* key) {
  // Absent values must be returned by reference, so they point at one heap Json that is never
  // freed and so stays valid at any time.
  static const Json* null_value = new Json();
  auto c = d.caps.find(cap);
  if (c == d.caps.end() || !c->is_object()) return *null_value;
  auto k = c->find(key);
  if (k == c->end()) return *null_value;
  return *k;
}

std::string CapText(const Device& d, const char* cap, const char* key) {
  const Json& v = CapValue(d, cap, key);
  return v.is_string() ? v.get<std::string>() : "";
}

const Json& Cap(const Device& d, const char* cap) {
  static const Json* null_value = new Json();
  auto c = d.caps.find(cap);
  return c == d.caps.end() ? *null_value : *c;
}

// False when the device is offline or "on" is not a boolean, so PowerIs(d, false) is not the
// negation of PowerIs(d, true).
bool PowerIs(const Device& d, bool on) {
  const Json& v = CapValue(d, kCapPower, "on");
  return d.online && v.is_boolean() && v.get<bool>() == on;
}

// Whether the step is already true on the record read at its start.
bool AlreadyDone(const Device& d, const Step& step) {
  std::string joined = step.cap + "." + step.action;
  std::string value = ValueText(step.value);
  if (joined == "power.on") return PowerIs(d, true);
  if (joined == "power.off") return PowerIs(d, false);
  if (joined == "input.set") return EqualFold(CapText(d, kCapInput, "current"), value);
  if (joined == "soundmode.set") return EqualFold(CapText(d, kCapSoundMode, "current"), value);
  if (joined == "apps.launch") return CapText(d, kCapApps, "current") == value;
  return false;
}

std::string Describe(const Device& d, const Step& step) {
  std::string joined = step.cap + "." + step.action;
  std::string value = ValueText(step.value);
  if (joined == "power.on") return "Turning on " + d.name;
  if (joined == "power.off") return "Turning off " + d.name;
  if (joined == "input.set") return d.name + ": input " + OptionName(Cap(d, kCapInput), value);
  if (joined == "volume.set") return d.name + ": volume " + value;
  if (joined == "apps.launch") return d.name + ": opening " + OptionName(Cap(d, kCapApps), value);
  if (joined == "soundmode.set") return d.name + ": " + OptionName(Cap(d, kCapSoundMode), value);
  if (joined == "brightness.set") return d.name + ": " + value + "% bright";
  return d.name + ": " + step.cap + " " + step.action;
}

}  // namespace

// Zero and magnitudes from 1e-4 up to but not including 1e21 go through FormatPlain. Others use
// the shortest scientific form, so 0.00005 gives "5e-05". Null, arrays and objects give "".
std::string ValueText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (!v.is_number()) return "";
  double x = v.get<double>();
  double a = std::fabs(x);
  if (!std::isfinite(x)) return std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof(buf), x, std::chars_format::scientific);
    return std::string(buf, r.ptr);
  }
  return json::FormatPlain(x);
}

OrderedJson ToJson(const ActivityState& s) {
  OrderedJson j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["running"] = s.running;
  j["step"] = s.step;
  j["steps"] = s.steps;
  if (!s.doing.empty()) j["doing"] = s.doing;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

OrderedJson ToJson(const TimerState& s) {
  OrderedJson j;
  j["active"] = s.active;
  j["endsAt"] = FormatRFC3339(s.ends_at);
  if (!s.activity.empty()) j["activity"] = s.activity;
  if (s.fading) j["fading"] = true;
  return j;
}

ActivityRunner::ActivityRunner(ActivityHost host, ActivityTimings timings)
    : host_(std::move(host)), timings_(timings) {}

// Stops are requested under their own locks before tasks_ is closed, so a task waiting on the
// clock sees its stop.
ActivityRunner::~ActivityRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_stop_.request_stop();
  }
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (timer_) timer_->stop.request_stop();
  }
  tasks_.Close();
}

// own shares the stop state of source, so a stop from either the caller (a newer run, a replaced
// timer) or tasks_ closing reaches body. A stop forwarded from closing also marks the run itself
// stopped, and the checks made under mu_ and timer_mu_ see it.
void ActivityRunner::Spawn(std::function<void(std::stop_token)> body,
                           const std::stop_source& source) {
  tasks_.Spawn([body = std::move(body), source](std::stop_token closing) {
    std::stop_source own = source;
    std::stop_callback forward(closing, [own]() mutable { own.request_stop(); });
    body(own.get_token());
  });
}

// The whole list is refused if any entry fails, and nothing is stored. A given id is kept if it is
// free. A colliding id, an empty one or kAllOff gets its one-based position as a suffix: with slug
// s, the third entry becomes "s-3", or "s-4" if that is taken. The count limit is checked only
// after every entry has passed.
Status ActivityRunner::SetActivities(std::vector<Activity> list) {
  std::set<std::string> taken;
  for (size_t i = 0; i < list.size(); ++i) {
    Activity& a = list[i];
    a.name = std::string(TrimSpace(a.name));
    if (a.name.empty() || CharCount(a.name) > kMaxActivityName) {
      return Fail(Error("give each activity a name (40 letters at most)"));
    }
    std::string slug = Slug(a.name);
    if (a.id.empty()) a.id = slug;
    if (a.id.empty() || a.id == kAllOff || taken.contains(a.id)) {
      // The position's suffix, or the next free one after it.
      for (size_t n = i + 1;; ++n) {
        a.id = slug + "-" + std::to_string(n);
        if (!taken.contains(a.id) && a.id != kAllOff) break;
      }
    }
    taken.insert(a.id);
    if (a.steps.size() > kMaxActivitySteps) return Fail(Error(a.name + " has too many steps"));
    for (const Step& s : a.steps) {
      if (s.device.empty() || s.cap.empty() || s.action.empty()) {
        return Fail(Error(a.name + " has an incomplete step"));
      }
      if (json::Depth(json::Write(s.value)) > kMaxValueDepth) {
        return Fail(Error(a.name + " has a step value nested too deeply"));
      }
    }
  }
  if (list.size() > kMaxActivities) return Fail(Error("30 activities at most"));
  return host_.store->Update([&](Config& c) { c.activities = std::move(list); });
}

std::vector<Activity> ActivityRunner::Activities() const { return host_.store->Get().activities; }

// Built fresh from the current devices. In the first pass only devices with a parent qualify, and
// in the second only those without one, so children are switched off before their parents. Only
// devices that report power on get a step.
Activity ActivityRunner::AllOff() const {
  Activity a;
  a.id = kAllOff;
  a.name = "All off";
  a.icon = "off";
  std::vector<Device> devices = host_.devices();
  for (bool parents_pass : {true, false}) {
    for (const Device& d : devices) {
      if (d.parent.empty() == parents_pass) continue;
      // A device that needs pairing shows placeholders, not its state, and
      // takes no command until it is paired.
      if (!d.caps.contains(kCapPower) || !PowerIs(d, true) || NeedsPairing(d)) continue;
      a.steps.push_back(Step{d.id, kCapPower, "off", Json()});
    }
  }
  return a;
}

std::optional<Activity> ActivityRunner::Find(const std::string& id) const {
  if (id == kAllOff) return AllOff();
  for (const Activity& a : host_.store->Get().activities) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

// emit_mu_ is held until the start event is emitted, so a progress event from the stopped run
// cannot follow it. That run checks its stop under mu_ before each write to state_.
Status ActivityRunner::RunActivity(const std::string& id) {
  std::optional<Activity> found = Find(id);
  if (!found) return Fail(Error("no such activity"));
  Activity activity = std::move(*found);
  std::stop_source source;
  ActivityState copy;
  std::unique_lock<std::mutex> order(emit_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    run_stop_.request_stop();
    run_stop_ = source;
    state_ = ActivityState{
        activity.id, activity.name, true, 0, static_cast<int>(activity.steps.size()), "", ""};
    copy = state_;
  }
  host_.emit("activity", ToJson(copy));
  order.unlock();
  if (!activity.audio.empty() || !activity.video.empty()) {
    RemoteLayout layout;
    // layout is copied inside Update, so the emitted layout is the one stored. A failed save is
    // only logged, and the layout is still emitted.
    Status saved = host_.store->Update([&](Config& c) {
      if (!activity.audio.empty()) c.remote.audio = activity.audio;
      if (!activity.video.empty()) c.remote.video = activity.video;
      layout = c.remote;
    });
    if (!saved) Logf("activity {}: {}", activity.name, saved.error().message());
    host_.emit("remote", ToJson(layout));
  }
  Spawn([this, activity](std::stop_token stop) { RunTask(activity, stop); }, source);
  return {};
}

ActivityState ActivityRunner::ActivityStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

// Polls host_.device every wake_poll until the device is online and reports power on, or has no
// power cap. It then waits out wake_minimum from powered_at: with 5 s and a device awake after 2
// s, it waits 3 s more. It gives up silently at wake_limit or on stop.
void ActivityRunner::WaitAwake(const std::string& id, SteadyTime powered_at, std::stop_token stop) {
  Clock& clock = *host_.clock;
  SteadyTime limit = powered_at + timings_.wake_limit;
  while (clock.Now() < limit) {
    std::optional<Device> d = host_.device(id);
    if (d && d->online && (!d->caps.contains(kCapPower) || PowerIs(*d, true))) {
      clock.WaitUntil(powered_at + timings_.wake_minimum, stop);
      return;
    }
    SteadyTime next = std::min(clock.Now() + timings_.wake_poll, limit);
    if (clock.WaitUntil(next, stop) == Wake::kStop) return;
  }
}

// Every step goes to host_.intend before any command is sent. A missing device becomes a failure
// with no progress event, and an already-done step still gets its progress event.
void ActivityRunner::RunTask(const Activity& activity, std::stop_token stop) {
  Clock& clock = *host_.clock;
  std::map<std::string, SteadyTime> powered;
  std::vector<std::string> failures;
  if (host_.intend && !stop.stop_requested()) {
    for (const Step& step : activity.steps) {
      host_.intend(step.device, Command{step.cap, step.action, step.value});
    }
  }
  for (size_t i = 0; i < activity.steps.size(); ++i) {
    const Step& step = activity.steps[i];
    if (stop.stop_requested()) return;
    std::optional<Device> d = host_.device(step.device);
    if (!d) {
      failures.push_back(step.device + " isn't connected");
      continue;
    }
    {
      std::lock_guard<std::mutex> order(emit_mu_);
      ActivityState copy;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop.stop_requested()) return;  // the state belongs to the new run
        state_.step = static_cast<int>(i + 1);
        state_.doing = Describe(*d, step);
        copy = state_;
      }
      host_.emit("activity", ToJson(copy));
    }
    if (AlreadyDone(*d, step)) continue;
    // A device switched on earlier in this run gets time to wake before its later non-power steps,
    // and so do the children of a parent switched on earlier.
    if (auto it = powered.find(step.device); it != powered.end() && step.cap != kCapPower) {
      WaitAwake(step.device, it->second, stop);
    }
    if (auto it = powered.find(d->parent); !d->parent.empty() && it != powered.end()) {
      WaitAwake(d->parent, it->second, stop);
    }
    if (stop.stop_requested()) return;  // a cancelled run sends nothing more
    Command cmd{step.cap, step.action, step.value};
    Status sent = host_.run(step.device, cmd);
    if (!sent) {
      // One retry after retry_wait. A stop during the wait ends the run with no final event.
      if (clock.WaitFor(timings_.retry_wait, stop) != Wake::kTime) return;
      sent = host_.run(step.device, cmd);
    }
    if (!sent) {
      failures.push_back(d->name + ": " + sent.error().message());
      Logf("activity {}: {} {}.{}: {}", activity.name, step.device, step.cap, step.action,
           sent.error().message());
    }
    // The power-on time is recorded even when both sends failed.
    if (step.cap == kCapPower && step.action == "on") powered[step.device] = clock.Now();
    if (clock.WaitFor(timings_.step_pause, stop) != Wake::kTime) return;
  }
  std::lock_guard<std::mutex> order(emit_mu_);
  ActivityState copy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop.stop_requested()) return;
    state_.running = false;
    state_.doing.clear();
    state_.error = Join(failures, "; ");
    copy = state_;
  }
  host_.emit("activity", ToJson(copy));
}

// 0 minutes cancels. An empty activity id means all off. Any running timer is stopped and dropped
// before a new one is set, and its event is emitted under emit_mu_ so that a cancel and a set
// arrive in order.
Status ActivityRunner::SetTimer(int minutes, const std::string& activity_id) {
  if (minutes < 0 || minutes > kMaxTimerMinutes) {
    return Fail(Error("between 1 minute and 10 hours"));
  }
  std::string activity = activity_id.empty() ? kAllOff : activity_id;
  if (activity != kAllOff && !Find(activity)) return Fail(Error("no such activity"));
  std::shared_ptr<SleepTimer> timer;
  std::unique_lock<std::mutex> order(emit_mu_);
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    if (timer_) {
      timer_->stop.request_stop();
      timer_.reset();
    }
    if (minutes > 0) {
      timer = std::make_shared<SleepTimer>();
      Duration length = std::chrono::minutes(minutes);
      timer->state =
          TimerState{true,
                     Time::FromWall(host_.clock->WallNow() +
                                    std::chrono::duration_cast<WallTime::duration>(length)),
                     activity, false};
      timer->end = host_.clock->Now() + length;
      timer_ = timer;
    }
  }
  if (!timer) {
    host_.emit("timer", ToJson(TimerState{}));
    return {};
  }
  host_.emit("timer", ToJson(timer->state));
  order.unlock();
  Spawn([this, timer](std::stop_token stop) { TimerTask(timer, stop); }, timer->stop);
  return {};
}

TimerState ActivityRunner::Timer() const {
  std::lock_guard<std::mutex> lock(timer_mu_);
  return timer_ ? timer_->state : TimerState{};
}

void ActivityRunner::TimerTask(std::shared_ptr<SleepTimer> timer, std::stop_token stop) {
  Clock& clock = *host_.clock;
  Duration left = timer->end - clock.Now();
  // Fade length: fade_long when at least fade_long_from remains, else a third. A 12-minute timer
  // shorter than fade_long_from fades over its last 4 minutes.
  Duration fade = left >= timings_.fade_long_from ? timings_.fade_long : left / 3;
  SteadyTime fade_start = timer->end - fade;
  if (clock.WaitUntil(fade_start, stop) != Wake::kTime) return;
  {
    std::lock_guard<std::mutex> order(emit_mu_);
    TimerState copy;
    {
      std::lock_guard<std::mutex> lock(timer_mu_);
      if (stop.stop_requested()) return;
      timer->state.fading = true;
      copy = timer->state;
    }
    host_.emit("timer", ToJson(copy));
  }

  struct Vol {
    std::string id;
    double start, last, step;
  };
  std::vector<Vol> vols;
  for (const Device& d : host_.devices()) {
    if (!d.caps.contains(kCapVolume) || !d.online) continue;
    if (d.caps.contains(kCapPower) && !PowerIs(d, true)) continue;
    const Json& level = CapValue(d, kCapVolume, "level");
    if (!level.is_number() || level.get<double>() <= 0) continue;
    const Json& step = CapValue(d, kCapVolume, "step");
    double s = step.is_number() && step.get<double>() > 0 ? step.get<double>() : 1;
    vols.push_back(Vol{d.id, level.get<double>(), level.get<double>(), s});
  }
  // Stages fall evenly across the fade, the last at the end. Each lowers the volume toward 40% of
  // its start, rounded down to the device's step. With a start of 50, a step of 1 and 10 stages,
  // stage 5 sets 35 and stage 10 sets 20. A volume is sent only when it falls below the last one
  // sent, and failures are ignored.
  int64_t stages = std::max<int64_t>(1, fade / timings_.fade_stage);
  for (int64_t j = 1; j <= stages; ++j) {
    if (clock.WaitUntil(fade_start + fade * j / stages, stop) != Wake::kTime) return;
    for (Vol& v : vols) {
      double target =
          v.step * std::floor((1 - 0.6 * static_cast<double>(j) / static_cast<double>(stages)) *
                              v.start / v.step);
      if (target < v.last) {
        v.last = target;
        (void)host_.run(v.id, Command{kCapVolume, "set", Json(target)});
      }
    }
  }
  {
    std::lock_guard<std::mutex> order(emit_mu_);
    bool current;
    {
      std::lock_guard<std::mutex> lock(timer_mu_);
      // Only the timer still in timer_, and not stopped, clears itself and runs its activity.
      // RunActivity comes after emit_mu_ is released because it takes that lock itself.
      current = timer_ == timer && !stop.stop_requested();
      if (current) timer_.reset();
    }
    if (!current) return;  // stopped or replaced: its activity does not run
    host_.emit("timer", ToJson(TimerState{}));
  }
  (void)RunActivity(timer->state.activity);
}

}  // namespace tx::core
