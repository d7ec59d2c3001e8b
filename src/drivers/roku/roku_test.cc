// A Roku instance against the fake Roku: what a poll publishes, what each
// command sends, the refusals and failures, re-polls and Close.
#include "drivers/roku/roku.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/caps.h"
#include "testing/hostile/hostile_xml.h"
#include "testing/roku/fake_roku.h"
#include "testing/sink/recording_sink.h"

namespace tx::roku {
namespace {

using testing::FakeRoku;
using testing::RecordingSink;
using testing::RokuFixture;

// Every record the tests read is kept under this device id.
constexpr char kId[] = "roku-1";

// Owns one fake Roku, a recording sink, a fake clock and the instance under test. The sink pointer
// stays valid because the instance owns the sink.
struct Rig {
  std::unique_ptr<FakeRoku> fake;
  RecordingSink* sink = nullptr;
  FakeClock clock;
  std::shared_ptr<Roku> roku;

  // Starts the fake (changed by `setup` first) and the instance, and waits
  // for the first poll to end (one that reaches the device publishes,
  // updates and sets the apps; one that does not publishes and goes offline).
  explicit Rig(bool tv = true, const std::function<void(FakeRoku&)>& setup = {},
               core::DeviceConfig config = {}, bool reachable = true) {
    testing::FakeRokuOptions o;
    o.tv = tv;
    auto f = FakeRoku::Start(o);
    EXPECT_TRUE(f.has_value());
    fake = std::move(*f);
    if (setup) setup(*fake);
    config.id = kId;
    config.host = fake->addr();
    config.port = fake->port();
    auto s = std::make_unique<RecordingSink>();
    sink = s.get();
    RokuOptions opt;
    opt.clock = &clock;
    opt.http = std::make_shared<const netutil::HttpClient>(netutil::HttpOptions{.timeout = 4s});
    roku = Roku::Start(config, std::move(s), opt);
    // A reachable first poll makes three sink calls (publish, update, apps). An unreachable one
    // makes two (publish, offline).
    const int calls = reachable ? 3 : 2;
    EXPECT_TRUE(sink->Await(kId, [&](const core::Device&) { return sink->calls() >= calls; }));
  }

  // Dereferences without a check, so it assumes the record was published.
  core::Device Record() { return *sink->Device(kId); }
  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return roku->Command(kId, core::Command{cap, action, std::move(value)});
  }
};

// Builds a media-player answer whose state, position and duration come from the arguments. Passing
// "" for duration gives an empty element.
std::string Player(const std::string& state, const std::string& position,
                   const std::string& duration) {
  return "<player error=\"false\" state=\"" + state + "\"><position>" + position +
         "</position><duration>" + duration + "</duration></player>";
}

TEST(RokuTest, PublishedRecord) {
  // Every query answers 503 and the Rig expects two calls, so this reads the record exactly as
  // Start published it.
  Rig rig(
      false, [](FakeRoku& f) { f.SetStatus("/query", 503); }, {}, false);
  core::Device d = rig.Record();
  EXPECT_EQ(d.driver, "roku");
  EXPECT_EQ(d.kind, "player");
  EXPECT_EQ(d.name, "Roku");
  EXPECT_EQ(d.host, "127.0.0.2");
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kUnreachable);
  EXPECT_EQ(d.caps["nav"]["keys"], Json::array({"back", "down", "home", "info", "left", "menu",
                                                "ok", "right", "search", "up"}));
  EXPECT_EQ(d.caps["media"],
            Json({{"active", true}, {"controls", {"play_pause", "rew", "ff", "prev"}}}));
  EXPECT_EQ(d.caps["apps"], Json({{"options", Json::array()}}));
  EXPECT_EQ(d.caps["text"], Json::object());
}

