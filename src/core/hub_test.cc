// Tests of the hub: records, instances, commands, stored devices,
// discovery, the bus and the poll loop, on a FakeClock with fake drivers.
#include "core/hub.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/sink.h"
#include "core/store.h"
#include "testing/eventually.h"
#include "testing/fakedriver/fake_driver.h"

namespace tx::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tx::testing::Eventually;
using tx::testing::FakeDriver;
using tx::testing::FakeInstance;
using tx::testing::FakeScript;
using tx::testing::Gate;

constexpr char kNotConnected[] =
    "this device isn't connected: it's not on the Wi-Fi you're on, or still being found";
constexpr char kBadHost[] = "enter an IP address like 192.168.1.20";

// A change of the user's overrides; absent values stay.
MetaChange Meta(std::optional<std::string> name, std::optional<std::string> room,
                std::optional<bool> hidden = std::nullopt,
                std::optional<std::vector<std::string>> hidden_apps = std::nullopt) {
  MetaChange m;
  m.name = std::move(name);
  m.room = std::move(room);
  m.hidden = hidden;
  m.hidden_apps = std::move(hidden_apps);
  return m;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hub_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = Store::Open(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    ResetRegistryForTest();
  }

  void TearDown() override {
    hub_.reset();
    ResetRegistryForTest();
    std::filesystem::remove_all(dir_);
  }

  std::shared_ptr<FakeDriver> AddDriver(FakeScript script = {}) {
    auto d = std::make_shared<FakeDriver>(std::move(script));
    Register(d);
    return d;
  }

  void StoreDevice(const DeviceConfig& c) {
    ASSERT_TRUE(store_->Update([&](Config& cfg) { cfg.devices.push_back(c); }));
  }
  void StoreMeta(const std::string& id, const DeviceMeta& m) {
    ASSERT_TRUE(store_->Update([&](Config& cfg) { cfg.meta[id] = m; }));
  }

  Hub& StartHub() {
    HubOptions o;
    o.clock = &clock_;
    o.watch_network = false;  // these tests attach devices themselves
    hub_ = Hub::New(store_.get(), o);
    // The poll loop has set its first tick before any test moves the clock.
    EXPECT_TRUE(clock_.AwaitWaiters(1));
    return *hub_;
  }

  // Adds a fake device at `host` and returns its ID.
  std::string Add(const std::string& host, const std::string& driver = "fake") {
    DeviceConfig c;
    c.driver = driver;
    c.host = host;
    auto r = hub_->AddDevice(c);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->id : "";
  }

  // Moves the clock one poll interval and waits until that tick is over
  // and every Poll it started has returned.
  void Tick() {
    uint64_t ticks = hub_->PollStatsForTest().ticks;
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return hub_->PollStatsForTest().ticks > ticks; }));
    ASSERT_TRUE(Eventually([&] {
      auto s = hub_->PollStatsForTest();
      return s.started == s.finished;
    }));
  }

  static std::vector<Event> Drain(Subscription& sub) {
    std::vector<Event> out;
    while (auto e = sub.queue().TryPop()) out.push_back(*e);
    return out;
  }
  // The types of the events, with the record's ID: "device fake-10-0-0-1".
  static std::vector<std::string> Names(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) {
      out.push_back(e.type + " " + e.data->value("id", std::string()));
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  FakeClock clock_;
  std::unique_ptr<Hub> hub_;
};

// A stored device shows the family registered with its driver until an
// instance publishes it.
TEST_F(HubTest, NewPublishesPlaceholders) {
  struct Case {
    std::string driver;
    std::optional<std::string> family;  // registered with; unregistered when absent
    std::string name, want_kind, want_name;
  };
  const std::vector<Case> cases = {
      {"amp", "receiver", "Amp", "receiver", "Amp"},   {"set", "tv", "", "tv", "10.0.0.2"},
      {"box", "player", "", "player", "10.0.0.3"},     {"bulb", "other", "Lamp", "other", "Lamp"},
      {"gone", std::nullopt, "", "other", "10.0.0.5"},
  };
  for (const Case& c : cases) {
    if (c.family) Register(std::make_shared<FakeDriver>(FakeScript{.kind = c.driver}), *c.family);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    StoreDevice({fmt::format("d{}", i),
                 cases[i].driver,
                 fmt::format("10.0.0.{}", i + 1),
                 0,
                 cases[i].name,
                 {}});
  }
  StoreMeta("d0", {"Receiver", "Den", true, {"netflix"}});
  Hub& hub = StartHub();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].driver);
    auto d = hub.Device(fmt::format("d{}", i));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, cases[i].want_kind);
    EXPECT_EQ(d->driver, cases[i].driver);
    EXPECT_FALSE(d->online);
    EXPECT_TRUE(d->caps.is_object() && d->caps.empty());
    if (i > 0) {
      EXPECT_EQ(d->name, cases[i].want_name);
    }
  }
  auto d0 = hub.Device("d0");
  EXPECT_EQ(d0->name, "Receiver");
  EXPECT_EQ(d0->room, "Den");
  EXPECT_TRUE(d0->hidden);
  EXPECT_THAT(d0->hidden_apps, ElementsAre("netflix"));
  // A placeholder is no attached instance.
  EXPECT_EQ(hub.Command("d0", {"power", "on", {}}).error().message(), kNotConnected);
}

TEST_F(HubTest, PublishAppliesOverrides) {
  struct Case {
    std::string label;
    std::optional<DeviceMeta> meta;
    std::string want_name, want_room;
    bool want_hidden;
  };
  const std::vector<Case> cases = {
      {"no overrides: the driver's room is dropped", std::nullopt, "Driver Name", "", false},
      {"all overrides", DeviceMeta{"Mine", "Den", true, {"a"}}, "Mine", "Den", true},
      {"an empty name keeps the driver's", DeviceMeta{"", "Den", false, {}}, "Driver Name", "Den",
       false},
  };
  auto driver = AddDriver();
  Hub& hub = StartHub();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = Add(fmt::format("10.1.0.{}", &c - cases.data() + 1));
    if (c.meta) StoreMeta(id, *c.meta);
    auto sub = hub.Subscribe();
    Device d;
    d.id = id;
    d.name = "Driver Name";
    d.room = "Driver Room";
    d.hidden = true;
    d.caps = nullptr;  // absent
    hub.Publish(id, d);
    hub.Publish(id, d);  // the same record again still emits
    auto got = hub.Device(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.want_name);
    EXPECT_EQ(got->room, c.want_room);
    EXPECT_EQ(got->hidden, c.want_hidden);
    EXPECT_TRUE(got->caps.is_object());
    EXPECT_THAT(Names(Drain(*sub)), ElementsAre("device " + id, "device " + id));
  }
}

