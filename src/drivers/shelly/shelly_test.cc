// A Shelly instance against the fake Shelly: what attach learns, stores and
// publishes, what polls read, what each command sends, the refusals and
// failures, and Close.
#include "drivers/shelly/shelly.h"

#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "core/caps.h"
#include "testing/shelly/fake_shelly.h"
#include "testing/sink/recording_sink.h"

namespace tx::shelly {
namespace {

using testing::FakeShelly;
using testing::RecordingSink;

// Fixtures cover a second-generation plug, first- and third-generation dimmers, a first-generation
// plug and the Bulb Duo.
constexpr char kId[] = "shelly-1";
constexpr char kPlugS[] = "gen2-shellyplusplugs-E86BEAEAA000.json";
constexpr char kDimmer1[] = "gen1-shellydimmer2-98CDAC0D01BB.json";
constexpr char kDimmer3[] = "gen3-shellyddimmerg3-84FCE636832C.json";
constexpr char kPlug1[] = "gen1-shellyplug-s-4022D88349C4.json";
constexpr char kBulbDuo[] = "gen1-shellybulbduo-34945479CFA4.json";

// A recording sink that runs `on_publish` once the record is published.
class HookSink : public RecordingSink {
 public:
  // Lets a test act at the moment the record is published, before the first poll's request goes
  // out.
  explicit HookSink(std::function<void()> on_publish) : on_publish_(std::move(on_publish)) {}
  void Publish(const std::string& owner, core::Device d) override {
    RecordingSink::Publish(owner, std::move(d));
    // The recording runs first, so the hook sees the published record.
    if (on_publish_) on_publish_();
  }

 private:
  std::function<void()> on_publish_;
};

// On failure the test is marked failed and null is returned, so Rig falls back to the silent
// address; the mode is set before the instance sees the fake.
std::unique_ptr<FakeShelly> StartFake(const std::string& fixture,
                                      FakeShelly::Mode mode = FakeShelly::Mode::kNormal) {
  testing::FakeShellyOptions o;
  o.fixture = fixture;
  auto f = FakeShelly::Start(o);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  if (!f) return nullptr;
  (*f)->SetMode(mode);
  return std::move(*f);
}

// Owns the fake, the instance and a non-owning pointer to the sink that the instance owns.
struct Rig {
  std::unique_ptr<FakeShelly> fake;
  RecordingSink* sink = nullptr;
  FakeClock clock;
  std::shared_ptr<Shelly> shelly;

  // Starts the instance for the fake (or for a silent address when the fake
  // is null) and waits for the first poll to end.
  explicit Rig(std::unique_ptr<FakeShelly> f, core::DeviceConfig config = {},
               std::unique_ptr<RecordingSink> s = nullptr)
      : fake(std::move(f)) {
    config.id = kId;
    // Nothing listens at this address and port, so every request fails with a transport error.
    config.host = fake ? fake->addr() : "127.0.25.99";
    config.port = fake ? fake->port() : 9;
    if (!s) s = std::make_unique<RecordingSink>();
    sink = s.get();
    ShellyOptions opt;
    // The fake clock keeps the hub's own polls from running, so tests call Poll themselves.
    opt.clock = &clock;
    shelly = Shelly::Start(config, std::move(s), opt);
    EXPECT_TRUE(FirstPollEnded());
  }

  // The first poll has ended once the record is online or an online change has been recorded,
  // which covers both success and failure.
  bool FirstPollEnded() {
    return sink->Await(
        kId, [&](const core::Device& d) { return d.online || !sink->online_changes().empty(); });
  }
  // Dereferences without checking: every test calls it after the record was published.
  core::Device Record() { return *sink->Device(kId); }
  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return shelly->Command(kId, core::Command{cap, action, std::move(value)});
  }
};

TEST(ShellyTest, AttachLearnsStoresAndPolls) {
  Rig rig(StartFake(kPlugS));
  std::map<std::string, std::string> want = {{"gen", "2"}, {"type", ""}, {"app", "PlusPlugS"}};
  // The probe at attach stored the learned generation, type and app.
  EXPECT_EQ(rig.sink->Extras(kId), want);
  core::Device d = rig.Record();
  EXPECT_EQ(d.driver, "shelly");
  EXPECT_EQ(d.kind, "plug");
  EXPECT_EQ(d.name, "PlugS Plus");
  EXPECT_EQ(d.model, "PlusPlugS");
  EXPECT_EQ(d.host, rig.fake->addr());
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.caps[core::kCapPower]["on"], true);
  EXPECT_FALSE(d.caps.contains(core::kCapBrightness));
  // Attach probed "/shelly" and the first poll read the status once.
  EXPECT_EQ(rig.fake->Count("/rpc/Switch.GetStatus?id=0"), 1u);

