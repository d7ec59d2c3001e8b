#include "core/cec.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace tx::core {
namespace {

using tx::testing::Eventually;

// Drives the guard the way the hub does: Before, change, After.
class CecRig {
 public:
  CecRig()
      : guard(&clock, [this](const std::string& id, const Command& c) -> Status {
          std::lock_guard<std::mutex> lock(mu);
          sent.push_back(id + " " + c.cap + "." + c.action +
                         (c.value.is_string() ? " " + c.value.get<std::string>() : ""));
          return {};
        }) {
    Device tv;
    tv.id = "tv";
    tv.kind = "tv";
    tv.online = true;
    tv.caps["power"]["on"] = false;
    devices["tv"] = tv;
    Device rx;
    rx.id = "rx";
    rx.kind = "receiver";
    rx.online = true;
    rx.caps["power"]["on"] = true;
    rx.caps["input"]["current"] = "2B";
    rx.caps["volume"]["muted"] = false;
    devices["rx"] = rx;
    Device zone;
    zone.id = "rx-zone2";
    zone.kind = "speaker";
    zone.parent = "rx";
    zone.online = true;
    zone.caps["power"]["on"] = true;
    zone.caps["input"]["current"] = "80";
    devices["rx-zone2"] = zone;
  }

  void Change(const std::string& id, const std::function<void(Device&)>& f) {
    CecGuard::Lookup lookup = [this](const std::string& other) -> const Device* {
      auto it = devices.find(other);
      return it == devices.end() ? nullptr : &it->second;
    };
    CecView before = guard.Before(devices[id], lookup);
    f(devices[id]);
    guard.After(id, devices[id], before, lookup, [this] {
      std::vector<const Device*> all;
      for (const auto& [_, d] : devices) all.push_back(&d);
      return all;
    });
  }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }

  // Runs the pending fix task to its end, expecting all sent so far to be
  // `want`; when nothing more is wanted, checks that no fix task started (none waits within 200
  // ms).
  void Expect(const std::vector<std::string>& want, const char* name) {
    size_t base = Sent().size();
    if (want.size() == base) {
      EXPECT_FALSE(clock.AwaitWaiters(1, 200ms)) << name;
      EXPECT_EQ(Sent(), want) << name;
      return;
    }
    ASSERT_TRUE(clock.AwaitWaiters(1)) << name;
    clock.Advance(599ms);
    EXPECT_EQ(Sent().size(), base) << name;
    clock.Advance(1ms);
    for (size_t i = base + 1; i <= want.size(); ++i) {
      if (i > base + 1) {
        ASSERT_TRUE(clock.AwaitWaiters(1)) << name;
        clock.Advance(800ms);
      }
      ASSERT_TRUE(Eventually([&] { return Sent().size() >= i; })) << name;
    }
    EXPECT_EQ(Sent(), want) << name;
  }

  FakeClock clock;
  std::map<std::string, Device> devices;
  std::mutex mu;
  std::vector<std::string> sent;
  CecGuard guard;
};

void TVOn(Device& d) { d.caps["power"]["on"] = true; }

TEST(CecGuardTest, Fixes) {
  struct Case {
    const char* name;
    Duration after_tv;
    std::function<void(CecRig&)> before;  // extra setup after the TV change
    std::string target;
    std::function<void(Device&)> change;
    std::vector<std::string> want;
  };
  auto to_12_muted = [](Device& d) {
    d.caps["input"]["current"] = "12";
    d.caps["volume"]["muted"] = true;
  };
  const std::vector<Case> cases = {
      {"input and mute undone",
       3s,
       nullptr,
       "rx",
       to_12_muted,
       {"rx input.set 2B", "rx volume.mute off"}},
      {"user asked for it",
       3s,
       [](CecRig& r) {
         r.clock.Advance(1s);
         r.guard.UserCommand("rx");
         r.clock.Advance(2s);
       },
       "rx",
       to_12_muted,
       {}},
      {"window over", 16s, nullptr, "rx", to_12_muted, {}},
      {"input cleared", 3s, nullptr, "rx", [](Device& d) { d.caps["input"]["current"] = ""; }, {}},
      {"volume level only",
       3s,
       nullptr,
       "rx",
       [](Device& d) { d.caps["volume"]["level"] = 10.0; },
       {}},
      {"zone switched off",
       5s,
       nullptr,
       "rx-zone2",
       [](Device& d) { d.caps["power"]["on"] = false; },
       {"rx-zone2 power.on"}},
      {"zone: user command to the main receiver",
       5s,
       [](CecRig& r) { r.guard.UserCommand("rx"); },
       "rx-zone2",
       [](Device& d) { d.caps["power"]["on"] = false; },
       {}},
  };
  for (const auto& c : cases) {
    CecRig rig;
    rig.Change("tv", TVOn);
    if (c.before) {
      c.before(rig);
    } else {
      rig.clock.Advance(c.after_tv);
    }
    rig.Change(c.target, c.change);
    rig.Expect(c.want, c.name);
  }
}

