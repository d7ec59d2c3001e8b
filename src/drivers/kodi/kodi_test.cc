// A Kodi instance against the fake Kodi: the bodies it sends and their ids,
// what a poll publishes, the commands, the login rules, re-polls and Close.
#include "drivers/kodi/kodi.h"

#include <limits>

#include <gtest/gtest.h>

#include "drivers/kodi/jsonrpc.h"
#include "testing/kodi/fake_kodi.h"
#include "testing/sink/recording_sink.h"

namespace tx::kodi {
namespace {

using testing::FakeKodi;
using testing::RecordingSink;

// The one device id, used both as the config's id and for every lookup in the recording sink.
constexpr char kId[] = "kodi-1";
// The exact first request of the first poll. Its id is 1, so the counter starts there, and the
// keys come out in sorted order as the JSON writer emits them.
constexpr char kFirstBody[] =
    R"({"id":1,"jsonrpc":"2.0","method":"Application.GetProperties","params":{"properties":["volume","muted","name"]}})";

// Members are destroyed in reverse order, so `kodi` goes first. That matters because the instance
// holds `&clock` and talks to the fake's address, and both must outlive it.
struct Rig {
  std::unique_ptr<FakeKodi> fake;
  // Points into the sink that the instance owns once Start takes it. It stays valid only while
  // `kodi` lives.
  RecordingSink* sink = nullptr;
  FakeClock clock;
  std::shared_ptr<Kodi> kodi;

  // Starts the fake (changed by `setup` first) and the instance, and waits
  // for the first poll to end: `calls` sink calls (publishing included).
  explicit Rig(const std::function<void(FakeKodi&)>& setup = {},
               std::map<std::string, std::string> extra = {}, int calls = 2,
               testing::FakeKodiOptions o = {}, netutil::NeighbourFunc neighbour = {}) {
    auto f = FakeKodi::Start(o);
    EXPECT_TRUE(f.has_value());
    fake = std::move(*f);
    // Runs before the instance starts, so the first poll already sees the prepared volume or
    // playback.
    if (setup) setup(*fake);
    core::DeviceConfig config;
    config.id = kId;
    config.host = fake->addr();
    config.port = fake->port();
    config.extra = std::move(extra);
    // The sink is given the same extra values, so the test can read stored keys such as "password"
    // or "mac" through Extra.
    auto s = std::make_unique<RecordingSink>(kId, config.extra);
    sink = s.get();
    KodiOptions opt;
    opt.clock = &clock;
    opt.neighbour_mac = std::move(neighbour);
    // A real HTTP client against the fake's port. The 4s timeout bounds how long a held or dead
    // request can stall a test.
    opt.http = std::make_shared<const netutil::HttpClient>(netutil::HttpOptions{.timeout = 4s});
    kodi = Kodi::Start(config, std::move(s), opt);
    // The default of 2 is the publish plus the first poll's update. A test that expects more sink
    // calls before it starts passes a higher count.
    EXPECT_TRUE(sink->Await(kId, [&](const core::Device&) { return sink->calls() >= calls; }));
  }

  core::Device Record() { return *sink->Device(kId); }
  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return kodi->Command(kId, core::Command{cap, action, std::move(value)});
  }
  // The bodies sent from the n-th on.
  std::vector<std::string> BodiesFrom(size_t n) {
    // Clamps `n` to the list's size, so asking past the end gives an empty list rather than an
    // iterator out of range.
    std::vector<std::string> all = fake->Bodies();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(n, all.size())),
                                    all.end());
  }
};