  // The device switched off by hand shows at the next poll.
  rig.fake->SetOutput(false);
  // Called directly as the hub would.
  rig.shelly->Poll();
  EXPECT_EQ(rig.Record().caps[core::kCapPower]["on"], false);
}

TEST(ShellyTest, StoredNameWinsAndDimmerStartsAt100) {
  core::DeviceConfig config;
  config.name = "Hall";
  Rig rig(StartFake(kDimmer3), config);
  core::Device d = rig.Record();
  EXPECT_EQ(d.name, "Hall");
  EXPECT_EQ(d.kind, "light");
  // The app wins over the model and type for the third-generation dimmer.
  EXPECT_EQ(d.model, "DDimmerG3");
  // The fixture reports brightness 0, which leaves the level alone.
  EXPECT_EQ(d.caps[core::kCapBrightness], Json({{"level", 100}, {"min", 1}, {"max", 100}}));
  rig.fake->SetBrightness(35);
  rig.shelly->Poll();
  // A non-zero brightness in the reading replaces the starting level.
  EXPECT_EQ(rig.Record().caps[core::kCapBrightness]["level"], 35);
}

TEST(ShellyTest, SilentWithCachedDimmerTypeIsALight) {
  core::DeviceConfig config;
  config.extra = {{"type", "shdm-2"}, {"gen", "0"}};
  // With no fake the probe fails, so everything comes from the cached extras.
  Rig rig(nullptr, config);
  core::Device d = rig.Record();
  // "shdm-2" begins with "shdm", so the cached type alone makes it a light.
  EXPECT_EQ(d.kind, "light");
  EXPECT_EQ(d.name, "Shelly");
  EXPECT_EQ(d.model, "shdm-2");
  EXPECT_EQ(d.caps[core::kCapBrightness]["level"], 100);
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kNotAnswering);
  // Nothing was learned, so nothing was written back to the stored settings.
  EXPECT_TRUE(rig.sink->Extras(kId).empty());
}

TEST(ShellyTest, UnknownAtAttachBecomesALightAtItsFirstProbe) {
  // The broken fake fails the probe at attach, leaving nothing known.
  Rig rig(StartFake(kDimmer3, FakeShelly::Mode::kBroken));
  core::Device d = rig.Record();
  EXPECT_EQ(d.kind, "plug");
  EXPECT_EQ(d.name, "Shelly");
  EXPECT_FALSE(d.caps.contains(core::kCapBrightness));
  EXPECT_EQ(d.error, kNotAnswering);

  rig.fake->SetMode(FakeShelly::Mode::kNormal);
  // This poll probes, learns, reclassifies the record and reads the status.
  rig.shelly->Poll();
  d = rig.Record();
  EXPECT_EQ(d.kind, "light");
  EXPECT_EQ(d.name, "DALI Dimmer Gen3");
  EXPECT_EQ(d.model, "DDimmerG3");
  EXPECT_EQ(d.caps[core::kCapBrightness]["level"], 100);
  EXPECT_TRUE(d.online);
  EXPECT_EQ(rig.sink->Extras(kId).at("app"), "DDimmerG3");
  EXPECT_EQ(rig.sink->Extras(kId).at("gen"), "3");

  // Known now: the next poll asks for the status only.
  const size_t probes = rig.fake->Count("/shelly");
  rig.shelly->Poll();
  EXPECT_EQ(rig.fake->Count("/shelly"), probes);
}

