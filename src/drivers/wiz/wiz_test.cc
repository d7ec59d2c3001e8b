// A WiZ instance against the fake WiZ on the fake clock: what attach learns,
// stores and publishes, what polls read, the exact datagram of each command,
// the attempts of a request (dropped, silent, refused, garbled and foreign
// answers), and Close.
#include "drivers/wiz/wiz.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/caps.h"
#include "drivers/wiz/driver.h"
#include "testing/sink/recording_sink.h"
#include "testing/wiz/fake_wiz.h"

namespace tx::wiz {
namespace {

using testing::FakeWiz;
using testing::RecordingSink;

// Used as the config id by every instance here, so each record and stored setting is looked up
// under this one key.
constexpr char kId[] = "wiz-1";
// The exact text the fake records for each question: compact JSON with an empty params object,
// compared byte for byte with what was sent.
const std::string kGetPilot = R"({"method":"getPilot","params":{}})";
const std::string kGetSystemConfig = R"({"method":"getSystemConfig","params":{}})";

// Each fake of this file on an address of its own.
std::string NextAddress() {
  static int n = 0;
  return "127.0.26." + std::to_string(++n);
}

// Moves the clock on by one attempt each time the fake has seen one more
// datagram, `n` times, while `work` runs on a thread of its own.
template <typename T>
T WithAttempts(FakeClock& clock, FakeWiz& fake, int n, const std::function<T()>& work) {
  // Value-initialised so a type like Status or shared_ptr has a defined value until `work` writes
  // it.
  T out{};
  // Counts only the datagrams from here on, so ones sent earlier, such as during attach, are not
  // mistaken for attempts.
  const size_t seen = fake.received().size();
  std::jthread run([&] { out = work(); });
  // With n = 2 this waits for seen+1, advances 700ms, waits for seen+2 and advances again. Each
  // advance is tied to one datagram the fake has really received, so one timed-out attempt matches
  // one advance.
  for (int i = 1; i <= n; ++i) {
    EXPECT_TRUE(fake.AwaitReceived(seen + i));
    clock.Advance(700ms);
  }
  // Joined before `out` is read, so the value written on the other thread is complete.
  run.join();
  return out;
}

// Owns a fake and an instance on a fake clock. Start may be called again for a fresh instance
// after Close; `sink` then points at the new instance's sink.
struct Rig {
  std::unique_ptr<FakeWiz> fake;
  RecordingSink* sink = nullptr;
  FakeClock clock;
  std::shared_ptr<Wiz> wiz;

  Rig(std::unique_ptr<FakeWiz> f, core::DeviceConfig config) : fake(std::move(f)) {
    Start(std::move(config));
  }

  // Starts an instance with a sink of its own and waits for its first poll
  // to end.
  void Start(core::DeviceConfig config) {
    auto s = std::make_unique<RecordingSink>();
    sink = s.get();
    config.id = kId;
    WizOptions opt;
    opt.clock = &clock;
    wiz = Wiz::Start(config, std::move(s), opt);
    // The first poll has ended when the record is online or when some online change was recorded,
    // so this covers both an answering and a failing device.
    EXPECT_TRUE(sink->Await(
        kId, [&](const core::Device& d) { return d.online || !sink->online_changes().empty(); }));
  }
  // Dereferences without a check, so it needs a record already published under kId, which Start
  // guarantees.
  core::Device Record() { return *sink->Device(kId); }
  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return wiz->Command(kId, core::Command{cap, action, std::move(value)});
  }
};

// A fake on an address of its own, and that address.
struct Device {
  std::unique_ptr<FakeWiz> fake;
  std::string host;
};

// On a failed start the test is marked failed and `fake` is null, so later uses of it end the test
// rather than hang.
Device Fake(testing::FakeWizOptions o = {}) {
  o.addr = NextAddress();
  auto f = FakeWiz::Start(o);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return {f ? std::move(*f) : nullptr, o.addr};
}

// An instance the test starts itself, without waiting for its first poll.
struct Loose {
  // Moved into the instance by Start, so each Loose can start only one instance. `sink` stays
  // usable because the instance keeps the recorder alive.
  std::unique_ptr<RecordingSink> owned = std::make_unique<RecordingSink>();
  RecordingSink* sink = owned.get();
  FakeClock clock;