TEST(CecGuardTest, TwoBatchesPerWindow) {
  CecRig rig;
  rig.Change("tv", TVOn);
  rig.Change("rx", [](Device& d) { d.caps["power"]["on"] = false; });
  rig.Expect({"rx power.on"}, "first batch");
  rig.devices["rx"].caps["power"]["on"] = true;  // the fix took effect
  rig.Change("rx", [](Device& d) { d.caps["power"]["on"] = false; });
  rig.Expect({"rx power.on", "rx power.on"}, "second batch");
  rig.devices["rx"].caps["power"]["on"] = true;
  rig.Change("rx", [](Device& d) { d.caps["power"]["on"] = false; });
  EXPECT_FALSE(rig.clock.AwaitWaiters(1, 200ms));
  EXPECT_EQ(rig.Sent().size(), 2u);
}

// A receiver reports input and mute in separate messages: each change in the
// window is judged against what the receiver showed when the TV changed.
TEST(CecGuardTest, SeparateReportsAreJudgedAgainstTheStateAtTheTVChange) {
  auto input_10 = [](Device& d) { d.caps["input"]["current"] = "10"; };
  auto muted = [](Device& d) { d.caps["volume"]["muted"] = true; };
  struct Case {
    const char* name;
    std::function<void(Device&)> first, second;
    bool user_first;  // the user picked the first change himself
    Duration gap;     // between the two changes
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"input, then mute",
       input_10,
       muted,
       false,
       100ms,
       {"rx input.set 2B", "rx input.set 2B", "rx volume.mute off"}},
      {"mute, then input",
       muted,
       input_10,
       false,
       100ms,
       {"rx volume.mute off", "rx input.set 2B", "rx volume.mute off"}},
      // The mute comes after the user's 4 s, but the input is the user's.
      {"the user's own input stays", input_10, muted, true, 5s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CecRig rig;
    rig.Change("tv", TVOn);  // the TV goes on...
    rig.clock.Advance(1s);
    rig.Change("tv", [](Device& d) { d.caps["power"]["on"] = false; });  // ...and off again
    rig.clock.Advance(2s);
    if (c.user_first) rig.guard.UserCommand("rx");
    rig.Change("rx", c.first);
    // The fix task's wait starts before the clock moves on.
    if (!c.user_first) {
      ASSERT_TRUE(rig.clock.AwaitWaiters(1));
    }
    rig.clock.Advance(c.gap);
    rig.Change("rx", c.second);
    if (c.want.empty()) {
      EXPECT_FALSE(rig.clock.AwaitWaiters(1, 200ms));
      EXPECT_TRUE(rig.Sent().empty());
      continue;
    }
    // The first batch is due 600 ms after the first change, the second 600 ms
    // after the second change, and its second command 800 ms after that.
    ASSERT_TRUE(rig.clock.AwaitWaiters(2));
    rig.clock.Advance(500ms);
    ASSERT_TRUE(Eventually([&] { return rig.Sent().size() == 1; }));
    rig.clock.Advance(100ms);
    ASSERT_TRUE(Eventually([&] { return rig.Sent().size() == 2; }));
    ASSERT_TRUE(rig.clock.AwaitWaiters(1));
    rig.clock.Advance(800ms);
    ASSERT_TRUE(Eventually([&] { return rig.Sent().size() == 3; }));
    EXPECT_EQ(rig.Sent(), c.want);
  }
}