TEST(ShellyTest, PasswordSet) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> extra;
  };
  // The refusal comes from the status read when the cache makes the device known, and from the
  // probe when nothing is known.
  const Case cases[] = {
      {"known from the cache: the status read refused", {{"gen", "2"}, {"app", "PlusPlugS"}}},
      {"nothing known: the probe refused", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::DeviceConfig config;
    config.extra = c.extra;
    Rig rig(StartFake(kPlugS, FakeShelly::Mode::kPassword), config);
    // It answers: the text says what to do, not that it is silent.
    EXPECT_FALSE(rig.Record().online);
    EXPECT_EQ(rig.Record().error, kPasswordSet);
    // Stays a plug: the cached app is a plug, and with nothing cached the default kind is plug.
    EXPECT_EQ(rig.Record().kind, "plug");
    Status st = rig.Run("power", "on");
    ASSERT_FALSE(st.has_value());
    // The 401 of the switch request surfaces as the password text.
    EXPECT_EQ(st.error().message(), kPasswordSet);
    // Login allowed again: online at the next poll.
    rig.fake->SetMode(FakeShelly::Mode::kNormal);
    rig.shelly->Poll();
    EXPECT_TRUE(rig.Record().online);
    EXPECT_EQ(rig.Record().error, "");
  }
}

TEST(ShellyTest, BulbDuoIsReadAndSwitchedAsALight) {
  // Its type says neither "bulb" nor "dim": published as a plug, whose
  // "/relay/0" it does not have.
  Rig rig(StartFake(kBulbDuo));
  core::Device d = rig.Record();
  EXPECT_TRUE(d.online) << d.error;
  EXPECT_EQ(d.model, "SHBDUO-1");
  EXPECT_EQ(d.kind, "light");
  EXPECT_EQ(d.caps[core::kCapPower]["on"], false);
  EXPECT_EQ(d.caps[core::kCapBrightness], Json({{"level", 100}, {"min", 1}, {"max", 100}}));
  EXPECT_EQ(rig.fake->Count("/relay/0"), 1u);
  EXPECT_EQ(rig.fake->Count("/light/0"), 1u);

  // The light path is kept.
  rig.fake->SetBrightness(30);
  rig.shelly->Poll();
  EXPECT_EQ(rig.Record().caps[core::kCapBrightness]["level"], 30);
  // The relay path is not tried again, and the light path is read once per poll.
  EXPECT_EQ(rig.fake->Count("/relay/0"), 1u);
  EXPECT_EQ(rig.fake->Count("/light/0"), 2u);
  ASSERT_TRUE(rig.Run("brightness", "set", 50).has_value());
  // The switch request uses the light resource because the instance's Info now says light.
  EXPECT_EQ(rig.fake->Targets().back(), "/light/0?brightness=50&turn=on");
  EXPECT_TRUE(rig.fake->output());
}

TEST(ShellyTest, RelayNotFoundTriesTheLightPathOnce) {
  // A relay whose status path is missing, and no light either.
  auto http = testing::HttpFake::Start("127.0.25.21", 0,
                                       [](const testing::HttpSeen&, const httplib::Request&,
                                          httplib::Response& res) { res.status = 404; },
                                       {});
  ASSERT_TRUE(http.has_value());
  core::DeviceConfig config;
  config.id = kId;
  config.host = "127.0.25.21";
  config.port = (*http)->port();
  // Cached as a first-generation plug, so polls go straight to the status read.
  config.extra = {{"gen", "0"}, {"type", "SHPLG-S"}};
  auto s = std::make_unique<RecordingSink>();
  RecordingSink* sink = s.get();
  std::shared_ptr<Shelly> shelly = Shelly::Start(config, std::move(s), ShellyOptions{});
  ASSERT_TRUE(sink->Await(kId, [](const core::Device& d) { return !d.error.empty(); }));
  shelly->Poll();
  std::vector<std::string> targets;
  for (const testing::HttpSeen& r : (*http)->Requests()) targets.push_back(r.target);
  // The probe at attach, the first poll's relay read and single light attempt, then the next
  // poll's relay read only.
  EXPECT_EQ(targets, (std::vector<std::string>{"/shelly", "/relay/0", "/light/0", "/relay/0"}));
  EXPECT_EQ(sink->Device(kId)->kind, "plug");
  // Not-found is not a password refusal, so the record shows the not-answering text and stays a
  // plug.
  EXPECT_EQ(sink->Device(kId)->error, kNotAnswering);
  shelly->Close();
}

