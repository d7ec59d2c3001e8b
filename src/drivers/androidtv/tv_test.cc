// The Android TV instance against the fake debug-bridge daemon on
// 127.0.0.2, on a fake clock, with a recording sink in place of the hub.
#include "drivers/androidtv/tv.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "core/caps.h"
#include "testing/androidtv/fake_adbd.h"
#include "testing/androidtv/key_folder.h"
#include "testing/eventually.h"
#include "testing/sink/recording_sink.h"

namespace tx::androidtv {
namespace {

using tx::testing::Eventually;
using testing::FakeAdbd;
using testing::Prompt;
using testing::RecordingSink;

// The device id the config gives the instance; every sink lookup and every command in these tests
// uses it.
constexpr char kId[] = "androidtv-127-0-0-2";
// The service the fake records for one screen read, so counting or awaiting it tells screen reads
// apart from commands, polls and volume reads.
constexpr char kScreenService[] =
    "shell:uiautomator dump /data/local/tmp/tr_ui.xml >/dev/null 2>&1; cat "
    "/data/local/tmp/tr_ui.xml";
// Output that reports a start as failed; SearchLadder sets it for a service so the search moves on
// to its next step.
constexpr char kNotStarted[] =
    "Starting: Intent { act=android.intent.action.SEARCH }\nError: Activity not started, unable to "
    "resolve Intent\n";

// Each test gets its own fake daemon on the same fake clock as the TV, so no wait or reply
// deadline passes unless the test moves the clock.
class TVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeAdbdOptions o;
    o.clock = &clock_;
    // The fake runs on `clock_` too, which is why Advancing moves the clock only when the command
    // itself is pausing.
    auto f = FakeAdbd::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    // Level 20 of 100 is the volume the first read publishes; SetVolume resets to it so every
    // readback differs from the level set.
    fake_->SetVolume(20, 100);
  }
  void TearDown() override {
    // Closing first guarantees no task still talks to the fake when its faults are checked.
    if (tv_) tv_->Close();
    EXPECT_EQ(fake_->faults(), std::vector<std::string>{});
  }

  // Lets the fake accept the hub's key, so the first connection needs no prompt; without it the TV
  // reports it hasn't allowed the hub, as NotAllowedThenPaired shows.
  void Trust() {
    Result<Key> key = LoadKey();
    ASSERT_TRUE(key.has_value());
    fake_->AllowBlob(*PublicKeyBlob(key->get()));
  }

  void Attach() {
    core::DeviceConfig cfg;
    cfg.id = kId;
    cfg.driver = "androidtv";
    cfg.host = "127.0.0.2";
    cfg.port = fake_->port();
    // The TV owns the sink; `sink_` stays usable only while `tv_` lives.
    auto sink = std::make_unique<RecordingSink>();
    sink_ = sink.get();
    TVOptions o;
    o.clock = &clock_;
    tv_ = TV::Start(cfg, std::move(sink), o);
  }

  // Attaches a trusted TV and waits for the first poll, its app list, its
  // volume read and its pending screen read.
  void AttachOnline() {
    Trust();
    Attach();
    // Online comes from the first poll; the app list and the volume level arrive in later
    // publishes, hence the second wait.
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
      return d.caps["apps"]["options"].size() > 0 && d.caps["volume"].contains("level");
    }));
    // The screen read after the first poll is delayed on the clock, so it shows up as one waiter
    // and runs only if a test moves the clock.
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // the screen read after the first poll
  }

  // Runs the command on a thread of its own.
  std::future<Status> Send(std::string cap, std::string action, Json value = nullptr) {
    // Captures copies, since the thread can outlive the arguments; std::launch::async gives the
    // command a thread of its own, so the test can move the clock while it waits.
    return std::async(std::launch::async, [this, cap, action, value] {
      return tv_->Command(kId, core::Command{cap, action, value});
    });
  }
  Status Run(std::string cap, std::string action, Json value = nullptr) {
    return Send(std::move(cap), std::move(action), std::move(value)).get();
  }

  // Waits for the command, moving the clock to `at` once something waits
  // until then (the command's own pause). The clock moves for nothing else:
  // moving it while the fake answers could pass the client's reply deadline.
  Status Advancing(std::future<Status> f, SteadyTime at) {
    // Example: with `at` = now + 1500 ms, the clock stays put while the fake answers and jumps the
    // whole 1500 ms once a wait ending by then exists; it never moves past `at`.
    while (f.wait_for(2ms) != std::future_status::ready) {
      if (clock_.Now() < at && clock_.WaitersUntil(at) > 0) clock_.Advance(at - clock_.Now());
    }
    return f.get();
  }

  // Counts exact matches across every service the fake has seen since it started.
  size_t Count(const std::string& service) {
    auto all = fake_->services();
    return static_cast<size_t>(std::count(all.begin(), all.end(), service));
  }

  // Declared first, so it is destroyed after the TV and the fake.
  testing::KeyFolder folder_;
  FakeClock clock_;
  std::unique_ptr<FakeAdbd> fake_;
  RecordingSink* sink_ = nullptr;
  // Declared last so it is destroyed first, before the sink's owner, the fake and the clock it
  // uses.
  std::shared_ptr<TV> tv_;
};