// The ids come from one counter shared by polls and commands. 4 bodies from the first poll, 1 for
// the key, 4 for the second poll and 1 for the text make 10, numbered 1 to 10.
TEST(KodiTest, FirstBodyAndIdsCountingOn) {
  Rig rig([](FakeKodi& f) { f.Play({"player-getitem-movie.json", 1, 60, 7200}); });
  std::vector<std::string> bodies = rig.fake->Bodies();
  ASSERT_EQ(bodies.size(), 4u);  // properties, players, item, player properties
  EXPECT_EQ(bodies[0], kFirstBody);
  // Each request, whether from a poll or a command, targets the same path with a JSON content
  // type.
  for (const testing::HttpSeen& s : rig.fake->http().Requests()) {
    EXPECT_EQ(s.target, "/jsonrpc");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
  }
  ASSERT_TRUE(rig.Run("nav", "key", "up"));
  rig.kodi->Poll();
  ASSERT_TRUE(rig.Run("text", "send", "hi"));
  bodies = rig.fake->Bodies();
  ASSERT_EQ(bodies.size(), 10u);
  // The body at index i must carry id i+1: no gap and no reuse across the poll and the two
  // commands.
  for (size_t i = 0; i < bodies.size(); ++i) {
    Result<Json> j = json::Parse(bodies[i]);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ((*j)["id"], static_cast<double>(i + 1)) << bodies[i];
  }
  EXPECT_EQ(bodies[4], R"({"id":5,"jsonrpc":"2.0","method":"Input.Up","params":{}})");
  EXPECT_EQ(
      bodies[9],
      R"({"id":10,"jsonrpc":"2.0","method":"Input.SendText","params":{"done":true,"text":"hi"}})");
}