TEST(ShellyTest, ProbeFailures) {
  struct Case {
    FakeShelly::Mode mode;
    std::string want;
  };
  // An answer that names nothing is not a Shelly; a 500 reports its status line; a 401 gives the
  // password text.
  const Case cases[] = {
      {FakeShelly::Mode::kEmpty, kNotAShelly},
      {FakeShelly::Mode::kBroken, "Shelly answered 500 Internal Server Error"},
      {FakeShelly::Mode::kPassword, kPasswordSet},
  };
  for (const Case& c : cases) {
    auto fake = StartFake(kPlug1, c.mode);
    ASSERT_TRUE(fake);
    Result<Info> in = Probe(*NewHttpClient(), Context(), BaseURL(fake->addr(), fake->port()));
    ASSERT_FALSE(in.has_value());
    EXPECT_EQ(in.error().message(), c.want);
  }
  // Nothing listening: the transport error names the address.
  Result<Info> in = Probe(*NewHttpClient(), Context(), "http://127.0.25.99:9");
  ASSERT_FALSE(in.has_value());
  EXPECT_NE(in.error().message().find("127.0.25.99"), std::string::npos);
}

TEST(ShellyTest, AnswerLongerThanTheCap) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // "" when the probe succeeds
  };
  // A valid answer, made longer by blanks after the object.
  const std::string answer = R"({"type":"SHSW-1"})";
  const std::string cut = fmt::format("the answer is longer than {} KiB", kAnswerCap >> 10);
  const Case cases[] = {
      {"exactly the cap", answer + std::string(kAnswerCap - answer.size(), ' '), ""},
      {"a byte over", answer + std::string(kAnswerCap - answer.size() + 1, ' '), cut},
      {"1 MiB of empty objects", testing::EmptyObjects(1 << 20), cut},
      {"within the cap, too many values", testing::EmptyObjects(kAnswerCap - 10),
       "invalid JSON: too many values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto http = testing::HttpFake::Start(
        "127.0.25.20", 0,
        [&](const testing::HttpSeen&, const httplib::Request&, httplib::Response& res) {
          res.set_content(c.body, "application/json");
        },
        {});
    ASSERT_TRUE(http.has_value());
    Result<Info> in = Probe(*NewHttpClient(), Context(), BaseURL("127.0.25.20", (*http)->port()));
    ASSERT_EQ(in.has_value(), c.error.empty());
    if (in) {
      EXPECT_EQ(in->type, "SHSW-1");
    } else {
      EXPECT_NE(in.error().message().find(c.error), std::string::npos) << in.error().message();
    }
  }
}

// A Shelly answering 1 MiB is shown as not answering, as any other failed
// status read.
TEST(ShellyTest, HugeAnswerLeavesTheDeviceWithItsError) {
  auto fake = StartFake(kPlug1);
  ASSERT_TRUE(fake);
  Rig rig(std::move(fake));
  ASSERT_TRUE(rig.Record().online);
  // The huge mode answers 1 MiB, which is cut and refused like any failed read.
  rig.fake->SetMode(FakeShelly::Mode::kHuge);
  rig.shelly->Poll();
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kNotAnswering);
}

