// The TV instance against the fake TV on 127.0.0.x, on a fake clock: the
// addresses tried, registering with a stored key, pairing, requests and
// their replies, commands on the wire, polling, the offline states, the idle
// end of a connection and Close racing a dial or a pairing.
#include "drivers/lgtv/tv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/caps.h"
#include "testing/eventually.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/sink/driver_test_util.h"
#include "testing/sink/recording_sink.h"

namespace tx::lgtv {
namespace {

using testing::ClosesWithClockStill;
using testing::FakeTV;
using testing::FakeTVOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingSink;
using tx::testing::Eventually;

constexpr char kID[] = "lgtv-test";
// The fakes' address: its own, because some rows listen on the TV's fixed
// ports and the program's end-to-end test holds those on 127.0.0.2.
constexpr char kHost[] = "127.0.0.12";
constexpr char kForgot[] =
    "The TV no longer accepts this hub (it forgot the pairing, as after a reset). Pair again: "
    "tap Ask the TV, then choose Allow on the TV";
constexpr char kNeedMAC[] =
    "to turn the TV on from here, the hub needs its MAC address: add it in Setup (the TV's "
    "Settings > Network shows it)";

Json Cap(const core::Device& d, const std::string& cap, const std::string& key) {
  if (!d.caps.contains(cap) || !d.caps[cap].contains(key)) return nullptr;
  return d.caps[cap][key];
}

class TVTest : public ::testing::Test {
 protected:
  // A fake TV on kHost with only its ws listener on a free port.
  void StartFake(FakeTVOptions o = {}) {
    if (o.wss_port == 0 && o.ws_port == 0) o.wss_port = -1;
    if (o.addr == FakeTVOptions{}.addr) o.addr = kHost;
    auto f = FakeTV::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
  }

  // Attaches to the fake's ws port (or `port`) with the given extras.
  void Attach(std::map<std::string, std::string> extra = {{"key", "fake-key-1"}}, int port = -1) {
    core::DeviceConfig c;
    c.id = kID;
    c.driver = "lgtv";
    c.host = kHost;
    c.port = port >= 0 ? port : fake_->ws_port();
    c.extra = extra;
    auto sink = std::make_unique<RecordingSink>(kID, extra);
    sink_ = sink.get();
    TVOptions o = options_;
    o.clock = &clock_;
    o.mac_of = [this](const std::string& host) {
      EXPECT_EQ(host, kHost);
      std::lock_guard lock(mu_);
      return mac_found_;
    };
    o.wake_on_lan = [this](const std::string& mac) -> Status {
      std::lock_guard lock(mu_);
      woken_.push_back(mac);
      return {};
    };
    o.neighbour_mac = [this](const std::string& ip) {
      EXPECT_EQ(ip, kHost);
      std::lock_guard lock(mu_);
      return neighbour_;
    };
    tv_ = TV::Start(c, std::move(sink), o);
  }

  void TearDown() override {
    if (tv_) tv_->Close();
  }

  core::Device Dev() { return sink_->Device(kID).value_or(core::Device{}); }

  bool Connected() {
    return sink_->Await(kID, [](const core::Device& d) {
      return d.online && Cap(d, "pair", "needed") == false && Cap(d, "power", "on") == true &&
             Cap(d, "apps", "currentName") == "Home";
    });
  }

  // Starts a fake on the TV's own plain and TLS ports (`o`), attaches with
  // a key and returns the certificate print kept from the first
  // connection, or "" when none was kept.
  std::string AttachPinned(const FakeTVOptions& o) {
    StartFake(o);
    if (!fake_) return "";
    Attach({{"key", "fake-key-1"}}, 0);
    if (!Connected()) return "";
    return sink_->Extra(kID, "tvcert").value_or("");
  }

  // Moves the fake clock on in steps of `step` until `done` holds.
  bool Drive(const std::function<bool()>& done, Duration step = 1s) {
    return Eventually([&] {
      if (done()) return true;
      clock_.Advance(step);
      return false;
    });
  }

  void SetNeighbour(const std::string& mac) {
    std::lock_guard lock(mu_);
    neighbour_ = mac;
  }

  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    core::Command c;
    c.cap = cap;
    c.action = action;
    c.value = std::move(value);
    return tv_->Command(kID, c);
  }

  std::string Err(const Status& s) { return s ? std::string("ok") : s.error().message(); }