TEST(RokuTest, PollFixtures) {
  struct Case {
    std::string name;
    bool tv;
    std::function<void(FakeRoku&)> setup;
    std::string want_kind;
    // A null power value means a player, and then neither the power nor the input capability may
    // exist.
    Json want_power;  // null: no power capability
    Json want_apps;   // "current" and "currentName"
    Json want_media;  // every key but "at" (checked apart)
    // The at key depends on the clock, so it is checked on its own instead of inside want_media.
    bool want_at;
  };
  const Case cases[] = {
      {"player",
       false,
       {},
       "player",
       nullptr,
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "playing"},
        {"scanResume", true},
        {"position", 38.813},
        {"rate", 1},
        {"duration", 6496.762}},
       true},
      {"tv in DisplayOff",
       true,
       [](FakeRoku& f) {
         // DisplayOff turns power off, and a closed player makes the state stopped, which drops
         // the timing keys.
         f.SetPowerMode("DisplayOff");
         f.SetBody("/query/media-player", RokuFixture("media-player-close.xml"));
       },
       "tv",
       {{"on", false}},
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "stopped"}, {"scanResume", true}},
       false},
      {"tv without a power mode",
       true,
       [](FakeRoku& f) { f.SetPowerMode(""); },
       "tv",
       {{"on", true}},
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "playing"},
        {"scanResume", true},
        {"position", 38.813},
        {"rate", 1},
        {"duration", 6496.762}},
       true},
      {"home screen app without an id",
       false,
       [](FakeRoku& f) {
         // An app without an id and named " Roku " shows an empty current and the name "Home".
         f.SetBody("/query/active-app", "<active-app><app> Roku </app></active-app>");
       },
       "player",
       nullptr,
       {{"current", ""}, {"currentName", "Home"}},
       {{"state", "playing"},
        {"scanResume", true},
        {"position", 38.813},
        {"rate", 1},
        {"duration", 6496.762}},
       true},
      {"buffering at 1500 ms",
       false,
       [](FakeRoku& f) { f.SetBody("/query/media-player", Player("buffer", "1500 ms", "")); },
       "player",
       nullptr,
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "playing"}, {"scanResume", true}, {"position", 1.5}, {"rate", 0}},
       true},
      {"position abc",
       false,
       [](FakeRoku& f) { f.SetBody("/query/media-player", Player("pause", "abc", "90 ms")); },
       "player",
       nullptr,
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "paused"}, {"scanResume", true}},
       false},
      {"position -5 ms",
       false,
       [](FakeRoku& f) { f.SetBody("/query/media-player", Player("play", "-5 ms", "90 ms")); },
       "player",
       nullptr,
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "playing"}, {"scanResume", true}},
       false},
      {"duration 0 ms",
       false,
       [](FakeRoku& f) { f.SetBody("/query/media-player", Player("pause", "2000 ms", "0 ms")); },
       "player",
       nullptr,
       {{"current", "12"}, {"currentName", "Netflix"}},
       {{"state", "paused"}, {"scanResume", true}, {"position", 2}, {"rate", 0}},
       true},
      {"app and player queries failing",
       false,
       [](FakeRoku& f) {
         // Queries other than device-info that fail still leave the device online, with empty app
         // and player readings.
         f.SetStatus("/query/active-app", 500);
         f.SetStatus("/query/media-player", 404);
       },
       "player",
       nullptr,
       {{"current", ""}, {"currentName", "Home"}},
       {{"state", "stopped"}, {"scanResume", true}},
       false},
  };
  // Each case starts its own fake and instance, so no state carries from one case to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.tv, c.setup);
    core::Device d = rig.Record();
    EXPECT_TRUE(d.online);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.kind, c.want_kind);
    // The two captures set the names, and the stick's model comes from model-name and model-number
    // joined.
    EXPECT_EQ(d.name, c.tv ? "58\" Onn Roku TV" : "My Roku Stick");
    EXPECT_EQ(d.model, c.tv ? "100005844 7820X" : "Roku Stick 3500X");
    if (c.want_power.is_null()) {
      EXPECT_FALSE(d.caps.contains("power"));
      EXPECT_FALSE(d.caps.contains("input"));
    } else {
      EXPECT_EQ(d.caps["power"], c.want_power);
      EXPECT_EQ(d.caps["volume"], Json({{"relative", true}}));
      ASSERT_EQ(d.caps["input"]["options"].size(), 6u);
      EXPECT_EQ(d.caps["input"]["options"][1], Json({{"id", "InputHDMI1"}, {"name", "HDMI 1"}}));
    }
    EXPECT_EQ(d.caps["apps"]["current"], c.want_apps["current"]);
    EXPECT_EQ(d.caps["apps"]["currentName"], c.want_apps["currentName"]);
    // The apps capture has seven apps besides its three TV inputs.
    EXPECT_EQ(d.caps["apps"]["options"].size(), 7u);
    Json media = d.caps["media"];
    EXPECT_EQ(media.contains("at"), c.want_at);
    if (c.want_at) {
      // The fake clock does not move during the poll, so at equals its current wall time.
      EXPECT_EQ(media["at"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                 rig.clock.WallNow().time_since_epoch())
                                 .count());
    }
    // The keys that Start set and the checked at key are removed so the rest can be compared
    // whole.
    media.erase("at");
    media.erase("active");
    media.erase("controls");
    EXPECT_EQ(media, c.want_media) << media.dump();
  }
}

