/*
 * Tests ActivityRunner against a FakeHost whose hooks work on an in-memory map of records, log
 * every command and collect every event. Time moves only when a test advances the FakeClock. Each
 * timed step follows the same pattern: Eventually waits until the runner's task has reached a
 * point, and AwaitWaiters (or polling Waiters) confirms the task is blocked on the clock before
 * Advance is called. Without that check, an advance could land before the wait begins and be lost.
 * The tests cover list validation and ID assignment, runs with skipped, waited-on, retried and
 * failed steps, the built-in all-off order, cancelling a run, the sleep timer's fade, end,
 * refusals and replacement, the order of timer events, and ValueText.
 */
#include "core/activities.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "testing/eventually.h"

namespace tx::core {
namespace {

using tx::testing::Eventually;
// A stand-in for the hub: records kept in a map, commands logged, events
// collected. Commands may be scripted to fail.
class FakeHost {
 public:
  // Joins the process ID with a per-instance counter so each host gets its own store directory,
  // separate from other tests and other test processes.
  FakeHost() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tx-activities-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    store_ = std::move(Store::Open(dir_.string()).value());
  }
  // Deletes the directory and everything the store wrote in it.
  ~FakeHost() { std::filesystem::remove_all(dir_); }

  // Every hook captures this, so the FakeHost must outlive the runner. The tests keep that rule by
  // declaring the host before the runner. The intend hook is left empty.
  ActivityHost Host() {
    ActivityHost h;
    h.store = store_.get();
    h.clock = &clock;
    // Returns a copy taken under mu_, so the runner sees record changes made by the OnCommand
    // callback on its next look.
    h.device = [this](const std::string& id) -> std::optional<Device> {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = devices_.find(id);
      if (it == devices_.end()) return std::nullopt;
      return it->second;
    };
    // Follows the map's order, which sorts records by ID. The all-off test depends on that.
    h.devices = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      std::vector<Device> out;
      for (const auto& [id, d] : devices_) out.push_back(d);
      return out;
    };
    // Logs every attempt, failed ones included, as "id cap.action value". ValueText prints 30.0 as
    // "30".
    h.run = [this](const std::string& id, const Command& c) -> Status {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(id + " " + c.cap + "." + c.action +
                      (c.value.is_null() ? "" : " " + ValueText(c.value)));
      // A scripted failure uses up one count and returns before the callback, so a failed command
      // never changes any record.
      if (fail_[id] > 0) {
        --fail_[id];
        return Fail(Error("no answer"));
      }
      // Runs with mu_ held and gets the map by reference, so it can edit records directly. It must
      // not call back into FakeHost, because mu_ is not recursive.
      if (on_command_) on_command_(id, c, devices_);
      return {};
    };
    h.emit = [this](const std::string& type, OrderedJson data) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(type + " " + json::Write(data));
    };
    return h;
  }

  void Put(Device d) {
    std::lock_guard<std::mutex> lock(mu_);
    devices_[d.id] = std::move(d);
  }
  // Overwrites any earlier count for this ID rather than adding to it.
  void FailNext(const std::string& id, int times) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_[id] = times;
  }
  void OnCommand(
      std::function<void(const std::string&, const Command&, std::map<std::string, Device>&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    on_command_ = std::move(f);
  }
  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t SentCount() { return Sent().size(); }

  FakeClock clock;
  std::unique_ptr<Store> store_;

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, Device> devices_;
  std::map<std::string, int> fail_;
  std::function<void(const std::string&, const Command&, std::map<std::string, Device>&)>
      on_command_;
  std::vector<std::string> sent_;
  std::vector<std::string> events_;
};

// A missing power value adds no power cap at all, unlike false. Each record's name is its ID.
Device Rec(std::string id, std::string kind, bool online, std::optional<bool> power) {
  Device d;
  d.id = id;
  d.name = id;
  d.kind = kind;
  d.online = online;
  if (power) d.caps["power"]["on"] = *power;
  return d;
}

// Leaves the ID empty, so SetActivities derives it from the name.
Activity MakeActivity(std::string name, std::vector<Step> steps) {
  Activity a;
  a.name = std::move(name);
  a.steps = std::move(steps);
  return a;
}