TEST(TVAddressTest, DialAddress) {
  // Port 0 becomes 5555; an explicit port is kept; a host holding a colon gets brackets.
  EXPECT_EQ(DialAddress("192.168.1.20", 0), "192.168.1.20:5555");
  EXPECT_EQ(DialAddress("192.168.1.20", 6000), "192.168.1.20:6000");
  EXPECT_EQ(DialAddress("fe80::1", 0), "[fe80::1]:5555");
}

TEST_F(TVTest, PublishedRecordAndStatusCommand) {
  const std::string status = kStatusCommand;
  // Pins the whole status command, and the first service the fake sees must be it: the first poll
  // runs before anything else.
  EXPECT_EQ(status.size(), 330u);
  EXPECT_EQ(status,
            "dumpsys power | grep -E 'mWakefulness=|Display Power: state='; dumpsys display | "
            "grep -m 3 -E 'mScreenState=|mState=|state ON|state OFF'; echo @@WIN; dumpsys window "
            "| grep -E 'mCurrentFocus|mFocusedApp'; echo @@MEDIA; dumpsys media_session | grep -E "
            "'package=|active=|state=PlaybackState|description='; echo @@UP; cat /proc/uptime");
  AttachOnline();
  ASSERT_FALSE(fake_->services().empty());
  EXPECT_EQ(fake_->services()[0], "shell:" + status);
  core::Device d = *sink_->Device(kId);
  EXPECT_EQ(d.driver, "androidtv");
  EXPECT_EQ(d.kind, "tv");
  EXPECT_EQ(d.name, "Android TV");
  // The key names come back sorted.
  EXPECT_EQ(d.caps["nav"]["keys"],
            Json::parse(R"(["back","down","home","info","input","left","menu","ok","right",)"
                        R"("search","settings","up"])"));
  EXPECT_EQ(d.caps["power"]["on"], true);
  // The launcher is the current app, shown as Home, yet it is left out of the app options.
  EXPECT_EQ(d.caps["apps"]["current"], "com.google.android.tvlauncher");
  EXPECT_EQ(d.caps["apps"]["currentName"], "Home");
  // The launcher is not an app to open; Netflix and YouTube are, by name.
  EXPECT_EQ(d.caps["apps"]["options"],
            Json::parse(R"([{"id":"com.netflix.ninja","name":"Netflix"},)"
                        R"({"id":"com.google.android.youtube.tv","name":"YouTube"}])"));
  EXPECT_EQ(d.caps["volume"], Json::parse(R"({"level":20,"max":100,"step":1,"relative":false})"));
  EXPECT_NE(tv_->Debug().find("Address: 127.0.0.2:"), std::string::npos);
}

TEST_F(TVTest, NotAllowedThenPaired) {
  // No Trust: the first connection is refused, so the device is published offline with an error
  // and a `pair` capability that needs adb pairing.
  Attach();
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.caps.contains("pair"); }));
  core::Device d = *sink_->Device(kId);
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, "This TV hasn't allowed the hub yet");
  EXPECT_EQ(d.caps["pair"], Json::parse(R"({"needed":true,"kind":"adb"})"));

  // Refused first, then allowed.
  fake_->SetPrompt(Prompt::kRefuse);
  // A refused prompt fails the command with guidance and sets `waiting` back to false.
  Status refused = Run("pair", "start");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the TV didn't say Allow. Tap again and choose Allow (tick Always allow)");
  EXPECT_EQ(sink_->Device(kId)->caps["pair"]["waiting"], false);

  fake_->SetPrompt(Prompt::kAsk);
  auto pairing = Send("pair", "start");
  // `waiting` is true while the TV shows its prompt; the test answers only once the fake has seen
  // the prompt, so the command is still pending.
  ASSERT_TRUE(sink_->AwaitCap(kId, "pair", "waiting", true));
  ASSERT_TRUE(fake_->AwaitPrompt());
  ASSERT_TRUE(fake_->Answer(true));
  Status s = pairing.get();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Once paired, a poll brings the device online and drops the `pair` capability entirely.
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
    return d.online && !d.caps.contains("pair") && d.caps["power"]["on"] == true;
  }));
  EXPECT_EQ(sink_->Device(kId)->error, "");
}