// A configured name is never replaced by the device's own name.
TEST(RokuTest, NamesAndEarlierPowerKeys) {
  core::DeviceConfig named;
  named.name = "Den";
  Rig rig(true, {}, named);
  EXPECT_EQ(rig.Record().name, "Den");

  // A power map made before the first poll keeps its keys; the TV's
  // capabilities come while the record has no input.
  Rig tv(
      true, [](FakeRoku& f) { f.SetStatus("/query/device-info", 500); }, {}, false);
  // Puts a power map with its own key in place while the record is still a player without input.
  tv.sink->SetCap(kId, "power", {{"wake", true}});
  // With the failure status cleared, device-info answers again, as the next poll's success shows.
  tv.fake->SetStatus("/query/device-info", 0);
  // Called directly, so the test does not wait on a re-poll.
  tv.roku->Poll();
  core::Device d = tv.Record();
  // The earlier wake key remains and on is added beside it. Input is added because the record had
  // none.
  EXPECT_EQ(d.caps["power"], Json({{"on", true}, {"wake", true}}));
  EXPECT_EQ(d.caps["input"]["options"].size(), 6u);
}

TEST(RokuTest, CommandsOnTheWire) {
  struct Case {
    std::string cap, action;
    Json value;
    // Only the POSTs this case sent, exactly as they appear on the wire.
    std::vector<std::string> want_targets;  // POSTs, raw
    std::string want_error;                 // "" for success
  };
  // The message of the unsupported error, which several cases expect.
  const std::string unsupported = core::ErrUnsupported().message();
  const Case cases[] = {
      {"text", "send", "a b", {"/keypress/Lit_a", "/keypress/Lit_+", "/keypress/Lit_b"}, ""},
      {"text", "send", "\xC3\xA9", {"/keypress/Lit_%25C3%25A9"}, ""},
      {"text", "send", "", {}, ""},
      {"apps", "launch", 12, {"/launch/12"}, ""},
      {"apps", "launch", "dev", {"/launch/dev"}, ""},
      {"apps", "launch", "netflix", {}, "bad app id"},
      {"input", "set", "hdmi1", {}, unsupported},
      {"input", "set", "InputHDMI2", {"/keypress/InputHDMI2"}, ""},
      {"nav", "key", "ok", {"/keypress/Select"}, ""},
      {"nav", "key", "settings", {}, unsupported},
      {"power", "toggle", nullptr, {"/keypress/Power"}, ""},
      {"volume", "mute", true, {"/keypress/VolumeMute"}, ""},
      {"volume", "set", 20, {}, unsupported},
      {"media", "prev", nullptr, {"/keypress/InstantReplay"}, ""},
      {"media", "seek", 30, {}, unsupported},
      {"brightness", "set", 3, {}, unsupported},
  };
  // One instance serves every case, so each case counts only the POSTs after its own start.
  Rig rig(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap + "." + c.action + " " + c.value.dump());
    const size_t before = rig.fake->Targets("POST").size();
    Status st = rig.Run(c.cap, c.action, c.value);
    EXPECT_EQ(st ? "" : st.error().message(), c.want_error);
    std::vector<std::string> posts = rig.fake->Targets("POST");
    EXPECT_EQ(std::vector<std::string>(posts.begin() + static_cast<long>(before), posts.end()),
              c.want_targets);
  }
  // Presses are empty posts of text.
  for (const testing::HttpSeen& s : rig.fake->http().Requests()) {
    if (s.method != "POST") continue;
    EXPECT_EQ(s.Header("Content-Type"), "text/plain") << s.target;
    EXPECT_EQ(s.body, "") << s.target;
  }
}