TEST_F(HubTest, UpdateEmitsOnlyChanges) {
  FakeScript s;
  s.caps = {{"volume", {{"level", 10}, {"muted", false}}}};
  AddDriver(s);
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  auto sub = hub.Subscribe();

  hub.SetCap(id, "volume", {{"level", 10}});  // as it is
  hub.SetOnline(id, true, "");                // as it is
  hub.Update(id, [](Device&) {});
  hub.Update("nope", [](Device& d) { d.name = "never"; });
  EXPECT_TRUE(Drain(*sub).empty());
  EXPECT_FALSE(hub.Device("nope"));

  hub.SetCap(id, "volume", {{"level", 20}});
  EXPECT_EQ(hub.Device(id)->caps["volume"], Json({{"level", 20.0}, {"muted", false}}));
  hub.SetCap(id, "brightness",
             {{"level", std::numeric_limits<double>::quiet_NaN()},
              {"max", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(hub.Device(id)->caps["brightness"], Json({{"level", nullptr}, {"max", nullptr}}));
  hub.SetOnline(id, false, "Not answering.");
  auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ((*events[2].data)["error"], "Not answering.");
  EXPECT_EQ((*events[2].data)["online"], false);
  hub.SetOnline(id, false, "");
  EXPECT_EQ(hub.Device(id)->error, "");
}

// SetCap tells a repeated state from the keys alone; anything new is a change.
TEST_F(HubTest, SetCapEmitsOnlyWhatIsNew) {
  struct Case {
    const char* name;
    std::string cap;
    Json keys;
    bool want_event;
  };
  const std::vector<Case> cases = {
      {"the same keys", "volume", Json{{"level", 10}, {"muted", false}}, false},
      {"one key of several", "volume", Json{{"muted", false}}, false},
      {"a whole number as a float", "volume", Json{{"level", 10.0}}, false},
      {"no keys", "volume", Json::object(), false},
      {"one new key beside a held one", "volume", Json{{"level", 10}, {"step", 1}}, true},
      {"another value", "volume", Json{{"muted", true}}, true},
      {"a value of another type", "volume", Json{{"muted", "false"}}, true},
      {"a new capability", "power", Json{{"on", true}}, true},
      {"a new capability without keys", "input", Json::object(), true},
  };
  FakeScript s;
  s.caps = {{"volume", {{"level", 10}, {"muted", false}}}};
  AddDriver(s);
  Hub& hub = StartHub();
  int host = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = Add(fmt::format("10.0.0.{}", ++host));  // as the script made it
    auto sub = hub.Subscribe();
    hub.SetCap(id, c.cap, c.keys);
    EXPECT_EQ(Drain(*sub).size(), c.want_event ? 1u : 0u);
    for (auto it = c.keys.begin(); it != c.keys.end(); ++it) {
      EXPECT_EQ((*hub.Cap(id, c.cap))[it.key()], it.value()) << it.key();
    }
  }
}

TEST_F(HubTest, CommandRoad) {
  FakeScript ok;
  ok.kind = "fake";
  ok.on_command = [](FakeInstance& inst, const std::string& id, const core::Command& c) {
    inst.hub().SetCap(id, c.cap, {{"level", c.value}});
    return Status();
  };
  FakeScript lacking = ok;
  lacking.kind = "lacking";
  lacking.command_error = Wrapf(ErrUnsupported(), "volume.jump");
  auto driver = AddDriver(ok);
  AddDriver(lacking);
  StoreDevice({"stored", "fake", "10.0.0.9", 0, "", {}});
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  std::string lid = Add("10.0.0.2", "lacking");

  core::Command vol{"volume", "set", 30.0};
  struct Case {
    std::string id;
    std::string want_error;  // "" for success
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "no such device"},
           {"stored", kNotConnected},
           {id, ""},
           {lid, "volume.jump: this device doesn't support that"},
       }) {
    SCOPED_TRACE(c.id);
    Status st = hub.Command(c.id, vol);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
  EXPECT_TRUE(hub.Command(lid, vol).error().Is(ErrUnsupported()));
  EXPECT_EQ(driver->log().Count("command " + id + " volume.set"), 1u);
  EXPECT_EQ(hub.Device(id)->caps["volume"]["level"], 30.0);
  // The core's own road has one error for every failed look-up.
  EXPECT_EQ(hub.Run("stored", vol).error().message(), "no such device");
  EXPECT_EQ(hub.Run("missing", vol).error().message(), "no such device");
  EXPECT_TRUE(hub.Run(id, vol));
}

TEST_F(HubTest, AddDeviceIdsAndRefusals) {
  AddDriver();  // default port 8080
  Hub& hub = StartHub();
  struct Case {
    std::string driver, host;
    int port;
    std::string id;
    std::string want;  // the ID, or "error: <text>"
  };
  const std::vector<Case> cases = {
      {"nope", "10.0.0.1", 0, "", "error: unknown device type \"nope\""},
      {"fake", "  ", 0, "", "error: an IP address is needed"},
      {"fake", "10.0.0.5/24", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "a b", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "back\\slash", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "user@10.0.0.1", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "h?x", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "h#x", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "-oProxy", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "tv\x01", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "10.0.0.1:80", 0, "", "error: " + std::string(kBadHost)},
      {"fake", "10.0.0.1", -1, "", std::string("error: ") + kBadPort},
      {"fake", "10.0.0.1", 65536, "", std::string("error: ") + kBadPort},
      {"fake", "10.0.0.1", 65535, "", "fake-10-0-0-1-65535"},
      {"fake", " 192.168.1.20 ", 0, "", "fake-192-168-1-20"},
      {"fake", "192.168.1.20", 0, "", "fake-192-168-1-20"},  // the same device again
      {"fake", "192.168.1.20", 8081, "", "fake-192-168-1-20-8081"},
      {"fake", "192.168.1.21", 8080, "", "fake-192-168-1-21"},  // the default port
      {"fake", "fe80::1", 0, "", "fake-fe80-1"},
      {"fake", "[fe80::2]", 0, "", "fake-fe80-2"},
      {"fake", "TV.local", 0, "", "fake-tv-local"},
      {"fake", "tv-local", 0, "", "fake-tv-local-2"},  // the same slug
      {"fake", "tv.local.", 0, "", "fake-tv-local-3"},
      {"fake", "10.0.0.7", 0, "mine", "mine"},
      {"fake", "10.0.0.8", 0, "mine", "mine-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver + " " + c.host);
    DeviceConfig in;
    in.id = c.id;
    in.driver = c.driver;
    in.host = c.host;
    in.port = c.port;
    auto r = hub.AddDevice(in);
    std::string got = r ? r->id : "error: " + r.error().message();
    EXPECT_EQ(got, c.want);
    if (r) {
      EXPECT_TRUE(hub.Attached(r->id));
      EXPECT_EQ(r->host, std::string(TrimSpace(c.host)));
    }
  }
  Config cfg = store_->Get();
  std::vector<std::string> ids;
  for (const DeviceConfig& d : cfg.devices) ids.push_back(d.id);
  EXPECT_THAT(ids, ElementsAre("fake-10-0-0-1-65535", "fake-192-168-1-20", "fake-192-168-1-20-8081",
                               "fake-192-168-1-21", "fake-fe80-1", "fake-fe80-2", "fake-tv-local",
                               "fake-tv-local-2", "fake-tv-local-3", "mine", "mine-2"));
}

TEST_F(HubTest, AddDeviceKeepsTheDeviceWhenAttachFails) {
  FakeScript s;
  s.attach_error = Error("no answer");
  AddDriver(s);
  Hub& hub = StartHub();
  DeviceConfig in;
  in.driver = "fake";
  in.host = "10.0.0.1";
  auto r = hub.AddDevice(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no answer");
  EXPECT_FALSE(hub.Attached("fake-10-0-0-1"));
  ASSERT_EQ(store_->Get().devices.size(), 1u);
  EXPECT_EQ(store_->Get().devices[0].id, "fake-10-0-0-1");
}

// An attach that starts from an older copy of the settings (an attachment
// sync that read them before a removal or a move) attaches nothing.
TEST_F(HubTest, AttachFromStaleSettingsAttachesNothing) {
  auto driver = AddDriver();
  StoreDevice({"b", "fake", "10.0.0.2", 0, "B", {}});
  StoreDevice({"c", "fake", "10.0.0.3", 0, "C", {}});
  StartHub();
  Config stale = store_->Get();
  ASSERT_TRUE(hub_->RemoveDevice("b"));
  ASSERT_TRUE(hub_->SetHost("c", "10.0.0.4"));
  ASSERT_TRUE(driver->log().AwaitCount("attach c 10.0.0.4", 1));
  hub_->Detach("c");
  for (const DeviceConfig& c : stale.devices) ASSERT_TRUE(hub_->AttachConfig(c));
  EXPECT_FALSE(hub_->Attached("b"));
  EXPECT_FALSE(hub_->Attached("c"));
  EXPECT_FALSE(hub_->Device("b").has_value());
  EXPECT_EQ(driver->log().Count("attach b 10.0.0.2"), 0u);
  EXPECT_EQ(driver->log().Count("attach c 10.0.0.3"), 0u);
}

TEST_F(HubTest, RemoveDeviceDropsTheWholeInstance) {
  FakeScript s;
  s.sub_records = {"zone2"};
  auto driver = AddDriver(s);
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  std::string other = Add("10.0.0.2");
  std::string zone = id + "-zone2";
  ASSERT_TRUE(hub.Device(zone));
  ASSERT_TRUE(hub.SetMeta(id, Meta(std::nullopt, "Den")));
  ASSERT_TRUE(hub.SetMeta(zone, Meta(std::nullopt, "Kitchen")));
  auto sub = hub.Subscribe();

  EXPECT_EQ(hub.RemoveDevice("missing").error().message(), "no such device");
  ASSERT_TRUE(hub.RemoveDevice(zone));  // a zone removes its receiver

  EXPECT_FALSE(hub.Device(id));
  EXPECT_FALSE(hub.Device(zone));
  EXPECT_TRUE(hub.Device(other));
  EXPECT_FALSE(hub.Attached(id));
  auto inst = driver->Instances()[0];
  EXPECT_TRUE(inst->closed());
  EXPECT_FALSE(driver->Instances()[1]->closed());
  Config cfg = store_->Get();
  ASSERT_EQ(cfg.devices.size(), 1u);
  EXPECT_EQ(cfg.devices[0].id, other);
  EXPECT_FALSE(cfg.meta.contains(id));
  EXPECT_FALSE(cfg.meta.contains(zone));
  EXPECT_THAT(Names(Drain(*sub)), ElementsAre("removed " + id, "removed " + zone));

  // The closed instance can't bring its records back.
  inst->PublishAll();
  hub.SetOnline(id, true, "");
  EXPECT_FALSE(hub.Device(id));
  EXPECT_FALSE(hub.Device(zone));
  EXPECT_TRUE(Drain(*sub).empty());
  EXPECT_EQ(hub.Command(id, {"power", "on", {}}).error().message(), "no such device");
}

TEST_F(HubTest, DetachShowsRecordsOfflineAndIgnoresTheOldInstance) {
  auto driver = AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  ASSERT_TRUE(hub.Device(id)->online);
  hub.Detach(id);
  EXPECT_FALSE(hub.Attached(id));
  EXPECT_TRUE(driver->Instances()[0]->closed());
  auto d = hub.Device(id);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->online);
  hub.SetOnline(id, true, "");
  driver->Instances()[0]->PublishAll();
  EXPECT_FALSE(hub.Device(id)->online);
  EXPECT_EQ(hub.Command(id, {"power", "on", {}}).error().message(), kNotConnected);
  // Attaching again brings it back.
  ASSERT_TRUE(hub.AttachConfig(store_->Get().devices[0]));
  EXPECT_TRUE(hub.Device(id)->online);
}

// An Attach still runs when its device is removed or moved: the instance it
// makes is closed and nothing it publishes is kept.
TEST_F(HubTest, ReservationRace) {
  for (bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "removed");
    ResetRegistryForTest();
    Gate gate;
    gate.Close();
    FakeScript s;
    s.attach_gate = &gate;
    s.attach_gate_host = "10.0.0.1";
    auto driver = AddDriver(s);
    ASSERT_TRUE(store_->Update([](Config& c) {
      c.devices = {{"tv", "fake", "10.0.0.1", 0, "", {}}};
    }));
    Hub& hub = StartHub();
    auto sub = hub.Subscribe();

    std::promise<Status> attached;
    std::jthread attacher([&] { attached.set_value(hub.AttachConfig(store_->Get().devices[0])); });
    ASSERT_TRUE(gate.AwaitWaiting(1));
    EXPECT_TRUE(hub.Attached("tv"));                          // the reservation
    EXPECT_TRUE(hub.AttachConfig(store_->Get().devices[0]));  // a second attach returns at once
    EXPECT_EQ(driver->log().Count("attach tv 10.0.0.1"), 1u);
    if (move) {
      ASSERT_TRUE(hub.SetHost("tv", "10.0.0.9"));
    } else {
      ASSERT_TRUE(hub.RemoveDevice("tv"));
    }
    gate.Open();
    EXPECT_TRUE(attached.get_future().get());
    attacher.join();

    auto instances = driver->Instances();
    std::shared_ptr<FakeInstance> late;
    for (auto& inst : instances) {
      if (inst->config().host == "10.0.0.1") late = inst;
    }
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->closed());
    auto events = Drain(*sub);
    if (move) {
      ASSERT_EQ(instances.size(), 2u);
      EXPECT_TRUE(hub.Attached("tv"));
      EXPECT_EQ(hub.Device("tv")->host, "10.0.0.9");
      EXPECT_TRUE(hub.Device("tv")->online);
      for (const Event& e : events) EXPECT_EQ((*e.data)["host"], "10.0.0.9");
      EXPECT_EQ(store_->Get().devices[0].host, "10.0.0.9");
    } else {
      EXPECT_FALSE(hub.Attached("tv"));
      EXPECT_FALSE(hub.Device("tv"));
      EXPECT_THAT(Names(events), ElementsAre("removed tv"));
    }
    hub_.reset();
  }
}

