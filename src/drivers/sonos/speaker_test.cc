// A Sonos instance against the fake speaker: the published record, what a
// poll reads, what each command sends, the refusals and failures, the
// re-poll after transport commands and Close.
#include "drivers/sonos/speaker.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "core/caps.h"
#include "testing/hostile/hostile_xml.h"
#include "testing/sink/recording_sink.h"
#include "testing/sonos/fake_sonos.h"

namespace tx::sonos {
namespace {

using testing::FakeSonos;
using testing::RecordingSink;

// Used both as the configured id and as the record's device id.
constexpr char kId[] = "sonos-1";

// Members are destroyed in reverse order, so the speaker, whose tasks sleep on clock, goes before
// the clock and the fake. sink does not own the sink: the speaker owns it.
struct Rig {
  std::unique_ptr<FakeSonos> fake;
  RecordingSink* sink = nullptr;
  FakeClock clock;
  std::shared_ptr<Speaker> speaker;

  // Starts the fake (changed by `setup` first) and the instance, and waits
  // for the first poll to end (it updates the record or sets it offline).
  explicit Rig(const std::function<void(FakeSonos&)>& setup = {}, core::DeviceConfig config = {},
               std::string model = "play3", Duration timeout = 4s) {
    testing::FakeSonosOptions o;
    o.port = 0;
    o.model = std::move(model);
    auto f = FakeSonos::Start(o);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    fake = std::move(*f);
    // setup runs before Start, so its mode and description are in force for the description read
    // at attach.
    if (setup) setup(*fake);
    config.id = kId;
    config.driver = "sonos";
    config.host = fake->addr();
    config.port = fake->port();
    auto s = std::make_unique<RecordingSink>();
    sink = s.get();
    SpeakerOptions opt;
    opt.clock = &clock;
    // Each request's limit. SilentSpeakerUntilAGoodPoll shortens it so the hanging polls end
    // quickly.
    opt.client = std::make_shared<const Client>(ClientOptions{.timeout = timeout});
    speaker = Speaker::Start(config, std::move(s), opt);
    // Two sink calls mean the first publish has happened and the first poll has made its change,
    // whether online or offline.
    EXPECT_TRUE(sink->Await(kId, [&](const core::Device&) { return sink->calls() >= 2; }));
  }