TEST(RokuTest, Refusals) {
  Rig rig(false);
  // The prefix matches every key press, so the power press is refused.
  rig.fake->SetStatus("/keypress/", 403);
  Status st = rig.Run("power", "on");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kRefused);
  rig.fake->SetStatus("/keypress/", 404);
  // Each press of "ab" now gets 404.
  st = rig.Run("text", "send", "ab");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Roku answered 404 Not Found");
  // One press from power.on and the first text press. The second press is never sent.
  EXPECT_EQ(rig.fake->Targets("POST").size(), 2u);  // the text stopped at its first press
  // An HTTP answer, even a refusal, does not take the record offline.
  EXPECT_TRUE(rig.Record().online);

  // A failed refresh returns Get's error text.
  rig.fake->SetStatus("/query/apps", 500);
  st = rig.Run("apps", "refresh");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Roku answered 500 Internal Server Error");

  // A device that is gone: the press fails at transport level and the
  // record goes offline.
  const std::string base = rig.roku->base();
  // With the fake's server stopped, the press fails at transport level.
  rig.fake->http().Stop();
  st = rig.Run("nav", "key", "up");
  ASSERT_FALSE(st);
  // The transport error begins with the full request URL.
  EXPECT_TRUE(st.error().message().starts_with(base + "/keypress/Up: ")) << st.error().message();
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kUnreachable);
}

// A poll that is refused says in the record which setting to change, and the next poll that is
// answered clears it.
TEST(RokuTest, RokuThatRefusesControlSaysWhatToSet) {
  Rig rig(false,
          [](FakeRoku& f) { f.SetBody("/query/media-player", Player("play", "1000 ms", "")); });
  ASSERT_EQ(rig.Record().caps["media"]["state"], "playing");
  // The fake answers every request with 403 from here on.
  EXPECT_EQ(rig.fake->Apply("refuse on"), "refusing every request (403)");
  rig.roku->Poll();
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kRefused);
  // Going offline removed the media state along with the position.
  EXPECT_FALSE(d.caps["media"].contains("state"));
  EXPECT_FALSE(d.caps["media"].contains("position"));
  rig.fake->Apply("refuse off");
  rig.roku->Poll();
  EXPECT_TRUE(rig.Record().online);
  EXPECT_EQ(rig.Record().error, "");
}

// Losing the device clears the media keys but keeps those set at start.
TEST(RokuTest, OfflineDropsTheMediaState) {
  Rig rig(false,
          [](FakeRoku& f) { f.SetBody("/query/media-player", Player("play", "1000 ms", "")); });
  ASSERT_TRUE(rig.Record().caps["media"].contains("position"));
  rig.fake->http().Stop();
  rig.roku->Poll();
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kUnreachable);
  EXPECT_EQ(d.caps["media"],
            Json({{"active", true}, {"controls", {"play_pause", "rew", "ff", "prev"}}}));
}