  // Returns as soon as Wiz::Start does, so the test itself drives or awaits the first poll on
  // `clock`.
  std::shared_ptr<Wiz> Start(core::DeviceConfig config) {
    config.id = kId;
    WizOptions opt;
    opt.clock = &clock;
    return Wiz::Start(config, std::move(owned), opt);
  }
};

// `extra` stands for the stored settings, such as {"module": ...}, that a restart passes back in.
core::DeviceConfig At(const std::string& host, std::map<std::string, std::string> extra = {}) {
  core::DeviceConfig c;
  c.host = host;
  c.port = 1234;  // never used: every request goes to 38899
  c.extra = std::move(extra);
  return c;
}

TEST(WizTest, Names) {
  // Pins the driver's public identity, including the fixed port that every request uses.
  Driver d;
  EXPECT_EQ(d.Kind(), "wiz");
  EXPECT_EQ(d.Label(), "WiZ light or plug");
  EXPECT_EQ(d.DefaultPort(), 38899);
}

TEST(WizTest, BulbAttachLearnsStoresAndPolls) {
  Device dev = Fake();
  dev.fake->SetState(true, 40);
  Rig rig(std::move(dev.fake), At(dev.host));
  EXPECT_EQ(rig.sink->Extras(kId),
            (std::map<std::string, std::string>{{"module", "ESP01_SHRGB_03"}}));
  core::Device d = rig.Record();
  EXPECT_EQ(d.driver, "wiz");
  EXPECT_EQ(d.kind, "light");
  EXPECT_EQ(d.name, "WiZ light");
  EXPECT_EQ(d.model, "ESP01_SHRGB_03");
  EXPECT_EQ(d.host, dev.host);
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.caps[core::kCapPower]["on"], true);
  EXPECT_EQ(d.caps[core::kCapBrightness], Json({{"level", 40}, {"min", 10}, {"max", 100}}));
  // Attach asks the module once, then the first poll reads the state once, in that order and
  // nothing more.
  EXPECT_EQ(rig.fake->datagrams(), (std::vector<std::string>{kGetSystemConfig, kGetPilot}));

  // Attached again with what was stored: the module is not asked again.
  core::DeviceConfig again = At(dev.host, rig.sink->Extras(kId));
  again.name = "Desk";
  // The first instance is closed before a second one takes its place on the same fake.
  rig.wiz->Close();
  rig.Start(again);
  EXPECT_EQ(rig.Record().name, "Desk");
  EXPECT_EQ(rig.Record().model, "ESP01_SHRGB_03");
  // Only one new getPilot: the stored module spares the question, and the user's name replaces the
  // default one.
  EXPECT_EQ(rig.fake->datagrams(),
            (std::vector<std::string>{kGetSystemConfig, kGetPilot, kGetPilot}));
}

TEST(WizTest, SocketInTheModuleIsAPlug) {
  Device dev = Fake({.socket = true});
  Rig rig(std::move(dev.fake), At(dev.host));
  core::Device d = rig.Record();
  EXPECT_EQ(d.kind, "plug");
  EXPECT_EQ(d.name, "WiZ plug");
  EXPECT_EQ(d.model, "ESP10_SOCKET_06");
  EXPECT_FALSE(d.caps.contains(core::kCapBrightness));
  EXPECT_TRUE(d.online);

  // Any case of the word counts.
  Device other = Fake();
  // The fake is a bulb, but the stored module decides the kind. No module question is sent, only
  // the poll's state read.
  Rig cached(std::move(other.fake), At(other.host, {{"module", "wiz_SoCkEt"}}));
  EXPECT_EQ(cached.Record().kind, "plug");
  EXPECT_EQ(cached.fake->datagrams(), std::vector<std::string>{kGetPilot});
}