TEST(SetActivitiesTest, IdsAndRefusals) {
  FakeHost host;
  ActivityRunner runner(host.Host());
  Step ok{"tv", "power", "on", Json()};
  ASSERT_TRUE(
      runner.SetActivities({MakeActivity("Movie night", {ok}), MakeActivity("Movie night", {ok})}));
  auto stored = runner.Activities();
  ASSERT_EQ(stored.size(), 2u);
  // A repeated name gets "-2" added to its derived ID.
  EXPECT_EQ(stored[0].id, "movie-night");
  EXPECT_EQ(stored[1].id, "movie-night-2");

  Activity all_off = MakeActivity("Quiet", {ok});
  all_off.id = "all-off";
  Activity taken = MakeActivity("B", {ok});
  taken.id = "b-3";
  // One entry asks for the reserved "all-off" ID and one already carries "b-3". The expected
  // results show all-off replaced by an ID from the name, "b-3" kept, and the later duplicate "B"
  // becoming "b-5".
  ASSERT_TRUE(runner.SetActivities(
      {MakeActivity("X", {ok}), all_off, MakeActivity("B", {ok}), taken, MakeActivity("B", {ok})}));
  stored = runner.Activities();
  EXPECT_EQ(stored[1].id, "quiet-2");
  EXPECT_EQ(stored[2].id, "b");
  EXPECT_EQ(stored[3].id, "b-3");
  EXPECT_EQ(stored[4].id, "b-5");

  struct Case {
    std::vector<Activity> list;
    std::string want;
  };
  // Each case breaks exactly one limit. Forty-one letters, whether ASCII or two-byte "é". A blank
  // name. Sixty-one steps. An empty action. An array nested kMaxValueDepth + 1 levels deep, since
  // the loop wraps the empty array kMaxValueDepth times. Thirty-one activities.
  std::vector<Case> cases = {
      {{MakeActivity(std::string(41, 'a'), {ok})},
       "give each activity a name (40 letters at most)"},
      {{MakeActivity(
           [] {
             std::string s;
             for (int i = 0; i < 41; ++i) s += "é";
             return s;
           }(),
           {ok})},
       "give each activity a name (40 letters at most)"},
      {{MakeActivity("   ", {ok})}, "give each activity a name (40 letters at most)"},
      {{MakeActivity("Long", std::vector<Step>(61, ok))}, "Long has too many steps"},
      {{MakeActivity("Half", {Step{"tv", "power", "", Json()}})}, "Half has an incomplete step"},
      {{MakeActivity("Deep", {Step{"tv", "volume", "set",
                                   [] {
                                     Json v = Json::array();
                                     for (int i = 1; i < kMaxValueDepth + 1; ++i)
                                       v = Json::array({v});
                                     return v;
                                   }()}})},
       "Deep has a step value nested too deeply"},
      {std::vector<Activity>(31, MakeActivity("Many", {ok})), "30 activities at most"},
  };
  for (const auto& c : cases) {
    Status st = runner.SetActivities(c.list);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The five IDs from the second successful call are still there, so no refused list replaced
  // them.
  EXPECT_EQ(runner.Activities().size(), 5u);  // refusals changed nothing
  EXPECT_EQ(runner.RunActivity("nope").error().message(), "no such activity");

  // The limit counts letters, not bytes: forty "é" are a name of 40.
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "é";
  ASSERT_TRUE(runner.SetActivities({MakeActivity(e40, {ok})}));
  EXPECT_EQ(runner.Activities()[0].name, e40);
}

TEST(RunActivityTest, SkipsWaitsRetriesAndReports) {
  FakeHost host;
  // The TV starts offline and off, so step 1 has work to do and step 4 must wait for it to wake.
  Device tv = Rec("tv", "tv", false, false);
  Device rx = Rec("rx", "receiver", true, true);
  rx.caps["input"] = Json{{"current", "2B"}, {"options", {{{"id", "2B"}, {"name", "NET"}}}}};
  host.Put(tv);
  host.Put(rx);
  // The TV comes online only when told to switch on.
  host.OnCommand([](const std::string& id, const Command& c, std::map<std::string, Device>& d) {
    if (id == "tv" && c.cap == "power" && c.action == "on") {
      d["tv"].online = true;
      d["tv"].caps["power"]["on"] = true;
    }
  });
  // Both attempts at step 5 fail, the first send and its single retry, so that step ends as an
  // error.
  host.FailNext("rx", 2);  // the volume step fails twice
  ActivityRunner runner(host.Host());
  Activity a = MakeActivity(
      "Watch", {Step{"tv", "power", "on", Json()}, Step{"rx", "input", "set", Json("2b")},
                Step{"ghost", "power", "on", Json()}, Step{"tv", "volume", "set", Json(30.0)},
                Step{"rx", "volume", "set", Json(20.0)}});
  a.audio = "rx";
  ASSERT_TRUE(runner.SetActivities({a}));
  ASSERT_TRUE(runner.RunActivity("watch"));
  // Starting the run stores the activity's audio device before any step runs. The second event
  // below reports that change.
  EXPECT_EQ(host.store_->Get().remote.audio, "rx");

  // Step 1 is sent, then the 250 ms pause.
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 1; }));
  // Step 1 was sent, so the runner is now in its 250 ms step pause.
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  // Step 2 is already done, step 3 has no record; step 4 waits for the TV:
  // on at once, but 2 s must pass since its power-on step.
  ASSERT_TRUE(Eventually([&] { return runner.ActivityStatus().step == 4; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  EXPECT_EQ(host.SentCount(), 1u);
  // The wake minimum is 2 s from the power-on send. 250 ms have already passed, so 1750 ms more
  // reach it.
  host.clock.Advance(1750ms);
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 2; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  // Step 5 fails, is retried after 1.5 s and fails again.
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 3; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 4; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return !runner.ActivityStatus().running; }));
  // The final state is emitted just after it is set.
  ASSERT_TRUE(Eventually(
      [&] { return host.Events().back().find("\"running\":false") != std::string::npos; }));

  EXPECT_EQ(host.Sent(), (std::vector<std::string>{"tv power.on", "tv volume.set 30",
                                                   "rx volume.set 20", "rx volume.set 20"}));
  ActivityState s = runner.ActivityStatus();
  EXPECT_EQ(s.step, 5);
  EXPECT_EQ(s.steps, 5);
  // The skipped step 2 adds no error. The missing "ghost" record and the failed rx step are each
  // reported once, joined by "; ". The retry adds no second entry.
  EXPECT_EQ(s.error, "ghost isn't connected; rx: no answer");
  auto events = host.Events();
  EXPECT_EQ(
      events.front(),
      "activity {\"id\":\"watch\",\"name\":\"Watch\",\"running\":true,\"step\":0,\"steps\":5}");
  EXPECT_EQ(events[1], "remote {\"audio\":\"rx\",\"video\":\"\"}");
  // Step 2 still reports progress while being skipped. The expected text uses the option's name
  // "NET" rather than its ID. The step asked for "2b" while the record shows "2B", and the test
  // expects that step to count as already done.
  EXPECT_NE(std::find(events.begin(), events.end(),
                      "activity {\"id\":\"watch\",\"name\":\"Watch\",\"running\":true,\"step\":2,"
                      "\"steps\":5,\"doing\":\"rx: input NET\"}"),
            events.end());
  EXPECT_EQ(events.back(),
            "activity {\"id\":\"watch\",\"name\":\"Watch\",\"running\":false,\"step\":5,"
            "\"steps\":5,\"error\":\"ghost isn't connected; rx: no answer\"}");
}