TEST_F(HubTest, SetHost) {
  auto driver = AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  for (const char* bad : {"", "  ", "10.0.0.5/24", "a b", "a\\b", "x@y"}) {
    EXPECT_EQ(hub.SetHost(id, bad).error().message(), kBadHost) << bad;
  }
  EXPECT_EQ(hub.SetHost("missing", "10.0.0.2").error().message(), "no such device");
  ASSERT_TRUE(hub.SetHost(id, " 10.0.0.1 "));  // the current host: nothing happens
  EXPECT_EQ(driver->Instances().size(), 1u);
  EXPECT_FALSE(driver->Instances()[0]->closed());

  ASSERT_TRUE(hub.SetHost(id, "10.0.0.2"));
  ASSERT_TRUE(driver->log().AwaitCount("close " + id, 1));
  ASSERT_EQ(driver->Instances().size(), 2u);
  EXPECT_EQ(driver->Instances()[1]->config().host, "10.0.0.2");
  EXPECT_EQ(hub.Device(id)->host, "10.0.0.2");
  EXPECT_EQ(store_->Get().devices[0].host, "10.0.0.2");
  EXPECT_EQ(store_->Get().devices[0].id, id);  // the ID stays
}

// A driver may move its own device from one of its instance's threads.
TEST_F(HubTest, SetHostFromTheInstancesOwnTask) {
  FakeScript s;
  s.own_task = true;
  auto driver = AddDriver(s);
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  std::promise<Status> moved;
  driver->Instances()[0]->RunOnTask([&] { moved.set_value(hub.SetHost(id, "10.0.0.2")); });
  auto f = moved.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_TRUE(driver->log().AwaitCount("close " + id, 1));
  EXPECT_TRUE(driver->Instances()[0]->closed());
  EXPECT_FALSE(driver->Instances()[1]->closed());
  EXPECT_EQ(hub.Device(id)->host, "10.0.0.2");
}