TEST_F(TVTest, Commands) {
  AttachOnline();
  struct Case {
    std::string cap, action;
    Json value;
    std::string error;    // "" : success
    std::string service;  // what the TV runs; "" : nothing
  };
  const std::string unsupported = core::ErrUnsupported().message();
  // A space is sent as %s; text with ';' or empty text, and a position or app id with ';', are
  // refused before any shell command runs.
  const Case cases[] = {
      {"text", "send", "hello world", "", "shell:input text hello%sworld"},
      {"text", "send", "a;b", "text may contain letters, digits, space and . _ @ - only", ""},
      {"text", "send", "", "text may contain letters, digits, space and . _ @ - only", ""},
      {"apps", "pick", "540,960", "", "shell:input tap 540 960"},
      {"apps", "pick", "540;reboot", "bad screen position", ""},
      {"apps", "launch", "com.netflix.ninja", "",
       "shell:monkey -p com.netflix.ninja -c android.intent.category.LEANBACK_LAUNCHER 1"},
      {"apps", "launch", "x; reboot", "bad app id", ""},
      {"nav", "key", "back", "", "shell:input keyevent 4"},
      {"nav", "key", "foo", unsupported, ""},
      {"power", "off", nullptr, "", "shell:input keyevent 223"},
      {"power", "on", nullptr, "", "shell:input keyevent 224"},
      {"media", "play_pause", nullptr, "", "shell:input keyevent 85"},
      {"media", "eject", nullptr, unsupported, ""},
      {"volume", "set", "loud", "volume level missing", ""},
      {"lights", "on", nullptr, unsupported, ""},
  };
  for (const Case& c : cases) {
    const size_t before = fake_->opens().size();
    Status s = Run(c.cap, c.action, c.value);
    const std::string what = c.cap + "." + c.action + " " + c.value.dump();
    // A case with an error expects that exact message; an empty error expects success.
    EXPECT_EQ(s.has_value() ? "" : s.error().message(), c.error) << what;
    auto services = fake_->services();
    // A refused command must open nothing on the TV.
    if (c.service.empty()) {
      EXPECT_EQ(services.size(), before) << what;
    } else {
      ASSERT_GT(services.size(), before) << what;
      EXPECT_EQ(services[before], c.service) << what;
    }
  }
}

// Two keys 300 ms apart share one screen read: the second key moves it to 700 ms after itself, and
// advancing 699 ms then 1 ms lands the read exactly at second + 700 ms.
TEST_F(TVTest, NavKeysShareOneScreenRead) {
  AttachOnline();
  // No screen read has run yet, because the one after the first poll is still waiting on the
  // clock.
  ASSERT_EQ(Count(kScreenService), 0u);
  ASSERT_TRUE(Run("nav", "key", "down").has_value());
  clock_.Advance(300ms);
  const SteadyTime second = clock_.Now();
  ASSERT_TRUE(Run("nav", "key", "down").has_value());
  clock_.Advance(699ms);
  clock_.Advance(1ms);
  ASSERT_TRUE(fake_->AwaitService(kScreenService));
  ASSERT_TRUE(sink_->AwaitCap(kId, "apps", "focus", "Play"));
  std::vector<FakeAdbd::Open> reads;
  for (const auto& o : fake_->opens()) {
    if (o.service == kScreenService) reads.push_back(o);
  }
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].at - second, 700ms);
  // Each choice id is the tap position of an on-screen item, in the "x,y" form apps.pick takes.
  EXPECT_EQ(sink_->Device(kId)->caps["apps"]["choices"],
            Json::parse(R"([{"id":"200,150","name":"Play"},{"id":"500,150","name":"Trailer"}])"));
}

