// The hub with its network watch, activity runner and CEC guard switched on:
// checks that the parts are wired to the hub's own operations.
#include <filesystem>

#include <gtest/gtest.h>

#include "core/hub.h"
#include "testing/eventually.h"
#include "testing/fakedriver/fake_driver.h"

namespace tx::core {
namespace {

using tx::testing::Eventually;
class HubPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRegistryForTest();
    dir_ = std::filesystem::temp_directory_path() /
           ("tx-hubparts-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    store_ = std::move(Store::Open(dir_.string()).value());
  }
  void TearDown() override {
    hub_.reset();
    ResetRegistryForTest();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<testing::FakeDriver> AddDriver(testing::FakeScript script) {
    auto d = std::make_shared<testing::FakeDriver>(std::move(script));
    Register(d);
    return d;
  }

  void Store(DeviceConfig c) {
    ASSERT_TRUE(store_->Update([&](Config& cfg) { cfg.devices.push_back(c); }));
  }

  // Starts the hub on one network, 192.168.1.0/24, where every probe answers.
  Hub& StartHub() {
    HubOptions o;
    o.clock = &clock_;
    o.net_watch.local_nets = [] {
      netutil::Net net;
      net.addr = *netutil::ParseIPv4("192.168.1.0");
      net.mask = *netutil::ParseIPv4("255.255.255.0");
      return std::vector<netutil::Net>{net};
    };
    o.net_watch.probe = [](const Context&, const std::string&, int) { return true; };
    hub_ = Hub::New(store_.get(), o);
    return *hub_;
  }

  // Whether the device shows online and the hub reaches its instance. A
  // device shows online while its driver is still attaching; the hub reaches
  // the instance (here through its debug text, so the script must have one)
  // only once that ends.
  static bool Reachable(Hub& hub, testing::FakeDriver& driver, const std::string& id) {
    (void)hub.Debug(id);
    auto d = hub.Device(id);
    return d && d->online && driver.log().Count("debug " + id) >= 1;
  }

  FakeClock clock_;
  std::filesystem::path dir_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<Hub> hub_;
};

TEST_F(HubPartsTest, StoredDeviceOnConfirmedNetworkAttaches) {
  auto tv = AddDriver({.kind = "tv"});
  Store({"tv-1", "tv", "192.168.1.20", 0, "TV", {}});
  Store({"tv-2", "tv", "10.9.9.9", 0, "Elsewhere", {}});
  Hub& hub = StartHub();
  ASSERT_TRUE(tv->log().AwaitCount("attach tv-1 192.168.1.20", 1));
  NetState net = hub.Network();
  EXPECT_EQ(net.networks, std::vector<std::string>{"192.168.1.0/24"});
  EXPECT_EQ(net.away, std::vector<std::string>{"tv-2"});
  EXPECT_FALSE(hub.Attached("tv-2"));
  ASSERT_TRUE(hub.NamePlace("192.168.1.9/24", "Home"));
  EXPECT_EQ(store_->Get().places.at("192.168.1.0/24"), "Home");
}

// Hiding or showing a device changes its place's count: the network view
// goes out again, after the device's own event.
TEST_F(HubPartsTest, HidingADeviceSendsTheNetworkViewAfterTheDevice) {
  AddDriver({.kind = "tv"});
  Store({"tv-1", "tv", "192.168.1.20", 0, "TV", {}});
  Store({"tv-2", "tv", "192.168.1.21", 0, "Other TV", {}});
  Hub& hub = StartHub();
  auto count = [](const NetState& s) {
    for (const Place& p : s.places) {
      if (p.network == "192.168.1.0/24" && p.here) return p.devices;
    }
    return -1;
  };
  ASSERT_TRUE(Eventually([&] {
    auto a = hub.Device("tv-1");
    auto b = hub.Device("tv-2");
    return a && a->online && b && b->online && count(hub.Network()) == 2;
  }));
  auto sub = hub.Subscribe();
  struct Step {
    bool hidden;
    int devices;
  };
  for (const Step& step : {Step{true, 1}, Step{false, 2}}) {
    SCOPED_TRACE(step.hidden ? "hide" : "show");
    MetaChange change;
    change.hidden = step.hidden;
    ASSERT_TRUE(hub.SetMeta("tv-1", change));
    int device_at = -1, network_at = -1;
    int i = 0;
    while (auto e = sub->queue().TryPop()) {
      if (e->type == "device" && e->data->value("id", "") == "tv-1" &&
          e->data->value("hidden", false) == step.hidden && device_at < 0) {
        device_at = i;
      }
      if (e->type == "network") {
        int devices = -1;
        for (const auto& p : (*e->data)["places"]) {
          if (p.value("network", "") == "192.168.1.0/24" && p.value("here", false)) {
            devices = p.value("devices", -1);
          }
        }
        if (devices == step.devices) network_at = i;
      }
      ++i;
    }
    ASSERT_GE(device_at, 0);
    ASSERT_GE(network_at, 0) << "no network view with " << step.devices << " devices";
    EXPECT_LT(device_at, network_at);
    EXPECT_EQ(count(hub.Network()), step.devices);
  }
}

TEST_F(HubPartsTest, AllOffGoesThroughTheHub) {
  auto tv = AddDriver(
      {.kind = "tv", .caps = Json{{"power", {{"on", true}}}}, .debug_text = std::string()});
  Store({"tv-1", "tv", "192.168.1.20", 0, "TV", {}});
  Hub& hub = StartHub();
  // Sent before the hub reaches the instance, the step would fail and wait
  // for its retry on the clock, which this test never moves.
  ASSERT_TRUE(Eventually([&] { return Reachable(hub, *tv, "tv-1"); }));
  ASSERT_TRUE(hub.RunActivity("all-off"));
  ASSERT_TRUE(tv->log().AwaitCount("command tv-1 power.off", 1, std::chrono::seconds(30)))
      << "activity: " << json::Write(ToJson(hub.ActivityStatus()))
      << "\nrecord: " << (hub.Device("tv-1") ? Encode(*hub.Device("tv-1")) : "none")
      << "\nattached: " << hub.Attached("tv-1")
      << "\nnetwork: " << json::Write(ToJson(hub.Network()));
  EXPECT_EQ(hub.ActivityStatus().id, "all-off");
  EXPECT_EQ(hub.SetTimer(601, "").error().message(), "between 1 minute and 10 hours");
}

// A receiver, on and playing from its network input.
testing::FakeScript PlayingReceiver() {
  return {.kind = "rx",
          .device_kind = "receiver",
          .caps = Json{{"power", {{"on", true}}},
                       {"input", {{"current", "2B"}}},
                       {"volume", {{"muted", false}}}},
          .debug_text = std::string()};
}

TEST_F(HubPartsTest, CecGuardUndoesReceiverChange) {
  auto tv = AddDriver(
      {.kind = "tv", .caps = Json{{"power", {{"on", false}}}}, .debug_text = std::string()});
  auto rx = AddDriver(PlayingReceiver());
  Store({"tv-1", "tv", "192.168.1.20", 0, "TV", {}});
  Store({"rx-1", "rx", "192.168.1.21", 0, "Receiver", {}});
  Hub& hub = StartHub();
  ASSERT_TRUE(
      Eventually([&] { return Reachable(hub, *tv, "tv-1") && Reachable(hub, *rx, "rx-1"); }));
  hub.SetCap("tv-1", "power", Json{{"on", true}});
  clock_.Advance(3s);
  hub.SetCap("rx-1", "input", Json{{"current", "12"}});
  // Other loops wait on the clock too: wait for the guard's own first delay,
  // or the Advance below could land before the guard starts waiting.
  SteadyTime fix_at = clock_.Now() + CecTimings{}.first_delay;
  ASSERT_TRUE(clock_.AwaitWaiterUntil(fix_at));
  // The guard's first fix comes after its first delay; the command then runs
  // on the guard's task, which may take a while on a busy machine.
  clock_.Advance(CecTimings{}.first_delay);
  ASSERT_TRUE(Eventually([&] { return rx->log().Count("command rx-1 input.set") >= 1; }));
  EXPECT_EQ(rx->log().Count("command rx-1 input.set"), 1u);
  EXPECT_EQ(tv->log().Count("command tv-1 power.on"), 0u);
}

// "All off" switches the TV off first; the TV's HDMI link switches the
// receiver off (and mutes it) before the receiver's own step, which then
// finds it off and sends nothing. That off was what the run asked for: the
// guard does not switch the receiver back on. It still unmutes it, which
// the run did not ask for.
TEST_F(HubPartsTest, AllOffKeepsTheReceiverOffWhenTheTVsLinkGoesFirst) {
  auto rx = AddDriver(PlayingReceiver());
  auto tv = AddDriver({.kind = "tv",
                       .caps = Json{{"power", {{"on", true}}}},
                       .debug_text = std::string(),
                       .on_command = [](testing::FakeInstance& inst, const std::string& id,
                                        const Command& c) -> Status {
                         if (c.Joined() != "power.off") return {};
                         inst.hub().SetCap(id, "power", Json{{"on", false}});
                         inst.hub().Update("rx-1", [](Device& d) {
                           d.caps["power"]["on"] = false;
                           d.caps["volume"]["muted"] = true;
                         });
                         return {};
                       }});
  // The TV comes first in the list, so first in the off order.
  Store({"rx-1", "rx", "192.168.1.21", 0, "Receiver", {}});
  Store({"tv-1", "tv", "192.168.1.20", 0, "Big TV", {}});
  Hub& hub = StartHub();
  ASSERT_TRUE(
      Eventually([&] { return Reachable(hub, *tv, "tv-1") && Reachable(hub, *rx, "rx-1"); }));
  ASSERT_EQ(hub.ActivityStatus().steps, 0);
  const SteadyTime start = clock_.Now();
  ASSERT_TRUE(hub.RunActivity("all-off"));
  ASSERT_TRUE(tv->log().AwaitCount("command tv-1 power.off", 1));
  // The run pauses after its step; the guard waits to send its fixes.
  ASSERT_TRUE(clock_.AwaitWaiterUntil(start + ActivityTimings{}.step_pause));
  ASSERT_TRUE(clock_.AwaitWaiterUntil(start + CecTimings{}.first_delay));
  clock_.Advance(ActivityTimings{}.step_pause);
  ASSERT_TRUE(Eventually([&] { return !hub.ActivityStatus().running; }));
  EXPECT_EQ(hub.ActivityStatus().steps, 2);
  EXPECT_EQ(rx->log().Count("command rx-1 power.off"), 0u);  // found already off
  clock_.Advance(CecTimings{}.first_delay - ActivityTimings{}.step_pause);
  ASSERT_TRUE(Eventually([&] {
    return rx->log().Count("command rx-1 power.on") + rx->log().Count("command rx-1 volume.mute") >
           0;
  }));
  EXPECT_EQ(rx->log().Count("command rx-1 power.on"), 0u);
  EXPECT_EQ(rx->log().Count("command rx-1 volume.mute"), 1u);
  EXPECT_EQ(hub.Device("rx-1")->caps["power"]["on"], false);
}

}  // namespace
}  // namespace tx::core