TEST(RunActivityTest, AllOffZonesFirstAndNothingOn) {
  FakeHost host;
  ActivityRunner runner(host.Host());
  // With no records the built-in activity has no steps. It starts and finishes at once, emitting
  // exactly two events.
  ASSERT_TRUE(runner.RunActivity("all-off"));
  ASSERT_TRUE(Eventually([&] { return host.Events().size() == 2; }));
  EXPECT_EQ(host.Events()[1],
            "activity {\"id\":\"all-off\",\"name\":\"All off\",\"running\":false,\"step\":0,"
            "\"steps\":0}");

  host.Put(Rec("a-rx", "receiver", true, true));
  Device zone = Rec("b-zone", "speaker", true, true);
  zone.parent = "a-rx";
  host.Put(zone);
  host.Put(Rec("c-off", "tv", true, false));
  host.Put(Rec("d-offline", "tv", false, true));
  // An unpaired TV shows a placeholder "on"; a paired one its state.
  Device unpaired = Rec("e-unpaired", "tv", true, true);
  unpaired.caps["pair"]["needed"] = true;
  host.Put(unpaired);
  Device paired = Rec("f-paired", "tv", true, true);
  paired.caps["pair"]["needed"] = false;
  host.Put(paired);
  Activity all = runner.AllOff();
  std::vector<std::string> devices;
  for (const Step& s : all.steps) devices.push_back(s.device);
  // c-off, d-offline and e-unpaired are left out. The zone b-zone comes before its parent a-rx,
  // even though the map lists a-rx first.
  EXPECT_EQ(devices, (std::vector<std::string>{"b-zone", "a-rx", "f-paired"}));
}