// Each case starts a fresh rig, so no media state leaks from one case into the next.
TEST(KodiTest, PublishedRecordAndPoll) {
  struct Case {
    std::string name;
    std::optional<FakeKodi::Playing> playing;
    // "at" is left out because it is present only while something plays. "active" and "controls"
    // are checked apart.
    Json want_media;  // every key but "at", "active" and "controls"
  };
  // In the episode case the position, 3725.5, passes the duration of 3600 and is published
  // unchanged. A song at rate 0 shows as "paused". A channel with duration 0 gets "seek" false.
  const Case cases[] = {
      {"nothing playing", std::nullopt, {{"state", "stopped"}, {"title", ""}, {"subtitle", ""}}},
      {"episode",
       FakeKodi::Playing{"player-getitem-episode.json", 1, 3725.5, 3600},
       {{"state", "playing"},
        {"title", "The Ghost of Harrenhal"},
        {"subtitle", "Game of Thrones"},
        {"position", 3725.5},
        {"duration", 3600},
        {"rate", 1},
        {"seek", true}}},
      {"paused song",
       FakeKodi::Playing{"player-getitem-song.json", 0, 10, 224},
       {{"state", "paused"},
        {"title", "9 Crimes"},
        {"subtitle", "Damien Rice"},
        {"position", 10},
        {"duration", 224},
        {"rate", 0},
        {"seek", true}}},
      {"live channel",
       FakeKodi::Playing{"item-channel.json", 1, 30, 0},
       {{"state", "playing"},
        {"title", "Current programme"},
        {"subtitle", ""},
        {"position", 30},
        {"duration", 0},
        {"rate", 1},
        {"seek", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The volume is set to 35 and muted before the instance starts. The only login value stored is
    // a password, with no user.
    Rig rig(
        [&](FakeKodi& f) {
          f.SetVolume(35, true);
          if (c.playing) f.Play(*c.playing);
        },
        {{"password", "pw"}});
    core::Device d = rig.Record();
    EXPECT_EQ(d.driver, "kodi");
    EXPECT_EQ(d.kind, "player");
    EXPECT_EQ(d.name, "Kodi");
    EXPECT_TRUE(d.online);
    // The level is published as a double, 35.0, next to the fixed range and step.
    EXPECT_EQ(
        d.caps["volume"],
        Json({{"level", 35.0}, {"max", 100}, {"muted", true}, {"safeMax", 100}, {"step", 1}}));
    EXPECT_EQ(d.caps["nav"]["keys"], Json::array({"back", "down", "home", "info", "left", "menu",
                                                  "ok", "right", "settings", "up"}));
    EXPECT_EQ(d.caps["text"], Json::object());
    Json media = d.caps["media"];
    EXPECT_EQ(media["controls"], Json::array({"play_pause", "prev", "next", "rew", "ff"}));
    EXPECT_EQ(media.contains("at"), c.playing.has_value());
    // Erasing these keys lets the rest of the object be compared whole against the case's
    // expectation.
    for (const char* key : {"at", "active", "controls"}) media.erase(key);
    EXPECT_EQ(media, c.want_media) << media.dump();
    // A password without a user sends no login.
    for (const std::string& auth : rig.fake->Authorizations()) EXPECT_EQ(auth, "");
  }
}

// After playback stops, a poll must remove the player keys instead of leaving the last values in
// place.
TEST(KodiTest, StopClearsThePlayerKeys) {
  Rig rig([](FakeKodi& f) { f.Play({"player-getitem-movie.json", 1, 60, 7200}); });
  EXPECT_TRUE(rig.Record().caps["media"].contains("position"));
  rig.fake->Stop();
  rig.kodi->Poll();
  Json media = rig.Record().caps["media"];
  EXPECT_EQ(media["state"], "stopped");
  for (const char* key : {"position", "duration", "rate", "at", "seek"}) {
    EXPECT_FALSE(media.contains(key)) << key;
  }
}

// Each case records what was sent after the active-player look-up. An empty expected error means
// the command succeeded.
TEST(KodiTest, Commands) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string cap, action;
    Json value;
    std::vector<std::string> want_params;  // of the calls after the player look-up
    std::string want_error;
  };
  const std::string unsupported = core::ErrUnsupported().message();
  // The seek value is taken in seconds: 3725 splits into 1 h, 2 min and 5 s, and 59.9 drops its
  // fraction to 59 s. Negative, text, 1e19 and infinite values are refused before any seek is
  // sent. A volume of 42.9 becomes 42. Mute sends "toggle" whatever the value.
  const Case cases[] = {
      {"media",
       "seek",
       3725,
       {R"({"playerid":1,"value":{"time":{"hours":1,"milliseconds":0,"minutes":2,"seconds":5}}})"},
       ""},
      {"media",
       "seek",
       59.9,
       {R"({"playerid":1,"value":{"time":{"hours":0,"milliseconds":0,"minutes":0,"seconds":59}}})"},
       ""},
      {"media", "seek", -1, {}, "seek to where?"},
      {"media", "seek", "90", {}, "seek to where?"},
      {"media", "seek", 1e19, {}, "seek to where?"},
      {"media", "seek", inf, {}, "seek to where?"},
      {"media", "ff", nullptr, {R"({"playerid":1,"value":{"step":"smallforward"}})"}, ""},
      {"media", "rew", nullptr, {R"({"playerid":1,"value":{"step":"smallbackward"}})"}, ""},
      {"media", "play_pause", nullptr, {R"({"playerid":1})"}, ""},
      {"media", "play", nullptr, {R"({"play":true,"playerid":1})"}, ""},
      {"media", "pause", nullptr, {R"({"play":false,"playerid":1})"}, ""},
      {"media", "prev", nullptr, {R"({"playerid":1,"to":"previous"})"}, ""},
      {"media", "shuffle", nullptr, {}, unsupported},
      {"volume", "set", 42.9, {R"({"volume":42})"}, ""},
      {"volume", "set", "loud", {}, "volume level missing"},
      {"volume", "set", inf, {}, "volume level missing"},
      {"volume", "set", 1e20, {}, "volume level missing"},
      {"volume", "up", nullptr, {R"({"volume":"increment"})"}, ""},
      {"volume", "mute", true, {R"({"mute":"toggle"})"}, ""},
      {"nav", "key", "settings", {R"({"window":"settings"})"}, ""},
      {"nav", "key", "search", {}, unsupported},
      {"power", "on", nullptr, {}, unsupported},
  };
  // One rig serves every case. State carries over between cases, so each case counts bodies only
  // from `before`.
  Rig rig([](FakeKodi& f) { f.Play({"player-getitem-movie.json", 1, 60, 7200}); }, {}, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap + "." + c.action + " " + c.value.dump());
    const size_t before = rig.fake->Bodies().size();
    Status st = rig.Run(c.cap, c.action, c.value);
    EXPECT_EQ(st ? "" : st.error().message(), c.want_error);
    std::vector<std::string> params;
    for (const std::string& body : rig.BodiesFrom(before)) {
      Json j = *json::Parse(body);
      // The look-up is skipped so each case lists only the calls that act on the player.
      if (j.value("method", "") == "Player.GetActivePlayers") continue;
      params.push_back(json::Write(j["params"]));
    }
    EXPECT_EQ(params, c.want_params);
  }
}