  // Assumes the record was published, which the constructor's wait checks.
  core::Device Record() { return *sink->Device(kId); }
  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return speaker->Command(kId, core::Command{cap, action, std::move(value)});
  }
};

TEST(SpeakerTest, PublishedRecord) {
  struct Case {
    std::string name;
    std::string model;        // the fake's description
    std::string stored_name;  // the stored device's
    bool description = true;  // served
    std::string want_name;
    std::string want_model;
    // Empty means the fake serves its model's own description.
    std::string served{};  // served in place of the model's description
  };
  const std::string play3 = testing::SonosFixture("device_description-play3.xml");
  // A description is read up to its cap; past it, or with an element of
  // more attributes than a speaker sends, it is not read at all.
  const std::string at_cap = play3 + std::string(kDescriptionCap - play3.size(), ' ');
  const std::string hostile = testing::WithManyAttributes(play3, "root", 27000);
  ASSERT_LT(hostile.size(), 256u << 10);
  std::vector<Case> cases = {
      {"room name", "play3", "", true, "Chambre coline", "Sonos PLAY:3"},
      {"stored name kept", "playbar", "Living room", true, "Living room", "Sonos Playbar"},
      {"no description", "play3", "", false, "Sonos", ""},
      {"no description, stored name", "play3", "Kitchen", false, "Kitchen", ""},
      {"description at its cap", "play3", "", true, "Chambre coline", "Sonos PLAY:3", at_cap},
      {"description over its cap", "play3", "", true, "Sonos", "", at_cap + " "},
      {"27,000 attributes on its root", "play3", "", true, "Sonos", "", hostile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::DeviceConfig config;
    config.name = c.stored_name;
    Rig rig(
        [&](FakeSonos& f) {
          // SetDescription always runs; an empty c.served keeps the model's description.
          if (!c.description) f.SetMode(FakeSonos::Mode::kNoDescription);
          f.SetDescription(c.served);
        },
        config, c.model);
    core::Device d = rig.Record();
    EXPECT_EQ(rig.sink->Owner(kId), kId);
    EXPECT_EQ(d.id, kId);
    EXPECT_EQ(d.driver, "sonos");
    EXPECT_EQ(d.kind, "speaker");
    EXPECT_EQ(d.name, c.want_name);
    EXPECT_EQ(d.model, c.want_model);
    // The described room becomes the name; the record's room field stays empty.
    EXPECT_EQ(d.room, "");
    EXPECT_EQ(d.host, rig.fake->addr());
    // max, step and the controls are the fixed values set at Start, whatever the description held.
    EXPECT_EQ(d.caps["volume"]["max"], 100);
    EXPECT_EQ(d.caps["volume"]["step"], 1);
    EXPECT_EQ(d.caps["media"]["controls"], Json::array({"play_pause", "prev", "next"}));
  }
}

// Each case checks only the listed keys, so a case leaves out whatever it does not set.
TEST(SpeakerTest, FirstPoll) {
  const std::string radio =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:r=\"urn:schemas-rinconnetworks-com:metadata-1-0/\"><item>"
      "<r:streamContent>Nina Simone - Feeling Good</r:streamContent>"
      "<dc:title>Jazz &amp; Soul FM</dc:title></item></DIDL-Lite>";
  struct Case {
    std::string name;
    std::function<void(FakeSonos&)> setup;
    Json volume;
    Json media;
  };
  std::vector<Case> cases = {
      {"captured track, playing",
       [](FakeSonos&) {},
       {{"level", 12}, {"muted", false}},
       {{"state", "playing"},
        {"title", "Ex's & Oh's"},
        {"subtitle", "Elle King"},
        {"album", "Love Stuff"},
        {"active", true}}},
      {"radio, stopped with a title",
       [&](FakeSonos& f) {
         f.SetTrack(radio);
         f.SetTransport("STOPPED");
         f.SetVolume(40);
       },
       {{"level", 40}, {"muted", false}},
       {{"state", "stopped"},
        {"title", "Jazz & Soul FM"},
        {"subtitle", "Nina Simone - Feeling Good"},
        {"album", ""},
        {"active", true}}},
      {"paused and muted",
       [](FakeSonos& f) {
         f.SetTransport("PAUSED_PLAYBACK");
         f.SetMuted(true);
       },
       {{"level", 12}, {"muted", true}},
       {{"state", "paused"}, {"active", true}}},
      {"transitioning",
       [](FakeSonos& f) { f.SetTransport("TRANSITIONING"); },
       {{"level", 12}},
       {{"state", "playing"}}},
      {"nothing queued",
       [](FakeSonos& f) {
         f.SetTrack("");
         f.SetTransport("NO_MEDIA_PRESENT");
       },
       {{"level", 12}},
       {{"state", "stopped"}, {"title", ""}, {"subtitle", ""}, {"active", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.setup);
    core::Device d = rig.Record();
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.error, "");
    for (const auto& [k, v] : c.volume.items()) EXPECT_EQ(d.caps["volume"][k], v) << k;
    for (const auto& [k, v] : c.media.items()) EXPECT_EQ(d.caps["media"][k], v) << k;
    // Each of the four reads went to its own service.
    for (const FakeSonos::Action& a : rig.fake->Actions()) {
      EXPECT_EQ(a.service,
                a.name == "GetVolume" || a.name == "GetMute" ? kRenderingControl : kAVTransport)
          << a.name;
    }
    EXPECT_EQ(rig.fake->Calls("GetVolume")[0].Arg("Channel"), "Master");
  }
}

TEST(SpeakerTest, SilentSpeakerUntilAGoodPoll) {
  // The hanging fake and the 200 ms limit make both the description read and the first poll fail.
  // The record is then offline with the default name.
  Rig rig([](FakeSonos& f) { f.SetMode(FakeSonos::Mode::kHang); }, {}, "play3", 200ms);
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kNotAnswering);
  EXPECT_EQ(d.name, "Sonos");

  rig.fake->SetMode(FakeSonos::Mode::kOk);
  // The rig's 200 ms request limit (short, for the silent polls above) can
  // cut a good poll (or its description) short on a loaded machine; the
  // next good one must do.
  for (int i = 0; i < 50; ++i) {
    // Poll is called on the test thread; the loop stops at the first poll that is online and has a
    // model.
    rig.speaker->Poll();
    d = rig.Record();
    if (d.online && !d.model.empty()) break;
  }
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.caps["volume"]["level"], 12);
  // Off at attach, it is described once it answers.
  EXPECT_EQ(d.model, "Sonos PLAY:3");
  EXPECT_EQ(d.name, "Chambre coline");
  // Counts requests for the description, to show it is not asked for again once the model is
  // known.
  auto descriptions = [&] {
    std::vector<testing::HttpSeen> seen = rig.fake->http().Requests();
    return std::count_if(seen.begin(), seen.end(), [](const testing::HttpSeen& r) {
      return r.target == "/xml/device_description.xml";
    });
  };
  const auto before = descriptions();
  rig.speaker->Poll();
  EXPECT_EQ(descriptions(), before);
}

TEST(SpeakerTest, StoredNameKeptWhenDescribedLate) {
  core::DeviceConfig config;
  config.name = "Kitchen";
  // With no description at attach, the record has no model. After the fake recovers, a late
  // description fills in the model but keeps the stored name.
  Rig rig([](FakeSonos& f) { f.SetMode(FakeSonos::Mode::kNoDescription); }, config);
  EXPECT_EQ(rig.Record().model, "");
  rig.fake->SetMode(FakeSonos::Mode::kOk);
  rig.speaker->Poll();
  EXPECT_EQ(rig.Record().model, "Sonos PLAY:3");
  EXPECT_EQ(rig.Record().name, "Kitchen");
}

TEST(SpeakerTest, VolumeAndMuteCommands) {
  struct Case {
    std::string name;
    Json before;  // the record's volume keys before the command
    std::string action;
    Json value;
    std::string sent;  // the action the speaker gets
    std::string arg;   // its argument
    std::string want;  // the argument's text
    Json after;        // the record's volume keys after
  };
  std::vector<Case> cases = {
      {"up at 99",
       {{"level", 99}},
       "up",
       nullptr,
       "SetVolume",
       "DesiredVolume",
       "100",
       {{"level", 100}}},
      {"up at 100",
       {{"level", 100}},
       "up",
       nullptr,
       "SetVolume",
       "DesiredVolume",
       "100",
       {{"level", 100}}},
      {"down at 1",
       {{"level", 1}},
       "down",
       nullptr,
       "SetVolume",
       "DesiredVolume",
       "0",
       {{"level", 0}}},
      {"down at 30",
       {{"level", 30}},
       "down",
       nullptr,
       "SetVolume",
       "DesiredVolume",
       "28",
       {{"level", 28}}},
      {"up with no level",
       {{"level", "loud"}},
       "up",
       nullptr,
       "SetVolume",
       "DesiredVolume",
       "2",
       {{"level", 2}}},
      {"set 150", {}, "set", 150, "SetVolume", "DesiredVolume", "100", {{"level", 100}}},
      {"set -5", {}, "set", -5, "SetVolume", "DesiredVolume", "0", {{"level", 0}}},
      {"set 55.7", {}, "set", 55.7, "SetVolume", "DesiredVolume", "55", {{"level", 55}}},
      {"mute toggles a muted speaker",
       {{"muted", true}},
       "mute",
       nullptr,
       "SetMute",
       "DesiredMute",
       "0",
       {{"muted", false}}},
      {"mute toggles",
       {{"muted", false}},
       "mute",
       nullptr,
       "SetMute",
       "DesiredMute",
       "1",
       {{"muted", true}}},
      {"mute on",
       {{"muted", true}},
       "mute",
       "on",
       "SetMute",
       "DesiredMute",
       "1",
       {{"muted", true}}},
      {"mute off",
       {{"muted", false}},
       "mute",
       "off",
       "SetMute",
       "DesiredMute",
       "0",
       {{"muted", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Writing through the sink changes what Command reads as the current level or mute state. A
    // null value writes an empty object, so level and muted are missing.
    rig.sink->SetCap(kId, "volume", c.before.is_null() ? Json::object() : c.before);
    // Counted so that any extra poll after the command shows up.
    const size_t polls = rig.fake->Calls("GetVolume").size();
    Status st = rig.Run("volume", c.action, c.value);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::vector<FakeSonos::Action> sent = rig.fake->Calls(c.sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Arg(c.arg), c.want);
    EXPECT_EQ(sent[0].Arg("Channel"), "Master");
    EXPECT_EQ(sent[0].Arg("InstanceID"), "0");
    core::Device d = rig.Record();
    for (const auto& [k, v] : c.after.items()) EXPECT_EQ(d.caps["volume"][k], v) << k;
    // The record changed directly: no re-poll.
    rig.clock.Advance(1s);
    EXPECT_EQ(rig.clock.Waiters(), 0u);
    EXPECT_EQ(rig.fake->Calls("GetVolume").size(), polls);
  }
}

// The setup runs after the first poll, so each case starts from a good record. Each refusal must
// leave the encoded record unchanged.
TEST(SpeakerTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(FakeSonos&)> setup;  // after the first poll
    std::string cap, action;
    Json value;
    std::string error;
  };
  // "50" is text, not a number, so it is refused like a missing value.
  std::vector<Case> cases = {
      {"text volume", {}, "volume", "set", "50", "volume needs a number"},
      {"no volume", {}, "volume", "set", nullptr, "volume needs a number"},
      {"UPnP fault", [](FakeSonos& f) { f.SetMode(FakeSonos::Mode::kFault); }, "media", "play",
       nullptr, "Sonos refused Play (UPnP error 701)"},
      {"another fault code",
       [](FakeSonos& f) {
         f.SetMode(FakeSonos::Mode::kFault);
         f.SetFaultCode("402");
       },
       "volume", "set", 20, "Sonos refused SetVolume (UPnP error 402)"},
      {"bare 500", [](FakeSonos& f) { f.SetMode(FakeSonos::Mode::kError); }, "media", "next",
       nullptr, "Sonos answered 500 Internal Server Error"},
      {"bare 500 on mute", [](FakeSonos& f) { f.SetMode(FakeSonos::Mode::kError); }, "volume",
       "mute", nullptr, "Sonos answered 500 Internal Server Error"},
      {"unknown action", {}, "media", "stop", nullptr, core::ErrUnsupported().message()},
      {"unknown capability", {}, "power", "on", nullptr, core::ErrUnsupported().message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.setup) c.setup(*rig.fake);
    const core::Device before = rig.Record();
    Status st = rig.Run(c.cap, c.action, c.value);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    if (c.error == core::ErrUnsupported().message()) {
      EXPECT_TRUE(st.error().Is(core::ErrUnsupported()));
    }
    EXPECT_EQ(core::Encode(rig.Record()), core::Encode(before));
    // A value that is not a number is refused before any SetVolume request.
    if (c.error == "volume needs a number") {
      EXPECT_TRUE(rig.fake->Calls("SetVolume").empty());
    }
  }
}

TEST(SpeakerTest, TransportCommandsRepoll) {
  struct Case {
    std::string action;
    std::string state;  // the record's media state before
    std::string sent;
  };
  std::vector<Case> cases = {
      {"play", "playing", "Play"},        {"pause", "playing", "Pause"},
      {"play_pause", "playing", "Pause"}, {"play_pause", "paused", "Play"},
      {"play_pause", "stopped", "Play"},  {"next", "playing", "Next"},
      {"prev", "playing", "Previous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " while " + c.state);
    Rig rig;
    rig.sink->SetCap(kId, "media", {{"state", c.state}});
    const size_t polls = rig.fake->Calls("GetVolume").size();
    Status st = rig.Run("media", c.action);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    std::vector<FakeSonos::Action> sent = rig.fake->Calls(c.sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].service, kAVTransport);
    // Arg gives "" for an argument that was not sent; only Play carries Speed.
    EXPECT_EQ(sent[0].Arg("Speed"), c.sent == "Play" ? "1" : "");

    // The re-poll runs 600 ms later, not before.
    ASSERT_TRUE(rig.clock.AwaitWaiters(1));
    // 599 ms is one short of the 600 ms re-poll delay: the task still waits and no poll has run.
    // The next 1 ms completes the delay.
    rig.clock.Advance(599ms);
    EXPECT_EQ(rig.clock.Waiters(), 1u);
    EXPECT_EQ(rig.fake->Calls("GetVolume").size(), polls);
    rig.clock.Advance(1ms);
    EXPECT_TRUE(rig.fake->AwaitCalls("GetVolume", polls + 1));
    // The re-poll reads the state the fake took from the command: paused after Pause, playing
    // after Play, Next or Previous.
    const std::string want = c.sent == "Pause" ? "paused" : "playing";
    EXPECT_TRUE(rig.sink->AwaitCap(kId, "media", "state", want));
  }
}

TEST(SpeakerTest, ClosedSpeakerChangesNoRecord) {
  Rig rig;
  rig.fake->SetVolume(30);

  // A poll under way when Close comes ends without a change.
  rig.fake->SetMode(FakeSonos::Mode::kHang);
  // The hanging fake holds the poll's first request until Close ends it. AwaitHeld ensures the
  // request is in flight before Close.
  const int calls = rig.sink->calls();
  std::thread poll([&] { rig.speaker->Poll(); });
  ASSERT_TRUE(rig.fake->http().AwaitHeld(1));
  rig.speaker->Close();
  poll.join();
  rig.fake->SetMode(FakeSonos::Mode::kOk);

  // So does any later poll.
  rig.speaker->Poll();
  EXPECT_EQ(rig.sink->calls(), calls);
  core::Device d = rig.Record();
  EXPECT_TRUE(d.online);
  EXPECT_EQ(d.caps["volume"]["level"], 12);
}

// After next, the re-poll task sleeps on the fake clock. Close ends that wait, so advancing past
// the delay triggers no poll and no sink call.
TEST(SpeakerTest, CloseEndsAPendingRepoll) {
  Rig rig;
  ASSERT_TRUE(rig.Run("media", "next").has_value());
  ASSERT_TRUE(rig.clock.AwaitWaiters(1));
  const int calls = rig.sink->calls();
  rig.speaker->Close();  // returns once the waiting re-poll has ended
  EXPECT_EQ(rig.clock.Waiters(), 0u);
  rig.clock.Advance(1s);
  EXPECT_EQ(rig.sink->calls(), calls);
}

}  // namespace
}  // namespace tx::sonos