// A running instance keeps its settings in the stored extra map through its
// sink: it reads back what it set, a deleted key is gone (not ""), a user's
// change made while it runs shows, and what it reads is a copy.
TEST_F(HubTest, DriverReadsItsStoredExtras) {
  using Extra = std::map<std::string, std::string>;
  auto driver = AddDriver();
  Hub& hub = StartHub();
  DeviceConfig c;
  c.driver = "fake";
  c.host = "10.0.0.1";
  c.extra = {{"user", "bob"}};
  auto added = hub.AddDevice(c);
  ASSERT_TRUE(added) << added.error().message();
  const std::string id = added->id;
  ASSERT_EQ(driver->Instances().size(), 1u);
  std::unique_ptr<Sink> sink = HubSink(driver->Instances()[0]->hub());

  sink->SetExtra(id, "key", "abc");
  EXPECT_EQ(sink->Extras(id), (Extra{{"key", "abc"}, {"user", "bob"}}));
  EXPECT_EQ(driver->Instances()[0]->config().extra, (Extra{{"user", "bob"}}));

  hub.SetExtra(id, "mac", "3c:5a:b4:12:34:56");  // what a PATCH of "mac" does
  EXPECT_EQ(sink->Extras(id).at("mac"), "3c:5a:b4:12:34:56");

  sink->DeleteExtra(id, "key");
  sink->DeleteExtra(id, "never-set");
  EXPECT_EQ(sink->Extras(id), (Extra{{"mac", "3c:5a:b4:12:34:56"}, {"user", "bob"}}));
  Extra copy = sink->Extras(id);
  copy["user"] = "eve";
  EXPECT_EQ(sink->Extras(id).at("user"), "bob");
  EXPECT_TRUE(sink->Extras("fake-10-0-0-9").empty());

  // The deletion is saved: a fresh read of "hub.json" has no "key" either.
  auto reread = Store::Open(dir_);
  ASSERT_TRUE(reread) << reread.error().message();
  ASSERT_EQ((*reread)->Get().devices.size(), 1u);
  EXPECT_FALSE((*reread)->Get().devices[0].extra.contains("key"));
}