TEST(WizTest, Commands) {
  struct Case {
    bool plug;
    Json caps;  // the record's before the command
    std::string action;
    Json value;
    std::string sent;
    bool on;
    Json level;  // the record's after; null: no brightness
  };
  // Starting records for the cases: a light off at 15, a light on at 95, a plug that is on, and a
  // power cap with no "on".
  const Json at15 = {{"power", {{"on", false}}}, {"brightness", {{"level", 15}}}};
  const Json at95 = {{"power", {{"on", true}}}, {"brightness", {{"level", 95}}}};
  const Json plug_on = {{"power", {{"on", true}}}};
  const Json no_power = {{"power", Json::object()}};
  // Traced cases: 55.7 is sent as 55; the text "50" is sent as 10; down from 15 stops at 10; up
  // from 95 stops at 100; toggling an on light sends off and keeps its level. The no_power toggle
  // sends on.
  const Case cases[] = {
      {false, at95, "brightness.set", 55.7,
       R"({"method":"setPilot","params":{"dimming":55,"state":true}})", true, 55},
      {false, at95, "brightness.set", "50",
       R"({"method":"setPilot","params":{"dimming":10,"state":true}})", true, 10},
      {false, at15, "brightness.down", nullptr,
       R"({"method":"setPilot","params":{"dimming":10,"state":true}})", true, 10},
      {false, at95, "brightness.up", nullptr,
       R"({"method":"setPilot","params":{"dimming":100,"state":true}})", true, 100},
      {false, at95, "power.toggle", nullptr, R"({"method":"setPilot","params":{"state":false}})",
       false, 95},
      {false, at15, "power.on", nullptr, R"({"method":"setPilot","params":{"state":true}})", true,
       15},
      {true, plug_on, "power.off", nullptr, R"({"method":"setPilot","params":{"state":false}})",
       false, nullptr},
      {true, no_power, "power.toggle", nullptr, R"({"method":"setPilot","params":{"state":true}})",
       true, nullptr},
      // Plugs are sent brightness too; their record has none to change.
      {true, plug_on, "brightness.up", nullptr,
       R"({"method":"setPilot","params":{"dimming":10,"state":true}})", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.value.dump());
    Device dev = Fake({.socket = c.plug});
    Rig rig(std::move(dev.fake), At(dev.host));
    // Puts the case's record in place through the sink, so the command starts from that record and
    // not from what the poll read.
    rig.sink->Update(kId, [&](core::Device& d) { d.caps = c.caps; });
    // "brightness.set" splits into the capability "brightness" and the action "set".
    const size_t dot = c.action.find('.');
    Status st = rig.Run(c.action.substr(0, dot), c.action.substr(dot + 1), c.value);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // The command's datagram is the last one, because the poll's reads all came before it.
    EXPECT_EQ(rig.fake->datagrams().back(), c.sent);
    core::Device d = rig.Record();
    EXPECT_EQ(d.caps[core::kCapPower]["on"], c.on);
    if (c.level.is_null()) {
      EXPECT_FALSE(d.caps.contains(core::kCapBrightness));
    } else {
      EXPECT_EQ(d.caps[core::kCapBrightness]["level"], c.level);
    }
  }
}

TEST(WizTest, Unsupported) {
  Device dev = Fake();
  Rig rig(std::move(dev.fake), At(dev.host));
  // Unsupported actions must fail before anything is sent, which is checked by the unchanged
  // receive count.
  const size_t before = rig.fake->received().size();
  for (const char* action : {"power.blink", "volume.up", "brightness.flash"}) {
    std::string a = action;
    Status st = rig.Run(a.substr(0, a.find('.')), a.substr(a.find('.') + 1));
    ASSERT_FALSE(st.has_value()) << action;
    EXPECT_TRUE(st.error().Is(core::ErrUnsupported())) << action;
  }
  EXPECT_EQ(rig.fake->received().size(), before);
}