// With the older seek turned on, the fake refuses the object form. Each seek then costs three
// bodies: the look-up, the new form and the older form with the plain value.
TEST(KodiTest, OlderSeekForms) {
  Rig rig([](FakeKodi& f) {
    f.Play({"player-getitem-movie.json", 1, 60, 7200});
    f.SetOldSeek(true);
  });
  size_t before = rig.fake->Bodies().size();
  ASSERT_TRUE(rig.Run("media", "ff"));
  std::vector<std::string> sent = rig.BodiesFrom(before);
  ASSERT_EQ(sent.size(), 3u);
  // The second body is the refused new form, and the third repeats it with the bare step.
  EXPECT_EQ(json::Write((*json::Parse(sent[1]))["params"]),
            R"({"playerid":1,"value":{"step":"smallforward"}})");
  EXPECT_EQ(json::Write((*json::Parse(sent[2]))["params"]),
            R"({"playerid":1,"value":"smallforward"})");

  before = rig.fake->Bodies().size();
  ASSERT_TRUE(rig.Run("media", "seek", 90));
  sent = rig.BodiesFrom(before);
  ASSERT_EQ(sent.size(), 3u);
  // 90 seconds becomes 0 h, 1 min and 30 s, sent directly as the value without the "time" wrapper.
  EXPECT_EQ(json::Write((*json::Parse(sent[2]))["params"]),
            R"({"playerid":1,"value":{"hours":0,"milliseconds":0,"minutes":1,"seconds":30}})");

  // The older form's refusal is the one returned.
  rig.fake->ScriptError("Player.Seek", "Invalid params.");
  // With both forms scripted to fail, the error of the second try is returned, prefixed "Kodi: ".
  Status st = rig.Run("media", "rew");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Kodi: Invalid params.");
}

// With nothing playing, "play" fails before any player call. A nav key schedules no re-poll, while
// a volume change schedules one on the fake clock.
TEST(KodiTest, NothingPlayingAndRepolls) {
  Rig rig;
  Status st = rig.Run("media", "play");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNothingPlaying);
  ASSERT_TRUE(rig.Run("nav", "key", "ok"));
  EXPECT_EQ(rig.kodi->RepollsForTest(), 0);

  ASSERT_TRUE(rig.Run("volume", "up"));
  EXPECT_EQ(rig.kodi->RepollsForTest(), 1);
  // Waiting until the re-poll task is asleep on the clock ensures the Advance calls below are seen
  // by it.
  ASSERT_TRUE(rig.clock.AwaitWaiters(1));
  const size_t before = rig.fake->Bodies().size();
  // The default re-poll delay is 500ms. At 499ms no body has been sent; the final 1ms fires the
  // re-poll, which publishes the raised level.
  rig.clock.Advance(499ms);
  EXPECT_EQ(rig.fake->Bodies().size(), before);
  rig.clock.Advance(1ms);
  EXPECT_TRUE(rig.sink->AwaitCap(kId, "volume", "level", 51.0));
}