  FakeClock clock_;
  TVOptions options_;
  std::unique_ptr<FakeTV> fake_;
  RecordingSink* sink_ = nullptr;
  std::shared_ptr<TV> tv_;
  std::mutex mu_;
  std::string mac_found_;           // guarded by mu_
  std::string neighbour_;           // the neighbour table's MAC of kHost; guarded by mu_
  std::vector<std::string> woken_;  // guarded by mu_
};

TEST_F(TVTest, ConnectsLoadsAndShowsState) {
  StartFake();
  Attach();
  core::Device first = Dev();
  EXPECT_EQ(first.name, "LG TV");
  EXPECT_EQ(first.kind, "tv");
  EXPECT_FALSE(first.online);
  EXPECT_EQ(Cap(first, "pair", "needed"), false);
  EXPECT_EQ(Cap(first, "pair", "kind"), "prompt");
  EXPECT_EQ(Cap(first, "nav", "keys").size(), 11u);
  EXPECT_EQ(Cap(first, "volume", "max"), 100);

  ASSERT_TRUE(Connected()) << json::Write(core::ToJson(Dev()));
  ASSERT_TRUE(sink_->Await(kID, [](const core::Device& d) {
    return Cap(d, "volume", "level") == 12 && Cap(d, "apps", "options").size() == 3;
  }));
  core::Device d = Dev();
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(json::Write(Cap(d, "input", "options")),
            R"([{"id":"HDMI_1","name":"PlayStation"},{"id":"HDMI_2","name":"HDMI 2"}])");
  EXPECT_EQ(json::Write(Cap(d, "apps", "options")),
            R"([{"id":"netflix","name":"Netflix"},{"id":"youtube.leanback.v4","name":"YouTube"},)"
            R"({"id":"com.webos.app.livetv","name":"Live TV"}])");
  EXPECT_EQ(Cap(d, "apps", "current"), "com.webos.app.home");
  EXPECT_EQ(Cap(d, "input", "current"), "");

  std::vector<std::string> texts = fake_->Texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[0], RegisterMessage("fake-key-1"));
  EXPECT_EQ(texts[1], R"({"id":"tx_1","type":"request","uri":"ssap://tv/getExternalInputList"})");

  std::string debug = tv_->Debug();
  EXPECT_EQ(debug, fmt::format("urls [ws://127.0.0.12:{}]\nconnected true\npaired true\nmac \"\"\n"
                               "inputs 2",
                               fake_->ws_port()));
  EXPECT_THAT(debug, ::testing::Not(HasSubstr("fake-key-1")));
}

TEST_F(TVTest, AddressesByPort) {
  struct Row {
    int ws, wss;  // the fake's listeners (-1: none)
    int stored;   // the stored port
    bool tls;     // the connection that registers
  };
  const Row rows[] = {
      {3000, 3001, 0, true},
      {3000, 3001, 3001, true},
      {3000, -1, 0, false},  // ws when wss fails
      {8080, 3001, 8080, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.ws << " " << r.wss << " " << r.stored);
    FakeTVOptions o;
    o.ws_port = r.ws;
    o.wss_port = r.wss;
    StartFake(o);
    Attach({{"key", "fake-key-1"}}, r.stored);
    ASSERT_TRUE(Connected());
    std::vector<FakeTV::Frame> frames = fake_->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].tls, r.tls);
    EXPECT_EQ(frames[0].text, RegisterMessage("fake-key-1"));
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

TEST_F(TVTest, PinsTheTVCertificateAndRefusesAnother) {
  FakeTVOptions o;
  o.ws_port = 3000;
  o.wss_port = 3001;
  const std::string pin = AttachPinned(o);
  ASSERT_EQ(pin.size(), 64u);

  // Another TV (a new certificate) takes the address.
  fake_.reset();
  StartFake(o);
  fake_->SetKey("new-key");
  ASSERT_TRUE(Drive([&] { return Dev().error == core::kTVReplacedText; }));
  core::Device d = Dev();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(Cap(d, "pair", "needed"), true);
  EXPECT_TRUE(fake_->frames().empty()) << "nothing reaches the other TV, the key least of all";
  EXPECT_EQ(sink_->Extra(kID, "key"), "fake-key-1");

  // The user pairs again: the new TV's certificate is kept from now on.
  EXPECT_EQ(Err(Run("pair", "start")), "ok");
  EXPECT_EQ(sink_->Extra(kID, "key"), "new-key");
  const std::optional<std::string> new_pin = sink_->Extra(kID, "tvcert");
  ASSERT_TRUE(new_pin.has_value());
  EXPECT_EQ(new_pin->size(), 64u);
  EXPECT_NE(*new_pin, pin);
  ASSERT_TRUE(Drive([&] { return Dev().online && Dev().error.empty(); }));
  EXPECT_TRUE(fake_->AwaitText(RegisterMessage("new-key")));
}

TEST_F(TVTest, KeptCertificateMeansNoKeyOnPlainSockets) {
  // A host that holds the address of a TV reached over TLS and answers only
  // on plain ws:// is never dialled there, so it never sees the key.
  std::mutex mu;
  std::vector<std::string> tried;
  options_.dial_checked = [&](const Context& ctx, const std::string& url, Duration timeout,
                              const netutil::PeerCheck& check) {
    {
      std::lock_guard lock(mu);
      tried.push_back(url);
    }
    return netutil::DialWS(ctx, url, timeout, &clock_, check);
  };
  auto tried_since = [&](size_t from, std::string_view scheme) {
    std::lock_guard lock(mu);
    return std::count_if(tried.begin() + static_cast<std::ptrdiff_t>(from), tried.end(),
                         [&](const std::string& u) { return u.starts_with(scheme); });
  };
  FakeTVOptions o;
  o.ws_port = 3000;
  o.wss_port = 3001;
  ASSERT_FALSE(AttachPinned(o).empty());

  fake_.reset();
  FakeTVOptions plain = o;
  plain.wss_port = -1;
  StartFake(plain);
  size_t from;
  {
    std::lock_guard lock(mu);
    from = tried.size();
  }
  ASSERT_TRUE(Drive([&] { return tried_since(from, "wss://") >= 3; }));
  EXPECT_EQ(tried_since(from, "ws://"), 0);
  EXPECT_EQ(fake_->accepted(), 0);
  EXPECT_FALSE(Dev().online);
}

TEST_F(TVTest, RegisterWithTheStoredKey) {
  struct Row {
    std::string name;
    FakeTV::Answer wrong;  // answer to a key the TV does not know
    std::string tv_key;    // the key the fake TV issues and knows
    std::vector<std::string> prelude;
    bool connects;
    std::string stored_after;  // extra "key" afterwards
  };
  const Row rows[] = {
      {"known key", FakeTV::Answer::kError, "fake-key-1", {}, true, "fake-key-1"},
      {"other frames first",
       FakeTV::Answer::kError,
       "fake-key-1",
       {"junk", R"({"id":"tx_9","type":"response"})", R"({"id":"register_0","type":"hello"})",
        R"({"id":"register_0","type":"response","payload":{"pairingType":"PIN"}})"},
       true,
       "fake-key-1"},
      {"a new key is kept", FakeTV::Answer::kRegistered, "fake-key-2", {}, true, "fake-key-2"},
      {"refused", FakeTV::Answer::kError, "fake-key-2", {}, false, ""},
      {"prompt while not pairing", FakeTV::Answer::kPrompt, "fake-key-2", {}, false, ""},
  };
  // The clock is moved on while the fake answers the attempts that follow:
  // no dial or registration may run out on it meanwhile (a slow build's
  // would, and show the TV as off).
  options_.dial_timeout = std::chrono::hours(1);
  options_.register_timeout = std::chrono::hours(1);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartFake();
    fake_->SetWrongKeyAnswer(r.wrong);
    fake_->SetKey(r.tv_key);
    fake_->SetRegisterPrelude(r.prelude);
    Attach();
    if (r.connects) {
      ASSERT_TRUE(Connected());
    } else {
      // The TV is on and forgot the hub: that is what shows, never "off",
      // also on the attempts that follow, until a pairing.
      auto forgot = [](const core::Device& d) {
        return d.online && d.error == kForgot && Cap(d, "pair", "needed") == true &&
               Cap(d, "power", "on") == true;
      };
      ASSERT_TRUE(sink_->Await(kID, forgot));
      EXPECT_EQ(sink_->Extra(kID, "key"), "");
      const int accepted = fake_->accepted();
      ASSERT_TRUE(Drive([&] { return fake_->accepted() >= accepted + 2; }));
      EXPECT_TRUE(forgot(Dev())) << Dev().error;
      EXPECT_EQ(Err(Run("volume", "up")), "pair with the TV first: tap Ask the TV");
    }
    EXPECT_EQ(sink_->Extra(kID, "key"), r.stored_after);
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

// Another home's TV at the same address, or the address handed to another
// device: the key goes only to the TV whose MAC is stored, and stays stored.
TEST_F(TVTest, KeyGoesOnlyToTheTVWithTheStoredMAC) {
  options_.dial_timeout = std::chrono::hours(1);
  options_.register_timeout = std::chrono::hours(1);
  SetNeighbour("aa:bb:cc:dd:ee:99");
  StartFake();
  Attach({{"key", "fake-key-1"}, {"mac", "AA:BB:CC:DD:EE:01"}});
  auto other = [](const core::Device& d) {
    return !d.online && d.error == core::kOtherDeviceTVText && Cap(d, "power", "on") == false;
  };
  ASSERT_TRUE(sink_->Await(kID, other));
  const int accepted = fake_->accepted();
  ASSERT_TRUE(Drive([&] { return fake_->accepted() >= accepted + 2; }));
  EXPECT_TRUE(other(Dev())) << Dev().error;
  for (const std::string& text : fake_->Texts()) {
    EXPECT_THAT(text, Not(HasSubstr("fake-key-1")));
  }
  EXPECT_EQ(sink_->Extra(kID, "key"), "fake-key-1");

  // Back at home everything reconnects by itself.
  SetNeighbour("aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(Drive([&] {
    core::Device d = Dev();
    return d.online && d.error.empty() && Cap(d, "pair", "needed") == false;
  }));
  EXPECT_TRUE(fake_->AwaitText(RegisterMessage("fake-key-1")));
  EXPECT_EQ(sink_->Extra(kID, "mac"), "AA:BB:CC:DD:EE:01");
}