TEST(WizTest, Attempts) {
  struct Case {
    std::string name;
    FakeWiz::Mode mode;
    int drop;
    int advances;       // attempts that time out
    size_t sends;       // datagrams the command sent
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"dropped first", FakeWiz::Mode::kNormal, 1, 1, 2, ""},
      {"dropped twice", FakeWiz::Mode::kNormal, 2, 2, 3, ""},
      {"silent", FakeWiz::Mode::kSilent, 0, 3, 3, kNoAnswer},
      {"refused", FakeWiz::Mode::kError, 0, 0, 1, "the light said: bad"},
      {"garbled", FakeWiz::Mode::kGarbage, 0, 0, 3, kNoAnswer},
      {"another port answers", FakeWiz::Mode::kStranger, 0, 3, 3, kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device dev = Fake();
    // The stored module means attach sends nothing, so only the command's datagrams follow
    // `before`.
    Rig rig(std::move(dev.fake), At(dev.host, {{"module", "ESP01_SHRGB_03"}}));
    rig.fake->SetMode(c.mode);
    rig.fake->DropNext(c.drop);
    const size_t before = rig.fake->received().size();
    // `advances` is how many attempts time out. "dropped twice" times out twice and is answered on
    // the third send. "silent" times out three times and then gives kNoAnswer. "refused" ends
    // after one send with no clock move. "garbled" is expected to make three sends with no clock
    // move. A stranger's answer is ignored and waited out each time.
    Status st = WithAttempts<Status>(rig.clock, *rig.fake, c.advances,
                                     [&] { return rig.Run("power", "off"); });
    std::vector<std::string> sent = rig.fake->datagrams();
    ASSERT_EQ(sent.size(), before + c.sends);
    // Every retry resends exactly the same datagram.
    for (size_t i = before; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i], R"({"method":"setPilot","params":{"state":false}})");
    }
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      // On success the record shows the switched-off state.
      EXPECT_EQ(rig.Record().caps[core::kCapPower]["on"], false);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(WizTest, SilentAtAttachIsLearnedAtItsFirstAnsweredPoll) {
  struct Case {
    bool socket;
    std::string kind;
    std::string name;
    std::string module;
    bool brightness;
  };
  const Case cases[] = {
      {true, "plug", "WiZ plug", "ESP10_SOCKET_06", false},
      {false, "light", "WiZ light", "ESP01_SHRGB_03", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Device dev = Fake({.socket = c.socket});
    // A silent fake answers nothing, so every wait ends only when the test advances the clock.
    dev.fake->SetMode(FakeWiz::Mode::kSilent);
    Loose l;
    RecordingSink* rec = l.sink;
    // Three attempts of the module question at attach, then three more in
    // the first poll, which asks nothing else of a silent device.
    std::shared_ptr<Wiz> wiz = WithAttempts<std::shared_ptr<Wiz>>(
        l.clock, *dev.fake, 3, [&] { return l.Start(At(dev.host)); });
    // The first poll's three attempts are the fourth to sixth datagrams, each timed out by one
    // advance.
    for (size_t i = 4; i <= 6; ++i) {
      ASSERT_TRUE(dev.fake->AwaitReceived(i));
      l.clock.Advance(700ms);
    }
    // The error is set only when the first poll gives up, so after this the record is final.
    ASSERT_TRUE(rec->Await(kId, [](const core::Device& d) { return !d.error.empty(); }));
    core::Device d = *rec->Device(kId);
    // While the module is unknown the record keeps the light defaults, including brightness 100,
    // and nothing is stored.
    EXPECT_EQ(d.kind, "light");
    EXPECT_EQ(d.name, "WiZ light");
    EXPECT_EQ(d.model, "");
    EXPECT_FALSE(d.online);
    EXPECT_EQ(d.error, kNotAnswering);
    EXPECT_EQ(d.caps[core::kCapBrightness]["level"], 100);
    EXPECT_TRUE(rec->Extras(kId).empty());
    EXPECT_EQ(dev.fake->datagrams(), std::vector<std::string>(6, kGetSystemConfig));

    // It answers: the next poll learns the module, stores it and fixes the
    // record before it reads the state.
    dev.fake->SetMode(FakeWiz::Mode::kNormal);
    dev.fake->SetState(true, 40);
    // Called on the test thread against an answering fake, so no clock advance is needed and the
    // record is final on return.
    wiz->Poll();
    d = *rec->Device(kId);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.model, c.module);
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.caps[core::kCapPower]["on"], true);
    EXPECT_EQ(d.caps.contains(core::kCapBrightness), c.brightness);
    if (c.brightness) {
      EXPECT_EQ(d.caps[core::kCapBrightness]["level"], 40);
    }
    EXPECT_EQ(rec->Extras(kId), (std::map<std::string, std::string>{{"module", c.module}}));
    // Known now: later polls ask for the state only.
    wiz->Poll();
    // Six module questions while silent, a seventh that is answered, then one state read per poll.
    std::vector<std::string> want(7, kGetSystemConfig);
    want.insert(want.end(), {kGetPilot, kGetPilot});
    EXPECT_EQ(dev.fake->datagrams(), want);
    wiz->Close();
  }
}