// The search tries the global search when no app or the launcher is current, the current app's
// link when it has one, then the app's own search intent, and only then types into the on-screen
// search.
TEST_F(TVTest, SearchLadder) {
  AttachOnline();
  const std::string global =
      "shell:am start -a android.search.action.GLOBAL_SEARCH --es query 'the office'";
  const std::string netflix_link =
      "shell:am start -a android.intent.action.VIEW -d "
      "'https://www.netflix.com/search?q=the%20office' -p com.netflix.ninja";
  const std::string netflix_search =
      "shell:am start -a android.intent.action.SEARCH --es query 'the office' -p "
      "com.netflix.ninja";
  struct Case {
    std::string name;
    std::string current;
    std::vector<std::string> failing;  // services whose output reports an error
    std::string note;
    std::vector<std::string> services;
  };
  const Case cases[] = {
      {"home screen", "com.google.android.tvlauncher", {}, "Searching your TV", {global}},
      {"no app", "", {}, "Searching your TV", {global}},
      {"app with a link", "com.netflix.ninja", {}, "Searching Netflix", {netflix_link}},
      {"nothing starts",
       "com.netflix.ninja",
       {netflix_link, netflix_search},
       "Typed into the search on screen",
       {netflix_link, netflix_search, "shell:input keyevent 84", "shell:input text the%soffice",
        "shell:input keyevent 66"}},
  };
  for (const Case& c : cases) {
    // Drops the 6-character "shell:" prefix, since the fake's outputs are keyed by the bare
    // command; only the last case sets any, so earlier cases see no failures.
    for (const std::string& f : c.failing) fake_->SetOutput(f.substr(6), kNotStarted);
    // The TV itself shows the app, so a poll that an earlier search asked
    // for reads the same app back whenever it runs.
    fake_->SetApp(c.current, c.current.empty() ? "" : c.current + ".MainActivity");
    // A poll publishes the current app first, since the search picks its step from the app the
    // device last reported.
    tv_->Poll();
    ASSERT_EQ(sink_->Device(kId)->caps["apps"]["current"], c.current) << c.name;
    const size_t before = fake_->opens().size();
    // The clock moves only for the typed search's own wait: moving it
    // otherwise lets polls and screen reads run while the search does.
    Status s = Advancing(Send("apps", "search", " the office "), clock_.Now() + 1500ms);
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
    EXPECT_EQ(sink_->Device(kId)->caps["apps"]["searchNote"], c.note) << c.name;
    // What the search ran, without the polls and reads around it.
    auto all = fake_->services();
    std::vector<std::string> got;
    for (size_t i = before; i < all.size(); ++i) {
      // Keeps only starts and input, dropping the polls and screen reads that ran in between.
      if (StartsWith(all[i], "shell:am ") || StartsWith(all[i], "shell:input ")) {
        got.push_back(all[i]);
      }
    }
    EXPECT_EQ(got, c.services) << c.name;
  }
  // An apostrophe is refused outright.
  EXPECT_EQ(Run("apps", "search", "a'b").error().message(), "letters, numbers and spaces only");
}

TEST_F(TVTest, SetVolume) {
  AttachOnline();
  struct Case {
    double value;
    std::string sent;
    int level;  // what it sets and reads back
    bool follows;
    std::string error;
  };
  // 33.6 rounds to 34, 500 clamps to 100 and -3 clamps to 0; a TV that doesn't follow the set
  // reads back 20.
  const Case cases[] = {
      {33.6, "shell:cmd media_session volume --stream 3 --set 34", 34, true, ""},
      {500, "shell:cmd media_session volume --stream 3 --set 100", 100, true, ""},
      {-3, "shell:cmd media_session volume --stream 3 --set 0", 0, true, ""},
      // A TV that reads back 20 hands its volume to a receiver.
      {33.6, "shell:cmd media_session volume --stream 3 --set 34", 34, false,
       "this TV hands its volume to your receiver, so only + and \u2212 work here. The slider is "
       "now hidden"},
  };
  for (const Case& c : cases) {
    fake_->SetVolume(20, 100);
    fake_->SetVolumeFollows(c.follows);
    const size_t before = fake_->opens().size();
    // The command sets, waits 300 ms, then reads the level back; Advancing jumps to that point
    // only.
    const SteadyTime check_at = clock_.Now() + 300ms;  // the pause before reading back
    Status s = Advancing(Send("volume", "set", c.value), check_at);
    EXPECT_EQ(s.has_value() ? "" : s.error().message(), c.error) << c.value;
    const std::vector<std::string> all = fake_->services();
    ASSERT_GT(all.size(), before);
    // The set is sent once, even in the case that then fails.
    EXPECT_EQ(std::count(all.begin() + before, all.end(), c.sent), 1) << c.value;
    // A failed set leaves no later read to wait for.
    if (!s.has_value()) continue;
    // The volume is read again 400 ms on; it lands here, not in the next
    // case, where it would show the slider again after the TV handed off.
    ASSERT_TRUE(clock_.AwaitWaiterUntil(check_at + 400ms)) << c.value;
    clock_.Advance(400ms);
    ASSERT_TRUE(sink_->Await(kId, [&](const core::Device& d) {
      return d.caps["volume"].value("level", -1) == c.level;
    })) << c.value;
  }
  // After the handoff the volume capability keeps only `relative`, so the slider is gone and a
  // later set is refused with a different message.
  EXPECT_EQ(sink_->Device(kId)->caps["volume"], Json::parse(R"({"relative":true})"));
  EXPECT_EQ(Run("volume", "set", 10).error().message(),
            "this TV doesn't let apps set its volume directly; use + and \u2212");
}