// Storing a value a device's settings already hold saves nothing: a driver
// that stores "paired" at every connect does not rewrite "hub.json" (whose
// secrets each save seals anew).
TEST_F(HubTest, SetExtraWithTheStoredValueSavesNothing) {
  AddDriver();
  Hub& hub = StartHub();
  const std::string id = Add("10.0.0.1");
  auto file = [&] { return fs::ReadFile(store_->Path()).value_or(""); };
  hub.SetExtra(id, "token", "secret-1");
  hub.SetExtra(id, "paired", "1");
  const std::string saved = file();
  ASSERT_NE(saved.find("\"paired\""), std::string::npos);
  for (int i = 0; i < 3; ++i) {
    hub.SetExtra(id, "paired", "1");
    hub.SetExtra(id, "token", "secret-1");
  }
  EXPECT_EQ(file(), saved);
  hub.SetExtra(id, "paired", "");  // "" is a value of its own
  EXPECT_NE(file(), saved);
  EXPECT_EQ(store_->Get().devices[0].extra.at("paired"), "");
  hub.SetExtra(id, "token", "secret-2");
  EXPECT_EQ(store_->Get().devices[0].extra.at("token"), "secret-2");
  // A change function that gives the value back saves nothing either.
  const std::string before = file();
  hub.ChangeExtra(id, "token", [](const std::string& now) { return now; });
  hub.ChangeExtra(id, "never-set", [](const std::string& now) { return now; });
  EXPECT_EQ(file(), before);
  EXPECT_FALSE(store_->Get().devices[0].extra.contains("never-set"));
  hub.ChangeExtra(id, "token", [](const std::string& now) { return now + "-b"; });
  EXPECT_EQ(store_->Get().devices[0].extra.at("token"), "secret-2-b");
}

// Save errors reach the caller and the log; the change stays in memory.
TEST_F(HubTest, SaveErrors) {
  AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  std::string other = Add("10.0.0.2");
  auto sub = hub.Subscribe();
  std::vector<std::string> logged;
  std::mutex log_mu;
  log::SetTestSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lock(log_mu);
    logged.emplace_back(line);
  });
  // The safe save can't write its companion file any more.
  std::filesystem::create_directory(store_->Path() + ".tmp");

  EXPECT_FALSE(hub.SetExtra(id, "mac", "aa:bb:cc:dd:ee:ff"));
  EXPECT_EQ(store_->Get().devices[0].extra["mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_FALSE(hub.DeleteExtra(id, "mac"));
  EXPECT_FALSE(store_->Get().devices[0].extra.contains("mac"));
  Status meta = hub.SetMeta(id, Meta("Den TV", std::nullopt));
  ASSERT_FALSE(meta);
  EXPECT_FALSE(meta.error().Is(ErrNoSuchDevice()));
  EXPECT_EQ(hub.Device(id)->name, "Den TV");

  DeviceConfig more;
  more.driver = "fake";
  more.host = "10.0.0.3";
  EXPECT_FALSE(hub.AddDevice(more));
  EXPECT_FALSE(hub.SetHost(id, "10.0.0.4"));
  Status removed = hub.RemoveDevice(other);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().Is(ErrNoSuchDevice()));
  EXPECT_FALSE(hub.Device(other));
  EXPECT_TRUE(hub.RemoveDevice(other).error().Is(ErrNoSuchDevice()));
  log::SetTestSink(nullptr);

  std::lock_guard<std::mutex> lock(log_mu);
  EXPECT_THAT(logged, ::testing::Contains(HasSubstr("can't save the settings of " + id)));
  EXPECT_THAT(logged, ::testing::Contains(HasSubstr("can't save the removal of " + other)));
  std::filesystem::remove(store_->Path() + ".tmp");
}

// A device whose settings the file lacks says so in its record, beside
// whatever its driver says of it meanwhile, until a save writes them: a
// secret that could not be sealed (later saves work and answer no error),
// and a save of the driver's own that failed.
TEST_F(HubTest, UnsavedSettingsShowInTheRecord) {
  AddDriver();
  Hub& hub = StartHub();
  const std::string id = Add("10.0.0.1");
  const std::string other = Add("10.0.0.2");
  std::unique_ptr<Sink> sink = HubSink(hub);
  auto unsaved = [&](const std::string& of) { return hub.Device(of)->unsaved; };
  auto error = [&](const std::string& of) { return hub.Device(of)->error; };
  const std::string note = UnsavedText("");
  const std::string lead = note.substr(0, note.find('('));

  // No key yet, and none can be made: the token stays out of the file.
  std::filesystem::create_directories(dir_ + "/hub.key.tmp/x");
  sink->SetExtra(id, "token", "t-1");
  EXPECT_THAT(unsaved(id), ::testing::StartsWith(lead + "(secret key"));
  EXPECT_EQ(error(id), "");
  EXPECT_EQ(unsaved(other), "");
  ASSERT_TRUE(store_->Update([](Config& c) { c.name = "Den"; }));
  EXPECT_THAT(unsaved(id), ::testing::StartsWith(lead + "(secret key"));
  // The driver's own word is its own: the note stays beside it, and the
  // record still tells a device that connects from one that failed.
  hub.SetOnline(id, false, "the TV is off");
  EXPECT_EQ(error(id), "the TV is off");
  EXPECT_THAT(unsaved(id), ::testing::StartsWith(lead));
  hub.SetOnline(id, false, "");
  EXPECT_EQ(error(id), "");
  EXPECT_THAT(unsaved(id), ::testing::StartsWith(lead));
  hub.SetOnline(id, true, "");
  std::filesystem::remove_all(dir_ + "/hub.key.tmp");
  ASSERT_TRUE(store_->Update([](Config&) {}));
  EXPECT_TRUE(Eventually([&] { return unsaved(id).empty(); })) << unsaved(id);

  // The file cannot be written: the driver's save shows until one works,
  // whoever makes it.
  std::filesystem::create_directory(store_->Path() + ".tmp");
  sink->SetExtra(id, "key", "k-1");
  EXPECT_THAT(unsaved(id),
              ::testing::AllOf(::testing::StartsWith(lead), HasSubstr("hub.json.tmp")));
  EXPECT_FALSE(store_->Update([](Config& c) { c.name = "Den 2"; }));
  EXPECT_THAT(unsaved(id), ::testing::StartsWith(lead));
  EXPECT_EQ(unsaved(other), "");
  EXPECT_EQ(error(id), "");
  std::filesystem::remove(store_->Path() + ".tmp");
  ASSERT_TRUE(store_->Update([](Config& c) { c.name = "Den 3"; }));
  EXPECT_TRUE(Eventually([&] { return unsaved(id).empty(); })) << unsaved(id);
  EXPECT_EQ(ExtraOf(store_->Get().devices[0], "key"), "k-1");
}