// The fake demands a login. Each block starts its own rig with different stored values.
TEST(KodiTest, Login) {
  testing::FakeKodiOptions o;
  o.user = "kodi";
  o.password = "s3cret";
  // No user: asked for a login.
  {
    // With a password but no user, no login is sent at all. The first poll shows the "wants login"
    // text, and a command fails as a refused login.
    Rig rig({}, {{"password", "s3cret"}}, 2, o);
    core::Device d = rig.Record();
    EXPECT_FALSE(d.online);
    EXPECT_EQ(d.error, kWantsLogin);
    Status st = rig.Run("volume", "up");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kLoginRefused);
    for (const std::string& auth : rig.fake->Authorizations()) EXPECT_EQ(auth, "");
  }
  // A wrong password.
  {
    Rig rig({}, {{"user", "kodi"}, {"password", "wrong"}}, 2, o);
    EXPECT_EQ(rig.Record().error, kWantsLogin);
    Status st = rig.Run("nav", "key", "up");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kLoginRefused);
    // The refused login's error must not carry the stored password.
    EXPECT_EQ(st.error().message().find("wrong"), std::string::npos);
  }
  // The right one.
  {
    Rig rig({}, {{"user", "kodi"}, {"password", "s3cret"}}, 2, o);
    EXPECT_TRUE(rig.Record().online);
    // The right login goes out on the very first request of the first poll.
    EXPECT_EQ(rig.fake->Authorizations()[0], "Basic a29kaTpzM2NyZXQ=");
  }
}

// Another home's Kodi at the same address, or the address handed to another
// device: the login goes only to the Kodi whose MAC is stored.
TEST(KodiTest, LoginGoesOnlyToTheKodiWithTheStoredMAC) {
  // The neighbour lookup runs on the instance's tasks while the test thread changes it, so the
  // table is guarded by `mu`.
  testing::FakeKodiOptions o;
  o.user = "kodi";
  o.password = "s3cret";
  std::mutex mu;
  std::string table = "aa:bb:cc:dd:ee:99";  // guarded by mu
  auto neighbour = [&](const std::string&) {
    std::lock_guard lock(mu);
    return table;
  };
  // The table's MAC differs from the stored one, so the first poll sends no request and shows the
  // other-device text.
  Rig rig({}, {{"user", "kodi"}, {"password", "s3cret"}, {"mac", "AA:BB:CC:DD:EE:01"}}, 2, o,
          neighbour);
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kOtherDevice);
  Status st = rig.Run("volume", "up");
  ASSERT_FALSE(st);
  // A command returns the short form of the text, while the record carries the full advice.
  EXPECT_EQ(st.error().message(), "another device now has this address");
  EXPECT_TRUE(rig.fake->Authorizations().empty());
  // A refused check keeps the stored password rather than dropping it.
  EXPECT_EQ(rig.sink->Extra(kId, "password"), "s3cret");

  // Back at home it answers again.
  {
    std::lock_guard lock(mu);
    // Only the letter case differs from the stored "AA:BB:CC:DD:EE:01", and this now counts as a
    // match.
    table = "aa:bb:cc:dd:ee:01";
  }
  rig.kodi->Poll();
  EXPECT_TRUE(rig.sink->Await(kId, [](const core::Device& d) { return d.online; }));
  ASSERT_FALSE(rig.fake->Authorizations().empty());
  EXPECT_EQ(rig.fake->Authorizations()[0], "Basic a29kaTpzM2NyZXQ=");
}