TEST_F(TVTest, NoVolumeCommandWorks) {
  // Both volume reads fail; after that neither is tried again, through a volume key and two polls
  // 1 s and 11 s later.
  fake_->SetVolume(0, 0);  // every volume command answers with an error
  Trust();
  Attach();
  ASSERT_TRUE(fake_->AwaitService("shell:media volume --stream 3 --get"));
  ASSERT_TRUE(Run("volume", "up").has_value());
  clock_.Advance(1s);
  tv_->Poll();
  clock_.Advance(10s);
  tv_->Poll();
  EXPECT_EQ(Count("shell:cmd media_session volume --stream 3 --get"), 1u);
  EXPECT_EQ(Count("shell:media volume --stream 3 --get"), 1u);
  // The volume key still goes out once, even with no working volume read.
  EXPECT_EQ(Count("shell:input keyevent 24"), 1u);
}

// An asleep TV comes online and lists its apps, but reports power off, no current app, and never
// reads its volume or screen, even after polls and 10 s on the clock.
TEST_F(TVTest, AsleepTVReadsNothing) {
  fake_->SetAwake(false);
  Trust();
  Attach();
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
  ASSERT_TRUE(sink_->Await(
      kId, [](const core::Device& d) { return d.caps["apps"]["options"].size() > 0; }));
  clock_.Advance(5s);
  tv_->Poll();
  clock_.Advance(5s);
  core::Device d = *sink_->Device(kId);
  EXPECT_EQ(d.caps["power"]["on"], false);
  EXPECT_EQ(d.caps["apps"]["current"], "");
  for (const std::string& s : fake_->services()) {
    EXPECT_EQ(s.find("volume"), std::string::npos) << s;
    EXPECT_NE(s, kScreenService);
  }
}

// The poll that power.on schedules must never run once Close returns: 5 s on the clock opens no
// service and makes no sink call.
TEST_F(TVTest, CloseWinsOverAPendingPoll) {
  AttachOnline();
  ASSERT_TRUE(Run("power", "on").has_value());  // a poll follows in 900 ms
  const size_t opens = fake_->opens().size();
  const int calls = sink_->calls();
  tv_->Close();
  clock_.Advance(5s);
  EXPECT_EQ(fake_->opens().size(), opens);
  EXPECT_EQ(sink_->calls(), calls);
  // A command after Close fails without opening anything on the TV.
  EXPECT_FALSE(tv_->Command(kId, core::Command{"power", "off", nullptr}).has_value());
  EXPECT_EQ(fake_->opens().size(), opens);
}

// Close does not wait for a handshake that never ends (on a clock that
// never moves): the first poll is inside it.
TEST_F(TVTest, CloseDoesNotWaitForAHandshake) {
  // A stall longer than the clock ever moves keeps the first handshake from ending.
  fake_->SetStall(4s);
  Attach();
  // Exactly one connection: the first poll, stuck in the handshake.
  ASSERT_TRUE(Eventually([&] { return fake_->accepted() != 0; }));
  ASSERT_EQ(fake_->accepted(), 1);
  // Close runs on its own thread; get() would hang here if Close waited for the handshake.
  auto closed = std::async(std::launch::async, [this] { tv_->Close(); });
  closed.get();
  // The stalled connection never got as far as opening a service.
  EXPECT_TRUE(fake_->opens().empty());
}

}  // namespace
}  // namespace tx::androidtv