TEST(RunActivityTest, NewRunCancelsWaitingRun) {
  FakeHost host;
  // The TV is never brought online, so step 2 of "First" sits in the wake wait, which can last up
  // to 15 s.
  host.Put(Rec("tv", "tv", false, false));  // never wakes
  ActivityRunner runner(host.Host());
  ASSERT_TRUE(
      runner.SetActivities({MakeActivity("First", {Step{"tv", "power", "on", Json()},
                                                   Step{"tv", "volume", "set", Json(3.0)}}),
                            MakeActivity("Second", {Step{"tv", "volume", "set", Json(5.0)}})}));
  ASSERT_TRUE(runner.RunActivity("first"));
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 1; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return runner.ActivityStatus().step == 2; }));
  // Starting "Second" cancels "First" while it waits. Only Second's step is sent, followed by its
  // 250 ms pause.
  ASSERT_TRUE(runner.RunActivity("second"));
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 2; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return !runner.ActivityStatus().running; }));
  // 20 s is past the 15 s wake limit, so a surviving First would have sent "tv volume.set 3" by
  // now.
  host.clock.Advance(20s);
  EXPECT_EQ(host.Sent(), (std::vector<std::string>{"tv power.on", "tv volume.set 5"}));
  EXPECT_EQ(runner.ActivityStatus().id, "second");
}

TEST(SleepTimerTest, FadesThenRunsActivity) {
  FakeHost host;
  Device rx = Rec("rx", "receiver", true, true);
  rx.caps["volume"] = Json{{"level", 50.0}};
  // The speaker has no power cap, so all-off never sends it a command.
  Device muted = Rec("sp", "speaker", true, std::nullopt);
  muted.caps["volume"] = Json{{"level", 33.0}, {"step", 5.0}, {"muted", true}};
  Device silent = Rec("tv", "tv", true, true);
  silent.caps["volume"] = Json{{"level", 0.0}};
  host.Put(rx);
  host.Put(muted);
  host.Put(silent);
  ActivityRunner runner(host.Host());
  // An empty activity defaults to all-off. With 1800 s left, which is at least the 540 s
  // threshold, the 180 s long fade starts at 27 min.
  ASSERT_TRUE(runner.SetTimer(30, ""));
  TimerState t = runner.Timer();
  EXPECT_TRUE(t.active);
  EXPECT_EQ(t.activity, "all-off");
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(27min);
  // 180 s divided into 10 s stages gives 18 stages. Each advance releases one stage.
  for (int j = 0; j < 18; ++j) {
    ASSERT_TRUE(Eventually([&] { return host.clock.Waiters() == 1; }));
    host.clock.Advance(10s);
  }
  ASSERT_TRUE(Eventually([&] { return !runner.Timer().active; }));
  // The end activity switches off what is on, 250 ms apart.
  ASSERT_TRUE(Eventually([&] { return host.Sent().back() == "rx power.off"; }));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(250ms);
  ASSERT_TRUE(Eventually([&] { return host.Sent().back() == "tv power.off"; }));
  std::vector<std::string> rx_levels, sp_levels;
  for (const std::string& s : host.Sent()) {
    if (s.starts_with("rx volume.set ")) rx_levels.push_back(s.substr(14));
    if (s.starts_with("sp volume.set ")) sp_levels.push_back(s.substr(14));
  }
  // Each expected rx level is 50 − k×30/18 rounded down, for stage k from 1 to 18. For k = 2 that
  // is 46.67, giving 46. The fade ends at 20, which is 40% of 50.
  EXPECT_EQ(Join(rx_levels, ","), "48,46,45,43,41,40,38,36,35,33,31,30,28,26,25,23,21,20");
  // The muted speaker with step 5 starts at 33. Its five expected levels are all multiples of 5,
  // reaching 10.
  EXPECT_EQ(Join(sp_levels, ","), "30,25,20,15,10");
  auto events = host.Events();
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& e) {
                           return e.find("\"fading\":true") != std::string::npos;
                         }),
            events.end());
  auto sent = host.Sent();
  ASSERT_GE(sent.size(), 2u);
  // All-off switches off rx, then tv after the 250 ms pause. The tv record has volume 0 but power
  // on.
  EXPECT_EQ(sent[sent.size() - 2], "rx power.off");
  EXPECT_EQ(sent.back(), "tv power.off");
}