// A Kodi with a login keeps the MAC its address has once it takes the
// login, and from then on its login goes nowhere else: not to whoever takes
// the address, however long the hub was idle meanwhile.
TEST(KodiTest, LearnsItsMACOnceTheLoginIsTaken) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> extra;
    std::string learnt;  // the stored "mac" after the first poll
  };
  const std::string kodi_mac = "02:77:00:00:00:0a";
  const std::vector<Case> cases = {
      {"login taken", {{"user", "kodi"}, {"password", "s3cret"}}, kodi_mac},
      {"login refused", {{"user", "kodi"}, {"password", "wrong"}}, ""},
      {"no login to guard", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeKodiOptions o;
    // An empty fake user makes the fake ask for no login, which is the "no login to guard" case.
    o.user = c.extra.empty() ? "" : "kodi";
    o.password = "s3cret";
    std::mutex mu;
    std::string table = kodi_mac;  // guarded by mu
    auto neighbour = [&](const std::string&) {
      std::lock_guard lock(mu);
      return table;
    };
    Rig rig({}, c.extra, 2, o, neighbour);
    // `value_or("")` covers the cases where no "mac" is stored at all.
    EXPECT_EQ(rig.sink->Extra(kId, "mac").value_or(""), c.learnt);
    if (c.learnt.empty()) continue;
    EXPECT_TRUE(rig.Record().online);

    // Between two polls Kodi leaves and another web server gets its
    // address, without a request failing in between.
    {
      std::lock_guard lock(mu);
      // The table now gives another card without any request having failed. The next poll alone
      // must catch the change.
      table = "02:77:00:00:00:0b";
    }
    const size_t asked = rig.fake->Authorizations().size();
    rig.kodi->Poll();
    EXPECT_EQ(rig.fake->Authorizations().size(), asked) << "the login went to another device";
    EXPECT_EQ(rig.Record().error, kOtherDevice);
    // The kept MAC is not replaced by the new device's card.
    EXPECT_EQ(rig.sink->Extra(kId, "mac"), kodi_mac);
  }
}

// Entering Kodi's address again vouches for what answers there: a Kodi that
// now answers on its other card takes its login and keeps both cards; what
// pings as no Kodi never sees the login.
TEST(KodiTest, RecheckKeepsTheNewCard) {
  testing::FakeKodiOptions o;
  o.user = "kodi";
  o.password = "s3cret";
  const std::string wired = "02:77:00:00:00:0a", wifi = "02:77:00:00:00:0b";
  Rig rig({}, {{"user", "kodi"}, {"password", "s3cret"}, {"mac", wired}}, 2, o,
          [&](const std::string&) { return wifi; });
  EXPECT_EQ(rig.Record().error, kOtherDevice);
  EXPECT_TRUE(rig.fake->Authorizations().empty());

  // A plain web page answers the Recheck ping, so it fails as no Kodi. No request carried the
  // login, and the stored MAC stays as it was.
  rig.fake->SetRaw(200, "<html>a router's page</html>");
  Status st = rig.kodi->Recheck();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kNotKodi);
  for (const std::string& auth : rig.fake->Authorizations()) EXPECT_EQ(auth, "");
  EXPECT_EQ(rig.sink->Extra(kId, "mac"), wired);

  // Once the raw answer is cleared, the fake answers as Kodi again and Recheck succeeds.
  rig.fake->SetRaw(0, "");
  ASSERT_TRUE(rig.kodi->Recheck());
  // The newly found card is stored first, joined to the earlier one by a comma.
  EXPECT_EQ(rig.sink->Extra(kId, "mac"), wifi + "," + wired);
  EXPECT_TRUE(rig.sink->Await(kId, [](const core::Device& d) { return d.online; }));
  // The ping goes out without the login; only the call after it carries it.
  EXPECT_EQ(rig.fake->Authorizations().front(), "");  // the ping came first, without it
  EXPECT_EQ(rig.fake->Authorizations().back(), "Basic a29kaTpzM2NyZXQ=");
}

// A JSON-RPC error comes back as "Kodi: " plus Kodi's message. A page that is not JSON-RPC fails
// the command but keeps the device online. Only a dead server turns it offline.
TEST(KodiTest, FailuresOnTheWay) {
  Rig rig;
  rig.fake->ScriptError("Input.Back", "Failed to execute method.");
  Status st = rig.Run("nav", "key", "back");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Kodi: Failed to execute method.");
  rig.fake->SetRaw(200, "<html>router</html>");
  EXPECT_FALSE(rig.Run("nav", "key", "back"));
  EXPECT_TRUE(rig.Record().online);  // a bad answer is not an absence

  const std::string url = rig.kodi->url();
  rig.fake->http().Stop();
  st = rig.Run("volume", "down");
  ASSERT_FALSE(st);
  // A transport failure is prefixed with the instance's URL.
  EXPECT_TRUE(st.error().message().starts_with(url + ": ")) << st.error().message();
  EXPECT_EQ(rig.Record().error, kUnreachable);
}