// A pairing the user asks for takes the TV that is at the address now, and
// its MAC beside the one of before, so that the key it gives is sent to it
// afterwards.
TEST_F(TVTest, PairingWithAnotherTVTakesItsMAC) {
  SetNeighbour("aa:bb:cc:dd:ee:99");
  StartFake();
  fake_->SetKey("paired-key");
  Attach({{"mac", "aa:bb:cc:dd:ee:01"}});
  ASSERT_TRUE(sink_->Await(
      kID, [](const core::Device& d) { return d.online && Cap(d, "pair", "needed") == true; }));
  EXPECT_EQ(Err(Run("pair", "start")), "ok");
  EXPECT_EQ(sink_->Extra(kID, "mac"), "aa:bb:cc:dd:ee:99,aa:bb:cc:dd:ee:01");
  EXPECT_TRUE(Connected());
  EXPECT_TRUE(fake_->AwaitText(RegisterMessage("paired-key")));
}

TEST_F(TVTest, RegisterThatNeverAnswersEndsAfterSixSeconds) {
  StartFake();
  fake_->SetKnownKeyAnswer(FakeTV::Answer::kNone);
  Attach();
  ASSERT_TRUE(fake_->AwaitText("register_0"));
  clock_.Advance(5s);
  EXPECT_FALSE(sink_->Await(
      kID, [](const core::Device& d) { return d.error == kOffText; }, 50ms));
  clock_.Advance(1s);
  EXPECT_TRUE(sink_->Await(kID, [](const core::Device& d) { return d.error == kOffText; }));
  EXPECT_EQ(sink_->Extra(kID, "key"), "fake-key-1");  // a silent TV keeps the key
}