// A timer stopped while its "fading" event is on its way: the zero state
// still comes last, so no app is left showing a running timer.
TEST(SleepTimerTest, StopDuringFadingEventEndsWithZeroState) {
  FakeHost host;
  ActivityHost h = host.Host();
  std::mutex mu;
  std::condition_variable cv;
  bool in_fading = false, release = false;
  auto emit = h.emit;
  // Wraps the host's emit so the first timer event carrying "fading" blocks until the test
  // releases it. The stop issued from another thread therefore has to queue behind it.
  h.emit = [&](const std::string& type, OrderedJson data) {
    bool fading = data.contains("fading");
    if (fading) {
      std::unique_lock<std::mutex> lock(mu);
      in_fading = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    emit(type, std::move(data));
  };
  ActivityRunner runner(h);
  ASSERT_TRUE(runner.SetTimer(10, ""));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(7min);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_fading; }));
  }
  // SetTimer(0) runs on its own thread because it can block behind the held event.
  std::jthread stopper([&] { ASSERT_TRUE(runner.SetTimer(0, "")); });
  // Give the stop a chance to overtake the event held on its way.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  // The zero state serialises endsAt as the zero time "0001-01-01T00:00:00Z", and it must be the
  // last event.
  EXPECT_EQ(host.Events().back(), "timer {\"active\":false,\"endsAt\":\"0001-01-01T00:00:00Z\"}");
}

TEST(SleepTimerTest, RefusalsAndZeroState) {
  FakeHost host;
  ActivityRunner runner(host.Host());
  // 601 minutes is one more than kMaxTimerMinutes. Negative values are refused in the same way.
  EXPECT_EQ(runner.SetTimer(601, "").error().message(), "between 1 minute and 10 hours");
  EXPECT_EQ(runner.SetTimer(-1, "").error().message(), "between 1 minute and 10 hours");
  ASSERT_TRUE(runner.SetTimer(10, ""));
  EXPECT_EQ(runner.SetTimer(5, "nope").error().message(), "no such activity");
  EXPECT_TRUE(runner.Timer().active);  // left running
  ASSERT_TRUE(runner.SetTimer(0, ""));
  EXPECT_FALSE(runner.Timer().active);
  // Stopping the timer emits the zero state.
  EXPECT_EQ(host.Events().back(), "timer {\"active\":false,\"endsAt\":\"0001-01-01T00:00:00Z\"}");
}

TEST(SleepTimerTest, ReplacedDuringFadeRunsNothing) {
  FakeHost host;
  Device rx = Rec("rx", "receiver", true, true);
  rx.caps["volume"] = Json{{"level", 50.0}};
  host.Put(rx);
  ActivityRunner runner(host.Host());
  // A 10-minute timer has 600 s left, which qualifies for the long fade, so fading starts at 7
  // min. One 10 s stage later, the first volume command goes out.
  ASSERT_TRUE(runner.SetTimer(10, ""));
  ASSERT_TRUE(host.clock.AwaitWaiters(1));
  host.clock.Advance(7min + 10s);
  ASSERT_TRUE(Eventually([&] { return host.SentCount() == 1; }));
  // The 60-minute replacement discards the old timer. Advancing past the old 10-minute end then
  // sends no further fade stage and runs no all-off, and the new timer stays active.
  ASSERT_TRUE(runner.SetTimer(60, ""));
  host.clock.Advance(3min);
  ASSERT_TRUE(Eventually([&] { return host.clock.Waiters() == 1; }));
  EXPECT_EQ(host.SentCount(), 1u);
  EXPECT_TRUE(runner.Timer().active);
}

TEST(ValueTextTest, Forms) {
  // Whole numbers print with no decimal part, matching the "volume.set 30" entries logged by the
  // run hook.
  EXPECT_EQ(ValueText(Json(20.0)), "20");
  EXPECT_EQ(ValueText(Json(37.5)), "37.5");
  EXPECT_EQ(ValueText(Json(0.00001)), "1e-05");
  EXPECT_EQ(ValueText(Json(1e21)), "1e+21");
  EXPECT_EQ(ValueText(Json("2B")), "2B");
  EXPECT_EQ(ValueText(Json(true)), "true");
  EXPECT_EQ(ValueText(Json()), "");
}

}  // namespace
}  // namespace tx::core