// `n` bytes of empty objects in a list, as a JSON-RPC answer's result.
std::string ManyObjects(size_t n) {
  return R"({"id":1,"jsonrpc":"2.0","result":)" + testing::EmptyObjects(n) + "}";
}

// An answer longer than any Kodi's fails the call as a transport failure;
// one within the length but holding too many values fails as a bad answer.
TEST(KodiTest, OverlongAnswers) {
  struct Case {
    std::string name;
    std::string body;
    bool online;
    std::string error;  // of the call
  };
  for (const Case& c : std::vector<Case>{
           {"4 MiB", FakeKodi::HugeAnswer(), false, "the answer is over 262144 bytes"},
           {"just over the cap", ManyObjects(kAnswerCap + 1), false,
            "the answer is over 262144 bytes"},
           {"within the cap, too many values", ManyObjects(kAnswerCap - 100), true,
            "invalid JSON: too many values"},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.Record().online);
    rig.fake->SetRaw(200, c.body);
    Status st = rig.Run("nav", "key", "back");
    ASSERT_FALSE(st);
    // Only a part of the message is matched, because the full error may carry a prefix.
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    core::Device d = rig.Record();
    EXPECT_EQ(d.online, c.online);
    EXPECT_EQ(d.error, c.online ? "" : kUnreachable);
  }
}

// "play" and "pause" set a direction, so repeating either keeps the state. "play_pause" flips it.
// A poll after each step reads the new state.
TEST(KodiTest, PlayAndPauseSayWhichWay) {
  Rig rig([](FakeKodi& f) { f.Play({"player-getitem-movie.json", 1, 60, 7200}); });
  ASSERT_EQ(rig.Record().caps["media"]["state"], "playing");
  // "play" on a running film (as an activity step sends it) keeps it running.
  const std::pair<const char*, const char*> steps[] = {
      {"play", "playing"}, {"pause", "paused"},      {"pause", "paused"},
      {"play", "playing"}, {"play_pause", "paused"}, {"play_pause", "playing"},
  };
  for (const auto& [action, state] : steps) {
    ASSERT_TRUE(rig.Run("media", action));
    rig.kodi->Poll();
    EXPECT_EQ(rig.Record().caps["media"]["state"], state) << action;
  }
}

// Once unreachable, the media cap keeps only "active" and "controls". Title, state and position
// are dropped.
TEST(KodiTest, OfflineDropsTheMediaState) {
  Rig rig([](FakeKodi& f) { f.Play({"player-getitem-movie.json", 1, 60, 7200}); });
  ASSERT_TRUE(rig.Record().caps["media"].contains("position"));
  rig.fake->http().Stop();
  rig.kodi->Poll();
  core::Device d = rig.Record();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kUnreachable);
  EXPECT_EQ(d.caps["media"],
            Json({{"active", true}, {"controls", {"play_pause", "prev", "next", "rew", "ff"}}}));
}

// The volume change leaves a re-poll waiting on the clock, and the slow server holds the poll's
// request. Close must end both and let the poll thread return.
TEST(KodiTest, ClosedInstanceChangesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.Run("volume", "up"));
  ASSERT_TRUE(rig.clock.AwaitWaiters(1));
  const int calls = rig.sink->calls();
  rig.fake->http().SetSlow(true);
  std::thread poll([&] { rig.kodi->Poll(); });
  ASSERT_TRUE(rig.fake->http().AwaitHeld(1));
  rig.kodi->Close();  // ends the waiting re-poll and the held request
  poll.join();
  rig.kodi->Poll();
  // Neither the interrupted poll nor a poll after Close may touch the record.
  EXPECT_EQ(rig.sink->calls(), calls);
  rig.fake->http().SetSlow(false);
}

}  // namespace
}  // namespace tx::kodi