// Answers longer than real ones fail their query: an over-long device-info
// takes the device offline, an over-long app list fails the refresh. An app
// list may be longer than the other answers. So does an answer with an
// element of more attributes than a Roku sends, within its cap or not.
TEST(RokuTest, AnswerCaps) {
  // Builds an answer of exactly size bytes: the open tag, the inner text, spaces, and a close tag
  // of root.size() + 3 bytes.
  auto padded = [](const std::string& root, size_t size, const std::string& inner) {
    std::string s = "<" + root + ">" + inner;
    s.append(size - s.size() - root.size() - 3, ' ');
    return s + "</" + root + ">";
  };
  const std::string app = "<app id=\"12\" type=\"appl\" version=\"4.1\">Netflix</app>";
  const std::string name = "<user-device-name>Den</user-device-name>";
  struct Case {
    std::string name, path, body;
    bool ok;
    std::string why{};  // a part of a failed refresh's error
  };
  // Attribute counts fail the parse even within the byte cap, so the 2,000-attribute answer fails
  // just as the 27,000 one does.
  const Case cases[] = {
      {"device-info at its cap", "/query/device-info",
       padded("device-info", kQueryCap, "<model-name>Roku Stick</model-name>"), true},
      {"device-info over its cap", "/query/device-info", padded("device-info", kQueryCap + 1, name),
       false},
      {"device-info of 27,000 attributes", "/query/device-info",
       testing::ManyAttributes("device-info", 27000, name), false},
      {"device-info of 2,000 attributes, within its cap", "/query/device-info",
       testing::ManyAttributes("device-info", 2000, name), false},
      {"apps longer than other answers", "/query/apps", padded("apps", 200u << 10, app), true},
      {"apps over their cap", "/query/apps", padded("apps", kAppsCap + 1, app), false,
       fmt::format("over {} bytes", kAppsCap)},
      {"an app of 2,000 attributes", "/query/apps",
       "<apps>" + testing::ManyAttributes("app", 2000, "Netflix") + "</apps>", false,
       "more than 64 attributes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(false);
    rig.fake->SetBody(c.path, c.body);
    // App lists are read only through a refresh. Every other answer is read through a poll, whose
    // failure takes the device offline.
    if (c.path == "/query/apps") {
      Status st = rig.Run("apps", "refresh");
      EXPECT_EQ(bool(st), c.ok) << (st ? "" : st.error().message());
      if (!st) {
        EXPECT_THAT(st.error().message(), ::testing::HasSubstr(c.why));
      }
      continue;
    }
    rig.roku->Poll();
    core::Device d = rig.Record();
    EXPECT_EQ(d.online, c.ok);
    EXPECT_EQ(d.error, c.ok ? "" : kUnreachable);
  }
}

TEST(RokuTest, RepollAfterStateCommands) {
  Rig rig(true);
  // Only the first poll has queried device-info so far.
  EXPECT_EQ(rig.fake->Queries("/query/device-info"), 1u);
  ASSERT_TRUE(rig.Run("nav", "key", "up"));
  ASSERT_TRUE(rig.Run("text", "send", "x"));
  ASSERT_TRUE(rig.Run("apps", "refresh"));
  ASSERT_FALSE(rig.Run("apps", "launch", "netflix"));
  // Nav, text, refresh and a failed launch start no re-poll.
  EXPECT_EQ(rig.roku->RepollsForTest(), 0);

  ASSERT_TRUE(rig.Run("power", "off"));
  EXPECT_EQ(rig.roku->RepollsForTest(), 1);
  // Waits until the re-poll sleeps on the fake clock, so the Advance calls below count.
  ASSERT_TRUE(rig.clock.AwaitWaiters(1));
  // 799 ms is still short of the 800 ms default, so no query has been sent yet.
  rig.clock.Advance(799ms);
  EXPECT_EQ(rig.fake->Queries("/query/device-info"), 1u);
  rig.clock.Advance(1ms);
  // Once the full delay has passed, the re-poll publishes the power state that followed the
  // PowerOff press.
  EXPECT_TRUE(rig.sink->AwaitCap(kId, "power", "on", false));
  EXPECT_EQ(rig.fake->Queries("/query/device-info"), 2u);
}

// After Close, neither a poll, a re-poll nor a failing command reaches the sink.
TEST(RokuTest, ClosedInstanceChangesNothing) {
  Rig rig(true);
  ASSERT_TRUE(rig.Run("power", "off"));
  ASSERT_TRUE(rig.clock.AwaitWaiters(1));
  const int calls = rig.sink->calls();
  // The sleeping re-poll is stopped, so device-info is still queried only once.
  rig.roku->Close();  // ends the waiting re-poll
  rig.roku->Poll();
  rig.fake->http().Stop();
  (void)rig.Run("power", "on");
  EXPECT_EQ(rig.sink->calls(), calls);
  EXPECT_EQ(rig.fake->Queries("/query/device-info"), 1u);
}

TEST(RokuTest, CloseEndsARequestInFlight) {
  Rig rig(false);
  // The fake holds requests without answering until slow mode is turned off.
  rig.fake->http().SetSlow(true);
  std::thread poll([&] { rig.roku->Poll(); });
  // Waits until the poll's device-info request is being held.
  ASSERT_TRUE(rig.fake->http().AwaitHeld(1));
  const int calls = rig.sink->calls();
  rig.roku->Close();
  poll.join();
  // The ended poll made no sink call after Close.
  EXPECT_EQ(rig.sink->calls(), calls);
  rig.fake->http().SetSlow(false);
}

}  // namespace
}  // namespace tx::roku