TEST_F(TVTest, Pairing) {
  struct Row {
    std::string name;
    FakeTV::Answer answer;
    std::vector<std::string> prelude;
    std::string want;  // "ok" or the error
  };
  const Row rows[] = {
      {"allowed", FakeTV::Answer::kRegistered, {}, "ok"},
      {"other frames skipped",
       FakeTV::Answer::kRegistered,
       {"{", R"({"id":"tx_1","type":"registered","payload":{"client-key":"no"}})"},
       "ok"},
      {"no key", FakeTV::Answer::kRegisteredNoKey, {}, "the TV allowed the hub but sent no key"},
      {"refused", FakeTV::Answer::kError, {}, "the TV said no (choose Allow on the TV)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartFake();
    fake_->SetKey("paired-key");
    fake_->SetPairingAnswer(r.answer);
    fake_->SetRegisterPrelude(r.prelude);
    Attach({});
    ASSERT_TRUE(sink_->Await(
        kID, [](const core::Device& d) { return d.online && Cap(d, "pair", "needed") == true; }));
    EXPECT_EQ(Err(Run("pair", "start")), r.want);
    if (r.want == "ok") {
      EXPECT_EQ(sink_->Extra(kID, "key"), "paired-key");
      EXPECT_TRUE(Connected());
      EXPECT_TRUE(fake_->AwaitText(RegisterMessage("paired-key")));
    } else {
      EXPECT_EQ(sink_->Extra(kID, "key"), std::nullopt);
      EXPECT_EQ(Cap(Dev(), "pair", "needed"), true);
    }
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

TEST_F(TVTest, PairingWaitsForAllowAndRefusesASecondStart) {
  StartFake();
  fake_->SetPairingAnswer(FakeTV::Answer::kPrompt);
  Attach({});
  ASSERT_TRUE(sink_->Await(kID, [](const core::Device& d) { return d.online; }));
  auto first = std::async(std::launch::async, [&] { return Err(Run("pair", "start")); });
  ASSERT_TRUE(fake_->AwaitText(RegisterMessage("")));
  ASSERT_TRUE(fake_->AwaitFrame([](const FakeTV::Frame& f) { return f.conn >= 2; }));
  EXPECT_EQ(Err(Run("pair", "start")), "already asking: choose Allow on the TV");
  clock_.Advance(59s);  // the PROMPT keeps the wait going
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  fake_->Allow();
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(sink_->Extra(kID, "key"), "fake-key-1");
  EXPECT_TRUE(Connected());
}

TEST_F(TVTest, PairingNobodyAllowsOrTheTVIsGone) {
  StartFake();
  fake_->SetPairingAnswer(FakeTV::Answer::kPrompt);
  Attach({});
  ASSERT_TRUE(sink_->Await(kID, [](const core::Device& d) { return d.online; }));
  auto first = std::async(std::launch::async, [&] { return Err(Run("pair", "start")); });
  ASSERT_TRUE(fake_->AwaitText(RegisterMessage("")));
  clock_.Advance(60s);
  EXPECT_EQ(first.get(), "nobody chose Allow on the TV in time");

  fake_->StopListening();
  EXPECT_EQ(Err(Run("pair", "start")), "can't reach the TV: is it on?");
}

TEST_F(TVTest, RequestsGetTheirOwnReplies) {
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(sink_->Await(
      kID, [](const core::Device& d) { return Cap(d, "apps", "options").size() == 3; }));
  // The launch points come back after the volume answer, which is sent
  // first: each request still gets its own.
  fake_->SetReply("com.webos.applicationManager/listLaunchPoints", FakeTV::Reply::kLate);
  fake_->SetPayload("com.webos.applicationManager/listLaunchPoints",
                    {{"returnValue", true}, {"launchPoints", {{{"id", "a"}, {"title", "A"}}}}});
  auto apps = std::async(std::launch::async, [&] { return Err(Run("apps", "refresh")); });
  ASSERT_TRUE(fake_->AwaitText("listLaunchPoints", 2));
  EXPECT_EQ(Err(Run("volume", "set", 20)), "ok");
  EXPECT_EQ(apps.get(), "ok");
  EXPECT_EQ(json::Write(Cap(Dev(), "apps", "options")), R"([{"id":"a","name":"A"}])");
}

TEST_F(TVTest, RequestFailures) {
  struct Row {
    std::string name;
    FakeTV::Reply reply;
    bool drop;  // the TV drops the connection while the request waits
    std::string want;
  };
  const Row rows[] = {
      {"silence", FakeTV::Reply::kNone, false, "the TV didn't answer"},
      {"drop", FakeTV::Reply::kNone, true, "the TV disconnected"},
      {"returnValue false", FakeTV::Reply::kFalse, false, "the TV refused: fake refusal"},
      {"error", FakeTV::Reply::kError, false, "the TV refused: 401 insufficient permissions"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartFake();
    Attach();
    ASSERT_TRUE(Connected());
    fake_->SetReply("audio/volumeUp", r.reply);
    auto got = std::async(std::launch::async, [&] { return Err(Run("volume", "up")); });
    ASSERT_TRUE(fake_->AwaitText("audio/volumeUp"));
    if (r.drop) {
      fake_->CloseConnections();
    } else if (r.reply == FakeTV::Reply::kNone) {
      ASSERT_TRUE(clock_.AwaitWaiters(2));  // the ping task and the request
      clock_.Advance(5s);
    }
    EXPECT_EQ(got.get(), r.want);
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

TEST_F(TVTest, CommandsOnTheWire) {
  struct Row {
    std::string cap, action;
    Json value;
    std::string want;  // the request frame's uri and payload, as written after the id
  };
  const Row rows[] = {
      {"volume", "set", 33.7,
       R"("payload":{"volume":33},"type":"request","uri":"ssap://audio/setVolume")"},
      {"volume", "set", -2.9,
       R"("payload":{"volume":-2},"type":"request","uri":"ssap://audio/setVolume")"},
      {"volume", "mute", nullptr,
       R"("payload":{"mute":true},"type":"request","uri":"ssap://audio/setMute")"},
      {"volume", "mute", "off",
       R"("payload":{"mute":false},"type":"request","uri":"ssap://audio/setMute")"},
      {"volume", "up", nullptr, R"("type":"request","uri":"ssap://audio/volumeUp")"},
      {"volume", "down", nullptr, R"("type":"request","uri":"ssap://audio/volumeDown")"},
      {"input", "set", "HDMI_9",
       R"("payload":{"inputId":"HDMI_9"},"type":"request","uri":"ssap://tv/switchInput")"},
      {"apps", "launch", "netflix",
       R"("payload":{"id":"netflix"},"type":"request","uri":"ssap://system.launcher/launch")"},
      {"text", "send", "hi",
       R"("payload":{"replace":0,"text":"hi"},"type":"request","uri":"ssap://com.webos.service.ime/insertText")"},
      {"media", "play", nullptr, R"("type":"request","uri":"ssap://media.controls/play")"},
      {"media", "pause", nullptr, R"("type":"request","uri":"ssap://media.controls/pause")"},
      {"media", "ff", nullptr, R"("type":"request","uri":"ssap://media.controls/fastForward")"},
      {"media", "rew", nullptr, R"("type":"request","uri":"ssap://media.controls/rewind")"},
      {"power", "off", nullptr, R"("type":"request","uri":"ssap://system/turnOff")"},
      {"power", "toggle", nullptr, R"("type":"request","uri":"ssap://system/turnOff")"},
  };
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cap + "." + r.action);
    size_t before = fake_->Texts().size();
    ASSERT_EQ(Err(Run(r.cap, r.action, r.value)), "ok");
    std::vector<std::string> texts = fake_->Texts();
    ASSERT_GT(texts.size(), before);
    const std::string& sent = texts[before];
    EXPECT_THAT(sent, HasSubstr("," + r.want + "}"));
    EXPECT_TRUE(StartsWith(sent, R"({"id":"tx_)"));
  }
  // "on" sends true even when already muted.
  fake_->SetVolume(10, true);
  tv_->Poll();
  ASSERT_EQ(Cap(Dev(), "volume", "muted"), true);
  ASSERT_EQ(Err(Run("volume", "mute", "on")), "ok");
  EXPECT_THAT(fake_->Texts().back(), HasSubstr(R"("payload":{"mute":true})"));
}

TEST_F(TVTest, CommandRefusals) {
  struct Row {
    std::string cap, action;
    Json value;
    std::string want;
  };
  const std::string unsupported = core::ErrUnsupported().message();
  const Row rows[] = {
      {"volume", "set", "40", "volume needs a number"},
      {"volume", "set", nullptr, "volume needs a number"},
      {"volume", "set", std::nan(""), "volume needs a number"},
      {"volume", "set", 1e300, "volume needs a number"},
      {"volume", "set", 9223372036854775808.0, "volume needs a number"},
      {"nav", "key", "search", unsupported},
      {"soundmode", "set", "x", unsupported},
      {"media", "next", nullptr, unsupported},
  };
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  size_t before = fake_->Texts().size();
  for (const Row& r : rows) EXPECT_EQ(Err(Run(r.cap, r.action, r.value)), r.want) << r.action;
  EXPECT_EQ(fake_->Texts().size(), before);
}

TEST_F(TVTest, ButtonsOnThePointerSocket) {
  StartFake();
  // A listener where the TV's socketPath points: it must never be dialled.
  FakeTVOptions other;
  other.addr = "127.0.0.9";
  other.ws_port = fake_->ws_port();
  other.wss_port = -1;
  auto elsewhere = FakeTV::Start(other);
  ASSERT_TRUE(elsewhere.has_value()) << elsewhere.error().message();
  fake_->SetPointerPath(
      fmt::format("ws://127.0.0.9:{}/resources/x/netinput.pointer.sock", fake_->ws_port()));
  Attach();
  ASSERT_TRUE(Connected());

  EXPECT_EQ(Err(Run("nav", "key", "settings")), "ok");
  EXPECT_EQ(Err(Run("nav", "key", "ok")), "ok");
  EXPECT_EQ(Err(Run("media", "play_pause")), "ok");
  ASSERT_TRUE(fake_->AwaitFrame(
      [](const FakeTV::Frame& f) { return f.pointer && f.text == "type:button\nname:PLAY\n\n"; }));
  std::vector<std::string> pointer;
  for (const FakeTV::Frame& f : fake_->frames()) {
    if (f.pointer) pointer.push_back(f.text);
  }
  EXPECT_EQ(pointer,
            (std::vector<std::string>{"type:button\nname:MENU\n\n", "type:button\nname:ENTER\n\n",
                                      "type:button\nname:PLAY\n\n"}));
  EXPECT_EQ((*elsewhere)->accepted(), 0);
  // One pointer socket serves every press.
  EXPECT_EQ(fake_->AwaitText("getPointerInputSocket", 2, 20ms), false);
}

TEST_F(TVTest, NoPointerSocket) {
  StartFake();
  fake_->SetPointerPath("");
  Attach();
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Err(Run("nav", "key", "up")), "the TV gave no remote-key socket");
  fake_->SetPointerPath("http://127.0.0.2:1/x");
  EXPECT_EQ(Err(Run("nav", "key", "up")), "the TV gave no remote-key socket");
  // play_pause falls back to the play request.
  EXPECT_EQ(Err(Run("media", "play_pause")), "ok");
  EXPECT_TRUE(fake_->AwaitText("ssap://media.controls/play"));
}

TEST_F(TVTest, PollShowsAppsAndInputs) {
  struct Row {
    std::string app;
    std::string input, name;
  };
  const Row rows[] = {
      {"com.webos.app.hdmi1", "HDMI_1", "PlayStation"},
      {"netflix", "", "Netflix"},
      {"com.unknown.app", "", "com.unknown.app"},
      {"com.webos.app.home", "", "Home"},
      {"", "", "Home"},
  };
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(sink_->Await(
      kID, [](const core::Device& d) { return Cap(d, "apps", "options").size() == 3; }));
  for (const Row& r : rows) {
    fake_->SetForeground(r.app);
    tv_->Poll();
    core::Device d = Dev();
    EXPECT_EQ(Cap(d, "apps", "current"), r.app);
    EXPECT_EQ(Cap(d, "apps", "currentName"), r.name) << r.app;
    EXPECT_EQ(Cap(d, "input", "current"), r.input) << r.app;
  }
}

TEST_F(TVTest, PollReadsBothVolumeForms) {
  struct Row {
    Json payload;
    Json level, muted;
  };
  const Row rows[] = {
      {{{"volumeStatus", {{"volume", 7}, {"muteStatus", true}}}, {"volume", 99}}, 7, true},
      {{{"volume", 30}, {"muted", false}}, 30, false},
      {{{"volume", -1}, {"muted", true}}, 30, true},         // a negative level is not taken
      {{{"returnValue", false}, {"volume", 50}}, 30, true},  // a refusal changes nothing
  };
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  for (const Row& r : rows) {
    fake_->SetPayload("audio/getVolume", r.payload);
    tv_->Poll();
    core::Device d = Dev();
    EXPECT_EQ(Cap(d, "volume", "level"), r.level) << r.payload;
    EXPECT_EQ(Cap(d, "volume", "muted"), r.muted) << r.payload;
  }
}

TEST_F(TVTest, OfflineWithAndWithoutMAC) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> extra;
    std::string stored_later;  // extra "mac" set after Attach, as the API does
    bool online;
    std::string wake;  // the MAC woken by power.on, or the error
  };
  const Row rows[] = {
      {"no MAC", {{"key", "k"}}, "", false, kNeedMAC},
      {"MAC stored", {{"key", "k"}, {"mac", "AA-BB-CC-DD-EE-FF"}}, "", true, "aa:bb:cc:dd:ee:ff"},
      {"MAC stored later", {{"key", "k"}}, "3C5AB4123456", true, "3c:5a:b4:12:34:56"},
      {"MAC typed anew",
       {{"key", "k"}, {"mac", "AA-BB-CC-DD-EE-FF"}},
       "3C5AB4123456",
       true,
       "3c:5a:b4:12:34:56"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StartFake();
    fake_->StopListening();
    Attach(r.extra);
    if (!r.stored_later.empty()) sink_->Store(kID, "mac", r.stored_later);
    ASSERT_TRUE(Drive([&] {
      core::Device d = Dev();
      return Cap(d, "power", "on") == false && d.online == r.online &&
             d.error == (r.online ? "" : kOffText) && sink_->calls() > 1;
    }));
    EXPECT_EQ(Err(Run("volume", "up")), "the TV is off or not reachable");
    Status woke = Run("power", "on");
    if (woke) {
      std::lock_guard lock(mu_);
      ASSERT_EQ(woken_.size(), 1u);
      EXPECT_EQ(woken_[0], r.wake);
    } else {
      EXPECT_EQ(woke.error().message(), r.wake);
    }
    {
      std::lock_guard lock(mu_);
      woken_.clear();
    }
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

TEST_F(TVTest, LearnsTheMACAfterADial) {
  {
    std::lock_guard lock(mu_);
    mac_found_ = "10:20:30:40:50:60";
  }
  StartFake();
  Attach({});
  ASSERT_TRUE(sink_->Await(kID, [](const core::Device& d) { return d.online; }));
  ASSERT_TRUE(Eventually([&] { return sink_->Extra(kID, "mac") == "10:20:30:40:50:60"; }));
  EXPECT_THAT(tv_->Debug(), HasSubstr("mac \"10:20:30:40:50:60\""));
}

TEST_F(TVTest, IdleEndShowsNoFalseOff) {
  std::atomic<bool> refuse{false};
  options_.dial = [&](const Context& ctx, const std::string& url,
                      Duration timeout) -> Result<std::unique_ptr<netutil::WS>> {
    if (refuse) return Fail(Error("connection refused"));
    return netutil::DialWS(ctx, url, timeout, &clock_, nullptr);
  };
  StartFake();
  Attach();
  auto loaded = [&] {
    return sink_->Await(kID, [](const core::Device& d) {
      return Cap(d, "apps", "options").size() == 3 && Cap(d, "volume", "level") == 12;
    });
  };
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(loaded());
  const size_t seen = sink_->history().size();
  clock_.Advance(60s);  // no data frame for 60 s ends the connection
  ASSERT_TRUE(Drive([&] { return fake_->accepted() >= 2; }));
  ASSERT_TRUE(Connected());
  std::vector<core::Device> history = sink_->history();
  for (size_t i = seen; i < history.size(); ++i) {
    EXPECT_EQ(Cap(history[i], "power", "on"), true) << i;
  }

  // When the reconnect after an idle end fails, the TV shows off.
  ASSERT_TRUE(Eventually([&] { return fake_->AwaitText("getForegroundAppInfo", 2, 0s); }));
  refuse = true;
  clock_.Advance(60s);
  EXPECT_TRUE(Drive([&] { return Cap(Dev(), "power", "on") == false; }));
  EXPECT_EQ(Dev().error, kOffText);
}

// A TV that moved to its other card (Wi-Fi instead of cable) shows another
// device at its address, naming the MAC there beside Ask the TV, until the
// user pairs it there; from then on it connects on either card with its
// key and no prompt, and the card it last connected on is the one to wake
// it by.
TEST_F(TVTest, PairedOnBothCardsConnectsOnEither) {
  const std::string wired = "02:77:00:00:00:0a", wifi = "02:77:00:00:00:0b";
  StartFake();
  SetNeighbour(wifi);
  Attach({{"key", "fake-key-1"}, {"mac", wired}});
  ASSERT_TRUE(Drive([&] { return Dev().error == core::kOtherDeviceTVText; }));
  EXPECT_EQ(Cap(Dev(), "pair", "otherMac"), wifi);
  EXPECT_EQ(Cap(Dev(), "pair", "needed"), false);
  for (const std::string& t : fake_->Texts()) EXPECT_EQ(t.find("fake-key-1"), std::string::npos);

  EXPECT_EQ(Err(Run("pair", "start")), "ok");
  EXPECT_EQ(sink_->Extra(kID, "mac"), wifi + "," + wired);
  ASSERT_TRUE(Drive([&] { return Dev().online && Dev().error.empty(); }));
  EXPECT_EQ(Cap(Dev(), "pair", "otherMac"), nullptr);

  auto prompts = [&] {
    std::vector<std::string> t = fake_->Texts();
    return std::count(t.begin(), t.end(), RegisterMessage(""));
  };
  const long asked = prompts();
  size_t asked_keys = 0;  // registers with the key so far
  for (const std::string& t : fake_->Texts()) asked_keys += t == RegisterMessage("fake-key-1");
  for (const std::string& card : {wired, wifi}) {
    SCOPED_TRACE(card);
    SetNeighbour(card);
    const int accepted = fake_->accepted();
    fake_->CloseConnections();
    ASSERT_TRUE(Drive([&] {
      return fake_->accepted() > accepted && Dev().online && fake_->open() > 0 &&
             fake_->AwaitText(RegisterMessage("fake-key-1"), asked_keys + 1, 0s);
    }));
    ++asked_keys;
    EXPECT_EQ(Dev().error, "");
    EXPECT_EQ(prompts(), asked);
    EXPECT_TRUE(
        Eventually([&] { return sink_->Extra(kID, "mac").value_or("").starts_with(card); }));
  }
}

// A dial whose upgrade is never answered ends with Close, however long its
// own time-out: removing the TV or stopping the hub never waits it out.
TEST_F(TVTest, CloseEndsAHangingDial) {
  StartFake();
  fake_->HoldUpgrades(true);
  Attach();
  ASSERT_TRUE(fake_->AwaitHeldUpgrades(1));
  EXPECT_TRUE(ClosesWithClockStill(clock_, 10s, [&] { tv_->Close(); }))
      << "Close waited for the dial";
}

TEST_F(TVTest, CloseDuringADialPublishesNothing) {
  StartFake();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> dials{0};
  options_.dial = [&](const Context& ctx, const std::string& url, Duration timeout) {
    if (dials++ == 0) {
      entered.set_value();
      released.wait();
    }
    return netutil::DialWS(ctx, url, timeout, &clock_, nullptr);
  };
  Attach({{"key", "fake-key-1"}, {"mac", "aa:bb:cc:dd:ee:ff"}});
  entered.get_future().wait();
  // A wake task waits on the clock; Close ends it, which shows Close has begun.
  ASSERT_EQ(Err(Run("power", "on")), "ok");
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  const int calls = sink_->calls();
  const std::map<std::string, std::string> extras = sink_->Extras(kID);
  std::thread closer([&] { tv_->Close(); });
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 0; }));
  release.set_value();
  closer.join();
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_EQ(sink_->Extras(kID), extras);
  EXPECT_TRUE(fake_->Texts().empty());  // the socket was closed before registering
}

TEST_F(TVTest, CloseDuringAPairingPublishesNothing) {
  StartFake();
  fake_->SetPairingAnswer(FakeTV::Answer::kPrompt);
  Attach({});
  ASSERT_TRUE(sink_->Await(kID, [](const core::Device& d) { return d.online; }));
  auto pairing = std::async(std::launch::async, [&] { return Err(Run("pair", "start")); });
  ASSERT_TRUE(fake_->AwaitText(RegisterMessage("")));
  const int calls = sink_->calls();
  tv_->Close();
  fake_->Allow();  // too late: the socket is closed
  EXPECT_NE(pairing.get(), "ok");
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_TRUE(sink_->Extras(kID).empty());
}

TEST_F(TVTest, CloseEndsWaitingRequests) {
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  fake_->SetReply("audio/volumeUp", FakeTV::Reply::kNone);
  auto got = std::async(std::launch::async, [&] { return Err(Run("volume", "up")); });
  ASSERT_TRUE(fake_->AwaitText("audio/volumeUp"));
  tv_->Close();
  EXPECT_EQ(got.get(), "the TV disconnected");
}

}  // namespace
}  // namespace tx::lgtv