#if !defined(NDEBUG) && !defined(__SANITIZE_THREAD__)
TEST_F(HubTest, ChangeFunctionMustNotCallTheHub) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  // The threadsafe style runs the whole test again in the child, SetUp
  // included, and the child dies before its TearDown: it removes its own
  // folder first.
  EXPECT_DEATH(
      {
        std::filesystem::remove_all(dir_);
        hub.Update(id, [&](Device& d) { d.name = hub.Device(id)->name + "!"; });
      },
      "called the hub");
}
#endif

TEST_F(HubTest, DevicesSortByRoomNameAndId) {
  StoreDevice({"c", "fake", "10.0.0.3", 0, "Bravia", {}});
  StoreDevice({"b", "fake", "10.0.0.2", 0, "apple TV", {}});
  StoreDevice({"z", "fake", "10.0.0.5", 0, "Same", {}});
  StoreDevice({"y", "fake", "10.0.0.4", 0, "same", {}});
  StoreDevice({"a", "fake", "10.0.0.1", 0, "Lamp", {}});
  StoreDevice({"n", "fake", "10.0.0.6", 0, "Zed", {}});
  StoreMeta("a", {"", "Living", false, {}});
  StoreMeta("b", {"", "Bedroom", false, {}});
  StoreMeta("c", {"", "Bedroom", false, {}});
  StoreMeta("y", {"", "Bedroom", false, {}});
  StoreMeta("z", {"", "Bedroom", false, {}});
  Hub& hub = StartHub();
  std::vector<std::string> ids;
  for (const Device& d : hub.Devices()) ids.push_back(d.id);
  EXPECT_THAT(ids, ElementsAre("n", "b", "c", "y", "z", "a"));
}

// The texts are kept per record: after every kind of change the listing
// must read as the records themselves, written in the listing's order, and
// one record's text and one capability as that record.
TEST_F(HubTest, RecordReadsFollowEveryChange) {
  FakeScript script;
  script.sub_records = {"zone2"};
  AddDriver(script);
  Hub& hub = StartHub();
  auto listed = [&] {
    OrderedJson list = OrderedJson::array();
    for (const Device& d : hub.Devices()) list.push_back(ToJson(d));
    return json::Write(list);
  };
  EXPECT_EQ(hub.DevicesJSON(), "[]");
  std::string a, b;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"add", [&] { a = Add("10.0.0.1"); }},
      {"add another", [&] { b = Add("10.0.0.2"); }},
      {"whole-number cap",
       [&] {
         hub.SetCap(a, "volume", Json{{"level", 40}, {"muted", false}});
       }},
      {"text with escapes",
       [&] {
         hub.SetCap(b, "input", Json{{"name", "<TV & \"DVD\">"}});
       }},
      {"rename moves it", [&] { ASSERT_TRUE(hub.SetMeta(b, Meta("aaa", std::nullopt))); }},
      {"room moves it", [&] { ASSERT_TRUE(hub.SetMeta(a, Meta(std::nullopt, "Attic", true))); }},
      {"offline", [&] { hub.SetOnline(a, false, "gone away"); }},
      {"detach", [&] { hub.Detach(b); }},
      {"remove", [&] { ASSERT_TRUE(hub.RemoveDevice(a)); }},
  };
  for (const auto& [name, step] : steps) {
    step();
    EXPECT_EQ(hub.DevicesJSON(), listed()) << "after " << name;
    for (const std::string& id : {a, b}) {
      if (id.empty()) continue;
      std::optional<Device> d = hub.Device(id);
      std::shared_ptr<const std::string> text = hub.DeviceJSON(id);
      ASSERT_EQ(d.has_value(), text != nullptr) << "after " << name << ": " << id;
      if (!d) continue;
      EXPECT_EQ(*text, json::Write(ToJson(*d))) << "after " << name << ": " << id;
      for (const auto& [cap, keys] : d->caps.items()) {
        EXPECT_EQ(hub.Cap(id, cap), keys) << "after " << name << ": " << id << " " << cap;
      }
    }
  }
  EXPECT_EQ(Json::parse(hub.DevicesJSON()).size(), 2u);  // b and its zone are left
  EXPECT_EQ(hub.DeviceJSON(a), nullptr);
  EXPECT_FALSE(hub.Cap(a, "volume"));
  EXPECT_FALSE(hub.Cap(b, "volume"));
  EXPECT_FALSE(hub.Cap("nope", "input"));
  ASSERT_TRUE(hub.Cap(b, "input"));
  EXPECT_EQ((*hub.Cap(b, "input"))["name"], "<TV & \"DVD\">");
}

TEST_F(HubTest, CapReadsNumbersAsFloats) {
  AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  hub.SetCap(id, "volume", Json{{"level", 40}, {"steps", {1, 2}}, {"muted", false}});
  std::optional<Json> vol = hub.Cap(id, "volume");
  ASSERT_TRUE(vol);
  EXPECT_TRUE((*vol)["level"].is_number_float());
  EXPECT_TRUE((*vol)["steps"][1].is_number_float());
  EXPECT_EQ(*vol, hub.Device(id)->caps["volume"]);
}

TEST_F(HubTest, SetMeta) {
  AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  EXPECT_EQ(hub.SetMeta("missing", Meta("x", std::nullopt)).error().message(), "no such device");
  ASSERT_TRUE(hub.SetMeta(id, Meta("  Big TV ", " Den ", true)));
  auto d = hub.Device(id);
  EXPECT_EQ(d->name, "Big TV");
  EXPECT_EQ(d->room, "Den");
  EXPECT_TRUE(d->hidden);
  ASSERT_TRUE(hub.SetMeta(
      id, Meta(std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"yt"})));
  d = hub.Device(id);
  EXPECT_EQ(d->room, "Den");  // not given: kept
  EXPECT_THAT(d->hidden_apps, ElementsAre("yt"));
  ASSERT_TRUE(hub.SetMeta(id, Meta("", "")));
  d = hub.Device(id);
  EXPECT_EQ(d->name, "Big TV");  // shown until the driver publishes again
  EXPECT_EQ(d->room, "");
  Config cfg = store_->Get();
  EXPECT_EQ(cfg.meta[id].name, "");
  EXPECT_TRUE(cfg.meta[id].hidden);
}