// What the hub itself asked of a receiver in a run ("All off", an activity
// that picks the TV's input) is kept once the receiver shows it; what only
// the TV's link did is still undone.
TEST(CecGuardTest, WhatARunAskedIsKept) {
  auto off = [](Device& d) { d.caps["power"]["on"] = false; };
  auto on = [](Device& d) { d.caps["power"]["on"] = true; };
  auto input_12 = [](Device& d) { d.caps["input"]["current"] = "12"; };
  auto muted = [](Device& d) { d.caps["volume"]["muted"] = true; };
  auto ask = [](CecRig& r, const char* cap, const char* action, Json value) {
    r.guard.HubCommand("rx", Command{cap, action, std::move(value)});
  };
  struct Case {
    const char* name;
    std::function<void(CecRig&)> play;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The hub learns of the TV's power change before the receiver's own off.
      {"a run's off, the TV's change first",
       [&](CecRig& r) {
         ask(r, "power", "off", Json());
         r.clock.Advance(1s);
         r.Change("tv", TVOn);
         r.clock.Advance(1s);
         r.Change("rx", off);
       },
       {}},
      {"a run's off, then a later report of the receiver in standby",
       [&](CecRig& r) {
         r.Change("tv", TVOn);
         ask(r, "power", "off", Json());
         r.Change("rx", off);
         r.Change("rx", [](Device& d) { d.caps["volume"]["level"] = 0.0; });
       },
       {}},
      {"a run's input",
       [&](CecRig& r) {
         r.Change("tv", TVOn);
         ask(r, "input", "set", "12");
         r.Change("rx", input_12);
       },
       {}},
      {"a run's mute",
       [&](CecRig& r) {
         r.Change("tv", TVOn);
         ask(r, "volume", "mute", "on");
         r.Change("rx", muted);
       },
       {}},
      {"the link leaves the network input a run asked for",
       [&](CecRig& r) {
         ask(r, "input", "set", "2b");
         r.Change("tv", TVOn);
         r.Change("rx", input_12);
       },
       {"rx input.set 2B"}},
      {"a run's off, then the TV's own switch-off later",
       [&](CecRig& r) {
         ask(r, "power", "off", Json());
         r.Change("tv", TVOn);
         r.Change("rx", off);
         r.Change("rx", on);  // the receiver's own remote
         r.Change("tv", [](Device& d) { d.caps["power"]["on"] = false; });
         r.Change("rx", off);
       },
       {"rx power.on"}},
      {"a run's off that the receiver never carried out",
       [&](CecRig& r) {
         ask(r, "power", "off", Json());
         r.clock.Advance(16s);
         r.Change("tv", TVOn);
         r.Change("rx", off);
       },
       {"rx power.on"}},
      {"the user's later choice",
       [&](CecRig& r) {
         ask(r, "input", "set", "12");
         r.clock.Advance(1s);
         r.guard.UserCommand("rx");  // back to the network input
         r.clock.Advance(4s);
         r.Change("tv", TVOn);
         r.clock.Advance(1s);
         r.Change("rx", input_12);
       },
       {"rx input.set 2B"}},
  };
  for (const Case& c : cases) {
    CecRig rig;
    c.play(rig);
    rig.Expect(c.want, c.name);
  }
}

// A run that asks for the receiver's power while the guard's fix of it
// still waits (the TV's link switched the receiver off, and muted it, just
// before): the run's ask decides the power, and the mute is still undone.
TEST(CecGuardTest, ARunsAskOutranksAFixStillWaiting) {
  CecRig rig;
  rig.Change("tv", TVOn);
  rig.Change("rx", [](Device& d) {
    d.caps["power"]["on"] = false;
    d.caps["volume"]["muted"] = true;
  });
  rig.guard.HubCommand("rx", Command{"power", "off", Json()});
  const SteadyTime first = rig.clock.Now() + CecTimings{}.first_delay;
  ASSERT_TRUE(rig.clock.AwaitWaiterUntil(first));
  rig.clock.Advance(CecTimings{}.first_delay);
  // Past the first fix, the task waits before the second.
  ASSERT_TRUE(rig.clock.AwaitWaiterUntil(first + CecTimings{}.between));
  rig.clock.Advance(CecTimings{}.between);
  ASSERT_TRUE(Eventually([&] { return !rig.Sent().empty(); }));
  EXPECT_EQ(rig.Sent(), std::vector<std::string>{"rx volume.mute off"});
}

TEST(CecGuardTest, TVChangeWithoutPowerChangeKeepsWindow) {
  CecRig rig;
  rig.Change("tv", TVOn);
  rig.clock.Advance(14s);
  rig.Change("tv", [](Device& d) { d.caps["volume"]["level"] = 3.0; });
  rig.clock.Advance(2s);
  rig.Change("rx", [](Device& d) { d.caps["volume"]["muted"] = true; });
  rig.Expect({}, "window kept");
}

}  // namespace
}  // namespace tx::core