TEST(ShellyTest, Commands) {
  struct Case {
    std::string fixture;
    Json caps;  // the record's before the command
    std::string cap, action;
    Json value;
    std::string path;  // "" when nothing is sent
    bool on;
    // Null means the record must have no brightness capability after the command.
    Json level;  // the record's after, null: none
  };
  const Json dimmer95 = {{"power", {{"on", true}}}, {"brightness", {{"level", 95}}}};
  const Json dimmer5 = {{"power", {{"on", true}}}, {"brightness", {{"level", 5}}}};
  const Json dimmer = {{"power", {{"on", false}}}, {"brightness", {{"level", 40}}}};
  const Json plug_on = {{"power", {{"on", true}}}};
  const Json no_power_on = {{"power", Json::object()}};
  // Worked cases: up from 95 sends 100; down from 5 sends 1; set 0.5 and "abc" send 1; power on
  // keeps the stored level 40; toggling dimmer95 sends off and keeps 95; toggling a power with no
  // "on" sends on.
  const Case cases[] = {
      {kDimmer3, dimmer95, "brightness", "up", nullptr,
       "/rpc/Light.Set?brightness=100&id=0&on=true", true, 100},
      {kDimmer3, dimmer5, "brightness", "down", nullptr, "/rpc/Light.Set?brightness=1&id=0&on=true",
       true, 1},
      {kDimmer3, dimmer, "brightness", "set", 0.5, "/rpc/Light.Set?brightness=1&id=0&on=true", true,
       1},
      {kDimmer3, dimmer, "brightness", "set", 250, "/rpc/Light.Set?brightness=100&id=0&on=true",
       true, 100},
      {kDimmer3, dimmer, "brightness", "set", "abc", "/rpc/Light.Set?brightness=1&id=0&on=true",
       true, 1},
      {kDimmer3, dimmer, "brightness", "set", 50, "/rpc/Light.Set?brightness=50&id=0&on=true", true,
       50},
      {kDimmer1, dimmer, "power", "on", nullptr, "/light/0?turn=on", true, 40},
      {kDimmer1, dimmer, "brightness", "set", 50, "/light/0?brightness=50&turn=on", true, 50},
      {kDimmer1, dimmer95, "power", "toggle", nullptr, "/light/0?turn=off", false, 95},
      {kPlug1, plug_on, "power", "off", nullptr, "/relay/0?turn=off", false, nullptr},
      {kPlug1, no_power_on, "power", "toggle", nullptr, "/relay/0?turn=on", true, nullptr},
      {kPlugS, plug_on, "power", "toggle", nullptr, "/rpc/Switch.Set?id=0&on=false", false,
       nullptr},
      {kPlugS, plug_on, "power", "on", nullptr, "/rpc/Switch.Set?id=0&on=true", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture + " " + c.cap + "." + c.action + " " + c.value.dump());
    Rig rig(StartFake(c.fixture));
    // Replaces the record's caps so the command starts from this case's state.
    rig.sink->Update(kId, [&](core::Device& d) { d.caps = c.caps; });
    const size_t before = rig.fake->Targets().size();
    Status st = rig.Run(c.cap, c.action, c.value);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::vector<std::string> sent = rig.fake->Targets();
    // Each accepted command sends exactly one request.
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), c.path);
    core::Device d = rig.Record();
    EXPECT_EQ(d.caps[core::kCapPower]["on"], c.on);
    if (c.level.is_null()) {
      EXPECT_FALSE(d.caps.contains(core::kCapBrightness));
    } else {
      EXPECT_EQ(d.caps[core::kCapBrightness]["level"], c.level);
    }
  }
}

TEST(ShellyTest, Refusals) {
  Rig rig(StartFake(kPlugS));
  const size_t before = rig.fake->Targets().size();
  // The second-generation plug has no brightness capability, and "blink" and "volume" are unknown,
  // so all four are refused before any request.
  for (const auto& [cap, action] : std::vector<std::pair<std::string, std::string>>{
           {"brightness", "up"}, {"brightness", "set"}, {"power", "blink"}, {"volume", "up"}}) {
    Status st = rig.Run(cap, action, 50);
    ASSERT_FALSE(st.has_value()) << cap << "." << action;
    EXPECT_TRUE(st.error().Is(core::ErrUnsupported())) << cap << "." << action;
  }
  EXPECT_EQ(rig.fake->Targets().size(), before);

  // A failed switch leaves the record as it was.
  rig.fake->SetMode(FakeShelly::Mode::kBroken);
  Status st = rig.Run("power", "off");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Shelly answered 500 Internal Server Error");
  // The failed switch left the record's power on as the first poll read it.
  EXPECT_EQ(rig.Record().caps[core::kCapPower]["on"], true);
}

TEST(ShellyTest, CloseEndsTheFirstPollWithoutAChange) {
  std::unique_ptr<FakeShelly> fake = StartFake(kPlugS);
  ASSERT_TRUE(fake);
  FakeShelly* f = fake.get();
  // The status read of the first poll is held until Close has ended it.
  auto sink = std::make_unique<HookSink>([f] { f->http().SetSlow(true); });
  RecordingSink* rec = sink.get();
  core::DeviceConfig config;
  config.id = kId;
  config.host = f->addr();
  config.port = f->port();
  std::shared_ptr<Shelly> shelly = Shelly::Start(config, std::move(sink), ShellyOptions{});
  ASSERT_TRUE(f->http().AwaitHeld(1));
  const int calls = rec->calls();
  // Close returns only after the held poll has ended, with no sink call made after it.
  shelly->Close();
  f->http().SetSlow(false);
  EXPECT_EQ(rec->calls(), calls);
  EXPECT_TRUE(rec->online_changes().empty());
  // The record stays as published at attach: offline.
  EXPECT_FALSE(rec->Device(kId)->online);
  // Poll returns at once on a closed instance.
  shelly->Poll();  // after Close: nothing is asked or changed
  EXPECT_EQ(rec->calls(), calls);
}

}  // namespace
}  // namespace tx::shelly