TEST_F(HubTest, Debug) {
  FakeScript plain;
  FakeScript talking;
  talking.kind = "talking";
  talking.debug_text = "last notes";
  AddDriver(plain);
  AddDriver(talking);
  Hub& hub = StartHub();
  std::string a = Add("10.0.0.1");
  std::string b = Add("10.0.0.2", "talking");
  EXPECT_EQ(hub.Debug("missing").error().message(), "no such device");
  std::string state =
      "Device state:\n" + json::Write(ToJson(*hub.Device(a)), json::Layout::kTwoSpaces) + "\n";
  EXPECT_EQ(*hub.Debug(a), state);
  auto text = hub.Debug(b);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::StartsWith("Device state:\n{\n  \"id\": \"talking-10-0-0-2\""));
  EXPECT_THAT(*text, ::testing::EndsWith("}\n\nlast notes"));
}

TEST_F(HubTest, DiscoverRunsEveryDriverAtOnce) {
  FakeScript beta;
  beta.kind = "beta";
  beta.discover_until_done = true;  // ends only when the hub's limit comes
  beta.finds = {{"", "10.0.0.3", 0, "Beta", "", true, ""}};
  FakeScript alpha;
  alpha.kind = "alpha";
  alpha.discover_delay = 1s;
  alpha.finds = {{"", "10.0.0.2", 0, "Two", "", false, ""},
                 {"", "10.0.0.1", 0, "One", "", false, ""}};
  auto b = AddDriver(beta);
  auto a = AddDriver(alpha);
  StoreDevice({"alpha-10-0-0-2", "alpha", "10.0.0.2", 99, "", {}});
  Hub& hub = StartHub();

  auto done =
      std::async(std::launch::async, [&] { return hub.Discover(Context::Background(&clock_)); });
  ASSERT_TRUE(a->log().AwaitCount("discover alpha", 1));
  ASSERT_TRUE(b->log().AwaitCount("discover beta", 1));  // both run before either ended
  clock_.Advance(5900ms);
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(100ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  std::vector<std::string> got;
  for (const Found& f : done.get())
    got.push_back(fmt::format("{} {} {}", f.driver, f.host, f.added));
  EXPECT_THAT(got,
              ElementsAre("alpha 10.0.0.1 false", "alpha 10.0.0.2 true", "beta 10.0.0.3 false"));
}

// A search that ignores its context does not hold the others' finds: it is
// left behind a second after the limit, or at once when the caller goes.
TEST_F(HubTest, DiscoverLeavesAStuckSearchBehind) {
  struct Case {
    std::string name;
    bool cancel;  // the caller goes; else the clock passes the limit
  };
  const Case cases[] = {{"past the limit", false}, {"caller gone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) {
      TearDown();
      SetUp();
    }
    auto hold = std::make_shared<Once>();
    FakeScript stuck;
    stuck.kind = "stuck";
    stuck.discover_hold = hold;
    stuck.finds = {{"", "10.0.0.9", 0, "Late", "", false, ""}};
    FakeScript alpha;
    alpha.kind = "alpha";
    alpha.finds = {{"", "10.0.0.1", 0, "One", "", false, ""}};
    auto s = AddDriver(stuck);
    auto a = AddDriver(alpha);
    Hub& hub = StartHub();

    Context caller = Context::Background(&clock_).WithCancel();
    auto done = std::async(std::launch::async, [&] { return hub.Discover(caller); });
    ASSERT_TRUE(s->log().AwaitCount("discover stuck", 1));
    ASSERT_TRUE(a->log().AwaitCount("discover alpha", 1));
    if (c.cancel) {
      caller.Cancel();
    } else {
      clock_.Advance(6s);
      EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);  // the grace
      clock_.Advance(1s);
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    std::vector<std::string> got;
    for (const Found& f : done.get()) got.push_back(f.driver + " " + f.host);
    if (c.cancel) {
      // The caller may go before alpha's finds are in: whatever came back,
      // the stuck search's are not among them.
      EXPECT_THAT(got, ::testing::AnyOf(ElementsAre(), ElementsAre("alpha 10.0.0.1")));
    } else {
      EXPECT_THAT(got, ElementsAre("alpha 10.0.0.1"));
    }
    hold->Fire();  // the search left behind ends; the hub joins it when it ends
  }
}

// ---- The bus.

TEST_F(HubTest, SilentSubscriberMissesEventsAndNeverBlocks) {
  Hub& hub = StartHub();
  auto silent = hub.Subscribe();
  auto reader = hub.Subscribe();
  auto cancelled = hub.Subscribe();
  cancelled->Cancel();
  cancelled->Cancel();  // harmless twice
  std::vector<int> read;
  for (int i = 0; i < 100; ++i) {
    hub.Emit("pair", OrderedJson{{"n", i}});
    for (const Event& e : Drain(*reader)) read.push_back((*e.data)["n"].get<int>());
  }
  EXPECT_EQ(read.size(), 100u);
  EXPECT_EQ(cancelled->queue().Size(), 0u);
  auto got = Drain(*silent);
  ASSERT_EQ(got.size(), EventQueue::kCapacity);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ((*got[i].data)["n"], i);
    EXPECT_EQ(*got[i].text, fmt::format("{{\"n\":{}}}", i));
  }
  hub.Emit("pair", OrderedJson{{"n", 100}});  // room again after reading
  EXPECT_EQ(silent->queue().Size(), 1u);
}

// Concurrent changes of one record: the last event a subscriber sees is
// the record as it ended.
TEST_F(HubTest, EventsFollowTheOrderOfChanges) {
  AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  auto sub = hub.Subscribe();
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < 12; ++i) hub.SetCap(id, "volume", {{"level", w * 100 + i}});
      });
    }
  }
  auto events = Drain(*sub);
  ASSERT_FALSE(events.empty());
  ASSERT_LE(events.size(), EventQueue::kCapacity);
  EXPECT_EQ(*events.back().text, json::Write(ToJson(*hub.Device(id))));
}