TEST(WizTest, UserNameKeptWhenThePollLearnsAPlug) {
  Device dev = Fake({.socket = true});
  // A refusal ends each request after one send, so attach and the first poll finish without moving
  // the clock.
  dev.fake->SetMode(FakeWiz::Mode::kError);  // refuses the module question at attach
  core::DeviceConfig config = At(dev.host);
  config.name = "Kettle";
  Loose l;
  std::shared_ptr<Wiz> wiz = l.Start(config);
  ASSERT_TRUE(l.sink->Await(kId, [](const core::Device& d) { return !d.error.empty(); }));
  dev.fake->SetMode(FakeWiz::Mode::kNormal);
  wiz->Poll();
  core::Device d = *l.sink->Device(kId);
  EXPECT_EQ(d.kind, "plug");
  // The learned plug sets the kind, but the user's name stays instead of "WiZ plug".
  EXPECT_EQ(d.name, "Kettle");
  EXPECT_TRUE(d.online);
  wiz->Close();
}

TEST(WizTest, PollReadsTheState) {
  Device dev = Fake();
  Rig rig(std::move(dev.fake), At(dev.host, {{"module", "ESP01_SHRGB_03"}}));
  rig.fake->SetState(false, 25);
  rig.wiz->Poll();
  EXPECT_EQ(rig.Record().caps[core::kCapPower]["on"], false);
  EXPECT_EQ(rig.Record().caps[core::kCapBrightness]["level"], 25);

  // A refused poll marks the record offline with kNotAnswering but keeps the last level it read.
  rig.fake->SetMode(FakeWiz::Mode::kError);
  rig.wiz->Poll();
  EXPECT_FALSE(rig.Record().online);
  EXPECT_EQ(rig.Record().error, kNotAnswering);
  EXPECT_EQ(rig.Record().caps[core::kCapBrightness]["level"], 25);
}

TEST(WizTest, CloseEndsTheFirstPollWithoutAChange) {
  Device dev = Fake();
  dev.fake->SetMode(FakeWiz::Mode::kSilent);
  Loose l;
  RecordingSink* rec = l.sink;
  std::shared_ptr<Wiz> wiz = l.Start(At(dev.host, {{"module", "ESP01_SHRGB_03"}}));
  // The first poll has sent its state read and is now waiting on a clock that never moves.
  ASSERT_TRUE(dev.fake->AwaitReceived(1));
  const int calls = rec->calls();
  // Close has to return even so, with the sink untouched and no online change.
  wiz->Close();  // ends the waiting poll; the clock never moves
  EXPECT_EQ(rec->calls(), calls);
  EXPECT_TRUE(rec->online_changes().empty());
  EXPECT_EQ(dev.fake->datagrams(), std::vector<std::string>{kGetPilot});
}

}  // namespace
}  // namespace tx::wiz