// Past its pace within a second, a record's further changes wait and only
// the latest goes out once that record's second is over; each record keeps
// its own second, and a removed record's waiting change goes with it.
TEST_F(HubTest, DeviceEventsArePacedPerRecord) {
  AddDriver();
  Hub& hub = StartHub();
  const std::string early = Add("10.0.0.1"), late = Add("10.0.0.2"), gone = Add("10.0.0.3");
  auto sub = hub.Subscribe();
  std::vector<Event> seen;
  auto change = [&](const std::string& id, int level) {
    hub.SetCap(id, "volume", {{"level", level}});
    for (Event& e : Drain(*sub)) seen.push_back(std::move(e));
  };
  constexpr int kChanges = 60;
  const int paced = static_cast<int>(kDeviceEventsPerSecond);
  clock_.Advance(1s);  // the records' first publication is a second old
  const SteadyTime start = clock_.Now();
  change(early, 0);  // begins its second
  clock_.Advance(500ms);
  for (int i = 1; i <= kChanges; ++i) {
    change(late, i);
    change(gone, i);
    change(early, i);
  }
  ASSERT_TRUE(hub.RemoveDevice(gone));
  for (Event& e : Drain(*sub)) seen.push_back(std::move(e));
  // The first record's second ends first, though it was held last.
  ASSERT_TRUE(clock_.AwaitWaiterUntil(start + 1s));
  clock_.Advance(500ms);
  auto latest = [&](const std::string& id) {
    return [&, id] {
      for (Event& e : Drain(*sub)) seen.push_back(std::move(e));
      return std::ranges::any_of(seen, [&](const Event& e) {
        return e.type == "device" && e.data->value("id", "") == id &&
               (*e.data)["caps"]["volume"]["level"] == kChanges;
      });
    };
  };
  ASSERT_TRUE(Eventually(latest(early)));
  ASSERT_TRUE(clock_.AwaitWaiterUntil(start + 1500ms));
  clock_.Advance(500ms);
  ASSERT_TRUE(Eventually(latest(late)));
  hub.Emit("marker", OrderedJson::object());
  ASSERT_TRUE(Eventually([&] {
    for (Event& e : Drain(*sub)) seen.push_back(std::move(e));
    return seen.back().type == "marker";
  }));

  // What each record's events carried, in order; "removed" as -1.
  std::map<std::string, std::vector<int>> levels;
  for (const Event& e : seen) {
    std::string id = e.data->value("id", "");
    if (e.type == "removed") levels[id].push_back(-1);
    if (e.type == "device") levels[id].push_back((*e.data)["caps"]["volume"]["level"].get<int>());
  }
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) out.push_back(i);
    return out;
  };
  std::vector<int> want_early = range(0, paced - 1), want_late = range(1, paced),
                   want_gone = range(1, paced);
  want_early.push_back(kChanges);
  want_late.push_back(kChanges);
  want_gone.push_back(-1);
  EXPECT_EQ(levels[early], want_early);
  EXPECT_EQ(levels[late], want_late);
  EXPECT_EQ(levels[gone], want_gone);
}

// ---- Polling.

TEST_F(HubTest, PollsOnlyWhileWatched) {
  auto driver = AddDriver();
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  for (int i = 0; i < 7; ++i) Tick();  // 35 s, nobody watching
  EXPECT_EQ(hub.PollStatsForTest().started, 0u);
  EXPECT_EQ(driver->log().Count("poll " + id), 0u);

  ASSERT_TRUE(hub.Command(id, {"power", "on", {}}));  // a command is a sign of life
  Tick();
  EXPECT_EQ(driver->log().Count("poll " + id), 1u);
  for (int i = 0; i < 6; ++i) Tick();  // the window ends 30 s after the command
  EXPECT_EQ(driver->log().Count("poll " + id), 5u);

  hub.Watching();  // a stream's keep-alive
  Tick();
  EXPECT_EQ(driver->log().Count("poll " + id), 6u);

  {
    auto sub = hub.Subscribe();  // an open stream keeps polling going
    for (int i = 0; i < 8; ++i) Tick();
    EXPECT_EQ(driver->log().Count("poll " + id), 14u);
  }
  for (int i = 0; i < 3; ++i) Tick();  // the subscription's own sign of life is old
  EXPECT_EQ(driver->log().Count("poll " + id), 14u);
}

TEST_F(HubTest, BusyPollIsSkippedUntilItReturns) {
  Gate gate;
  FakeScript s;
  s.poll_gate = &gate;
  auto driver = AddDriver(s);
  Hub& hub = StartHub();
  std::string id = Add("10.0.0.1");
  auto sub = hub.Subscribe();
  gate.Close();

  uint64_t ticks = hub.PollStatsForTest().ticks;
  clock_.Advance(5s);
  ASSERT_TRUE(gate.AwaitWaiting(1));  // the first Poll hangs
  ASSERT_TRUE(Eventually([&] { return hub.PollStatsForTest().ticks > ticks; }));
  for (int i = 0; i < 3; ++i) {
    ticks = hub.PollStatsForTest().ticks;
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return hub.PollStatsForTest().ticks > ticks; }));
  }
  hub.PollNow();  // shares the mark
  EXPECT_EQ(hub.PollStatsForTest().started, 1u);
  EXPECT_EQ(driver->log().Count("poll " + id), 1u);

  gate.Open();
  ASSERT_TRUE(Eventually([&] { return hub.PollStatsForTest().finished == 1; }));
  Tick();  // the first tick after it returned polls again
  EXPECT_EQ(hub.PollStatsForTest().started, 2u);
  EXPECT_EQ(driver->log().Count("poll-done " + id), 2u);
}

TEST_F(HubTest, PollNowPollsWhileIdle) {
  auto driver = AddDriver();
  StoreDevice({"off", "fake", "10.0.0.9", 0, "", {}});  // a placeholder: never polled
  Hub& hub = StartHub();
  std::string a = Add("10.0.0.1");
  std::string b = Add("10.0.0.2");
  hub.PollNow();
  EXPECT_TRUE(driver->log().AwaitCount("poll-done " + a, 1));
  EXPECT_TRUE(driver->log().AwaitCount("poll-done " + b, 1));
  ASSERT_TRUE(Eventually([&] { return hub.PollStatsForTest().finished == 2; }));
  EXPECT_EQ(hub.PollStatsForTest().started, 2u);
}

// The destructor closes every instance and waits for the polls it started.
TEST_F(HubTest, DestructorClosesInstances) {
  FakeScript s;
  s.poll_delay = 1h;  // ends early on Close
  auto driver = AddDriver(s);
  StartHub();
  std::string id = Add("10.0.0.1");
  hub_->PollNow();
  ASSERT_TRUE(driver->log().AwaitCount("poll " + id, 1));
  hub_.reset();
  EXPECT_TRUE(driver->Instances()[0]->closed());
  EXPECT_EQ(driver->log().Count("poll-done " + id), 1u);
}

}  // namespace
}  // namespace tx::core
