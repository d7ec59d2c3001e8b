// The TV instance against the fake TV on 127.0.0.x, on a fake clock: the
// REST check and the states it shows, the channel's verdicts with a stored
// token and during a pairing, the apps after a connect, the commands on the
// wire, two channels after a pairing, the MAC address and waking, and Close
// racing a pairing or a connect.
#include "drivers/samsungtv/tv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "core/caps.h"
#include "testing/program/hub_program.h"
#include "testing/samsungtv/fake_tv.h"
#include "testing/sink/driver_test_util.h"
#include "testing/sink/recording_sink.h"

namespace tx::samsungtv {
namespace {

using testing::CapKey;
using testing::ClosesWithClockStill;
using testing::Eventually;
using testing::FakeSamsungTV;
using testing::FakeSamsungTVOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::StatusText;
using Verdict = FakeSamsungTV::Verdict;

constexpr char kID[] = "samsungtv-test";
constexpr char kNeedMAC[] =
    "to turn the TV on from here, the hub needs its MAC address: add it in Setup (the TV's "
    "Settings > Support > About This TV shows it)";
const std::map<std::string, std::string> kPaired = {{"paired", "1"}, {"token", "fake-token-1"}};

class TVTest : public ::testing::Test {
 protected:
  // A fake TV on `addr` with only its plain listener on a free port.
  void StartFake(FakeSamsungTVOptions o = {}) {
    if (o.port == 0 && o.tls_port == 0) o.tls_port = -1;
    auto f = FakeSamsungTV::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
  }

  // Attaches to the fake's plain port (or `port`) with the given extras.
  void Attach(std::map<std::string, std::string> extra = kPaired, int port = -1) {
    core::DeviceConfig c;
    c.id = kID;
    c.driver = "samsungtv";
    c.host = fake_->addr();
    c.port = port >= 0 ? port : fake_->port();
    c.extra = extra;
    auto sink = std::make_unique<testing::RecordingSink>();
    for (const auto& [k, v] : extra) sink->SetExtra(kID, k, v);
    sink_ = sink.get();
    TVOptions o;
    o.clock = &clock_;
    lan_.Fill(o);
    // Counts the channels whose handshake is done, so that tests move the
    // clock only once the verdict's wait has begun.
    o.dial = [this](const Context& ctx, const std::string& url, Duration timeout) {
      auto ws = netutil::DialWS(ctx, url, timeout, &clock_, nullptr);
      if (ws) ++dialed_;
      return ws;
    };
    o.dial_checked = [this](const Context& ctx, const std::string& url, Duration timeout,
                            const netutil::PeerCheck& check) {
      {
        std::lock_guard lock(tried_mu_);
        tried_.push_back(url);
      }
      auto ws = netutil::DialWS(ctx, url, timeout, &clock_, check);
      if (ws) ++dialed_;
      return ws;
    };
    tv_ = TV::Start(c, std::move(sink), o);
  }

  void TearDown() override { Reset(); }

  void Reset() {
    if (tv_) tv_->Close();
    tv_.reset();
    fake_.reset();
    dialed_ = 0;
  }

  // Starts a fake on `addr` with the TV's own plain and TLS ports, attaches
  // paired and returns the certificate print kept from the first
  // connection, or "" when none was kept.
  std::string AttachPinned(const std::string& addr) {
    FakeSamsungTVOptions o;
    o.addr = addr;
    o.port = 8001;
    o.tls_port = 8002;
    StartFake(o);
    if (!fake_) return "";
    Attach(kPaired, 0);
    if (!Connected()) return "";
    return Extra("tvcert").value_or("");
  }

  std::optional<std::string> Extra(const std::string& key) {
    std::map<std::string, std::string> extra = sink_->Extras(kID);
    auto it = extra.find(key);
    if (it == extra.end()) return std::nullopt;
    return it->second;
  }

  core::Device Dev() { return sink_->Device(kID).value_or(core::Device{}); }

  bool Await(const std::function<bool(const core::Device&)>& pred) {
    return sink_->Await(kID, pred);
  }

  // Waits until the channel is open and the apps arrived.
  bool Connected() {
    return Await([](const core::Device& d) {
      return d.online && CapKey(d, "pair", "needed") == false && CapKey(d, "power", "on") == true &&
             CapKey(d, "apps", "options").size() == 2;
    });
  }

  bool Drive(const std::function<bool()>& done, Duration step = 1s) {
    return testing::DriveClock(clock_, done, step);
  }

  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return testing::RunCommand(*tv_, kID, cap, action, std::move(value));
  }

  FakeClock clock_;
  std::unique_ptr<FakeSamsungTV> fake_;
  testing::RecordingSink* sink_ = nullptr;
  std::shared_ptr<TV> tv_;
  std::atomic<int> dialed_{0};
  std::mutex tried_mu_;
  std::vector<std::string> tried_;  // guarded by tried_mu_: every checked dial's URL
  testing::FakeLAN lan_;

  // Checked dials to URLs starting with `scheme`, from the `from`th on.
  long TriedSince(size_t from, std::string_view scheme) {
    std::lock_guard lock(tried_mu_);
    return std::count_if(tried_.begin() + static_cast<std::ptrdiff_t>(from), tried_.end(),
                         [&](const std::string& u) { return u.starts_with(scheme); });
  }
  size_t Tried() {
    std::lock_guard lock(tried_mu_);
    return tried_.size();
  }
};

TEST_F(TVTest, ConnectsWithTheStoredTokenAndLoadsApps) {
  StartFake();
  Attach();
  // The record as Attach publishes it, before any answer of the TV.
  EXPECT_EQ(
      json::Write(core::ToJson(Dev())),
      R"({"id":"samsungtv-test","driver":"samsungtv","kind":"tv","name":"Samsung TV","room":"",)"
      R"("host":"127.0.0.2","online":false,"caps":{"apps":{"current":"","options":[]},)"
      R"("input":{"current":"",)"
      R"("options":[{"id":"KEY_HDMI1","name":"HDMI 1"},{"id":"KEY_HDMI2","name":"HDMI 2"},)"
      R"({"id":"KEY_HDMI3","name":"HDMI 3"},{"id":"KEY_HDMI4","name":"HDMI 4"},)"
      R"({"id":"KEY_TV","name":"TV"}]},"media":{"active":true,"controls":["play","pause",)"
      R"("rew","ff"]},"nav":{"keys":["up","down","left","right","ok","back","home","menu",)"
      R"("info","exit","settings","source"]},"pair":{"kind":"prompt","needed":false},)"
      R"("power":{"on":false},"text":{},"volume":{"max":100,"muted":false,"step":1}}})");

  ASSERT_TRUE(Connected()) << json::Write(core::ToJson(Dev()));
  core::Device d = Dev();
  EXPECT_EQ(d.model, "UE43LS003");
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(json::Write(CapKey(d, "apps", "options")),
            R"([{"id":"111299001912","name":"YouTube"},{"id":"3201608010191","name":"Deezer"}])");
  ASSERT_EQ(fake_->Targets().size(), 1u);
  EXPECT_EQ(fake_->Targets()[0],
            "/api/v2/channels/samsung.remote.control?name=VGFybml4&token=fake-token-1");
  EXPECT_EQ(fake_->Texts()[0], AppsRequest());

  std::string debug = tv_->Debug();
  EXPECT_EQ(debug, fmt::format("rest http://127.0.0.2:{0}\nws [ws://127.0.0.2:{0}]\n"
                               "connected true\npaired true token true\nmac \"\"",
                               fake_->port()));
  EXPECT_THAT(debug, Not(HasSubstr("fake-token-1")));
}

TEST_F(TVTest, ChannelBasesInOrder) {
  struct Row {
    std::string addr;
    int port, tls_port;  // the fake's listeners (-1: none)
    int stored;          // the stored port
    bool tls;            // the channel that connects
  };
  const Row rows[] = {
      {"127.0.0.31", 8001, 8002, 0, true},
      {"127.0.0.32", 8001, 8002, 8001, true},
      {"127.0.0.33", 8001, -1, 8002, false},  // ws when wss fails
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addr);
    FakeSamsungTVOptions o;
    o.addr = r.addr;
    o.port = r.port;
    o.tls_port = r.tls_port;
    StartFake(o);
    Attach(kPaired, r.stored);
    ASSERT_TRUE(Connected());
    ASSERT_TRUE(fake_->AwaitText("ed.installedApp.get"));
    EXPECT_EQ(fake_->frames()[0].tls, r.tls);
    Reset();
  }
}

TEST_F(TVTest, KeptCertificateMeansNoTokenOnPlainSockets) {
  // A host that holds the address of a TV reached over TLS and answers only
  // on plain ws:// is never dialled there, so it never sees the token.
  ASSERT_FALSE(AttachPinned("127.0.0.35").empty());

  fake_.reset();
  FakeSamsungTVOptions plain;
  plain.addr = "127.0.0.35";
  plain.port = 8001;
  plain.tls_port = -1;
  StartFake(plain);
  const size_t from = Tried();
  ASSERT_TRUE(Drive([&] { return TriedSince(from, "wss://") >= 3; }));
  EXPECT_EQ(TriedSince(from, "ws://"), 0);
  EXPECT_TRUE(fake_->frames().empty());
  for (const std::string& target : fake_->Targets()) {
    EXPECT_THAT(target, Not(HasSubstr("token"))) << "the token reaches no plain socket";
  }

  // Asked to pair, the hub may ask whoever answers there, without the token.
  fake_->SetToken("plain-token");
  EXPECT_EQ(StatusText(Run("pair", "start")), "ok");
  ASSERT_FALSE(fake_->Targets().empty());
  for (const std::string& target : fake_->Targets()) {
    EXPECT_THAT(target, Not(HasSubstr("fake-token-1")));
  }
  EXPECT_EQ(Extra("token"), "plain-token");
}

TEST_F(TVTest, PinsTheTVCertificateAndRefusesAnother) {
  const std::string pin = AttachPinned("127.0.0.34");
  ASSERT_EQ(pin.size(), 64u);

  // Another TV (a new certificate) takes the address.
  fake_.reset();
  FakeSamsungTVOptions o;
  o.addr = "127.0.0.34";
  o.port = 8001;
  o.tls_port = 8002;
  StartFake(o);
  fake_->SetToken("other-token");
  ASSERT_TRUE(Drive([&] { return Dev().error == core::kTVReplacedText; }));
  core::Device d = Dev();
  EXPECT_FALSE(d.online);
  EXPECT_EQ(CapKey(d, "pair", "needed"), true);
  for (const std::string& target : fake_->Targets()) {
    EXPECT_THAT(target, Not(HasSubstr("channels"))) << "no channel request reaches it";
  }
  EXPECT_TRUE(fake_->frames().empty());
  EXPECT_EQ(Extra("token"), "fake-token-1");
  EXPECT_EQ(StatusText(Run("nav", "key", "up")), "the TV is off or not reachable");

  // The user pairs again: the new TV is asked without the old TV's token,
  // and its certificate is the one kept from now on.
  EXPECT_EQ(StatusText(Run("pair", "start")), "ok");
  std::vector<std::string> targets = fake_->Targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), "/api/v2/channels/samsung.remote.control?name=VGFybml4");
  EXPECT_EQ(Extra("token"), "other-token");
  const std::optional<std::string> new_pin = Extra("tvcert");
  ASSERT_TRUE(new_pin.has_value());
  EXPECT_EQ(new_pin->size(), 64u);
  EXPECT_NE(*new_pin, pin);
  ASSERT_TRUE(Connected());
  EXPECT_EQ(Dev().error, "");
}

TEST_F(TVTest, RestCheckStates) {
  struct Row {
    std::string name;
    std::function<void(FakeSamsungTV&)> setup;
    std::map<std::string, std::string> extra;
    bool online, on;
    std::string error;
    std::optional<std::string> mac;               // the stored "mac" afterwards
    bool channel;                                 // a channel opens
    std::string neighbour = "10:20:30:40:50:60";  // the neighbour table's MAC
  };
  const std::map<std::string, std::string> unpaired = {{"paired", ""}};
  const Row rows[] = {
      {"no PowerState is on", [](FakeSamsungTV&) {}, kPaired, true, true, "", "10:20:30:40:50:60",
       true},
      {"on, not paired", [](FakeSamsungTV&) {}, unpaired, true, true, "", "10:20:30:40:50:60",
       false},
      {"PowerState on", [](FakeSamsungTV& f) { f.SetPowerState("On"); }, kPaired, true, true, "",
       "10:20:30:40:50:60", true},
      {"standby", [](FakeSamsungTV& f) { f.SetPowerState("Standby"); }, kPaired, true, false, "",
       "10:20:30:40:50:60", false},
      // The captured TVs are wired and report a Wi-Fi MAC, which does not
      // wake them: the neighbour table's MAC comes first.
      {"a wired TV's wifiMac gives way to the neighbour's",
       [](FakeSamsungTV& f) {
         f.SetPowerState("standby");
         f.SetWifiMac("AA-BB-CC-00-11-22");
       },
       kPaired, true, false, "", "10:20:30:40:50:60", false},
      {"wifiMac stored when nothing else is known",
       [](FakeSamsungTV& f) {
         f.SetPowerState("standby");
         f.SetWifiMac("AA-BB-CC-00-11-22");
       },
       kPaired, true, false, "", "aa:bb:cc:00:11:22", false, ""},
      {"a wireless TV's wifiMac",
       [](FakeSamsungTV& f) {
         f.SetPowerState("standby");
         f.SetWifiMac("AA-BB-CC-00-11-22");
         f.SetNetworkType("wireless");
       },
       kPaired, true, false, "", "aa:bb:cc:00:11:22", false, ""},
      {"bad status", [](FakeSamsungTV& f) { f.SetStatus(503, "Service Unavailable"); }, kPaired,
       false, false, kOffText, std::nullopt, false},
      {"not a Samsung TV", [](FakeSamsungTV& f) { f.SetBody(R"({"id":"x"})"); }, kPaired, false,
       false, kOffText, std::nullopt, false},
      {"bad status, MAC known",
       [](FakeSamsungTV& f) { f.SetStatus(404, "Not Found"); },
       {{"token", "t"}, {"mac", "aa:bb:cc:dd:ee:ff"}},
       true,
       false,
       "",
       "aa:bb:cc:dd:ee:ff",
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    lan_.SetMAC(r.neighbour);
    StartFake();
    r.setup(*fake_);
    Attach(r.extra);
    ASSERT_TRUE(fake_->AwaitRest(1));
    ASSERT_TRUE(Await([&](const core::Device& d) {
      return d.online == r.online && CapKey(d, "power", "on") == r.on && d.error == r.error &&
             sink_->calls() > 1;
    })) << json::Write(core::ToJson(Dev()));
    if (r.channel) {
      ASSERT_TRUE(Connected());
    } else {
      // The next passes of the loop still open nothing.
      ASSERT_TRUE(Drive([&] { return fake_->rest_requests() >= 3; }));
      EXPECT_EQ(fake_->Targets().size(), 0u);
    }
    EXPECT_EQ(Dev().model, r.error.empty() && r.name != "bad status, MAC known" ? "UE43LS003" : "");
    EXPECT_EQ(CapKey(Dev(), "pair", "needed"), r.extra.contains("token") ? false : true);
    EXPECT_EQ(Extra("mac"), r.mac);
    Reset();
  }
}

TEST_F(TVTest, VerdictsWithAStoredToken) {
  struct Row {
    Verdict verdict;
    std::string tv_token;  // the token the TV issues
    bool connects;
    std::optional<std::string> paired, token;  // stored afterwards
  };
  const Row rows[] = {
      {Verdict::kConnect, "fake-token-1", true, "1", "fake-token-1"},
      {Verdict::kConnect, "fake-token-2", true, "1", "fake-token-2"},
      {Verdict::kConnectNoToken, "fake-token-2", true, "1", "fake-token-1"},
      {Verdict::kTimeOut, "fake-token-1", false, "", ""},
      {Verdict::kUnauthorized, "fake-token-1", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(r.verdict) << " " << r.tv_token);
    StartFake();
    fake_->SetVerdict(r.verdict);
    fake_->SetToken(r.tv_token);
    Attach();
    if (r.connects) {
      ASSERT_TRUE(Connected());
    } else {
      ASSERT_TRUE(Await([](const core::Device& d) { return CapKey(d, "pair", "needed") == true; }));
      // Not paired any more: the later passes open no channel.
      ASSERT_TRUE(Drive([&] { return fake_->rest_requests() >= 3; }));
      EXPECT_EQ(fake_->Targets().size(), 1u);
      EXPECT_EQ(StatusText(Run("volume", "up")), "pair with the TV first: tap Ask the TV");
      EXPECT_THAT(tv_->Debug(), HasSubstr("paired false token false"));
    }
    EXPECT_EQ(Extra("paired"), r.paired);
    EXPECT_EQ(Extra("token"), r.token);
    Reset();
  }
}

TEST_F(TVTest, NoVerdictInSixSecondsChangesNothing) {
  StartFake();
  fake_->SetVerdict(Verdict::kNone);
  Attach();
  ASSERT_TRUE(Eventually([&] { return dialed_ == 1; }));
  ASSERT_TRUE(Await([](const core::Device& d) { return d.online; }));
  const core::Device before = Dev();
  const int calls = sink_->calls();
  clock_.Advance(5s);
  EXPECT_EQ(fake_->open(), 1);
  clock_.Advance(1s);
  // The channel is closed and the next pass (1 s later) tries again.
  ASSERT_TRUE(Drive([&] { return fake_->Targets().size() >= 2; }, 500ms));
  EXPECT_EQ(fake_->Targets().size(), 2u);
  EXPECT_EQ(core::ToJson(Dev()), core::ToJson(before));
  EXPECT_EQ(Extra("paired"), "1");
  EXPECT_EQ(Extra("token"), "fake-token-1");
  EXPECT_GE(sink_->calls(), calls);
}

TEST_F(TVTest, VerdictsDuringAPairing) {
  struct Row {
    Verdict verdict;
    std::string want;
    std::optional<std::string> paired, token;  // stored afterwards
  };
  const Row rows[] = {
      {Verdict::kConnect, "ok", "1", "fake-token-1"},
      {Verdict::kTimeOut, ErrRefused().message(), std::nullopt, std::nullopt},
      {Verdict::kUnauthorized, ErrRefused().message(), std::nullopt, std::nullopt},
      {Verdict::kNone, "nobody chose Allow on the TV in time", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.verdict));
    StartFake();
    fake_->SetVerdict(r.verdict);
    Attach({});
    ASSERT_TRUE(Await([](const core::Device& d) {
      return d.online && CapKey(d, "pair", "needed") == true && CapKey(d, "power", "on") == true;
    }));
    EXPECT_EQ(fake_->Targets().size(), 0u);  // not paired: no channel
    auto pairing = std::async(std::launch::async, [&] { return StatusText(Run("pair", "start")); });
    ASSERT_TRUE(fake_->AwaitTargets(1));
    EXPECT_EQ(fake_->Targets()[0], "/api/v2/channels/samsung.remote.control?name=VGFybml4");
    if (r.verdict == Verdict::kNone) {
      ASSERT_TRUE(Eventually([&] { return dialed_ == 1; }));
      EXPECT_EQ(StatusText(Run("pair", "start")), "already asking: choose Allow on the TV");
      clock_.Advance(59s);
      EXPECT_EQ(pairing.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      clock_.Advance(1s);
    }
    EXPECT_EQ(pairing.get(), r.want);
    EXPECT_EQ(Extra("paired"), r.paired);
    EXPECT_EQ(Extra("token"), r.token);
    EXPECT_EQ(CapKey(Dev(), "pair", "needed"), r.want != "ok");
    if (r.want == "ok") {
      ASSERT_TRUE(Connected());
      EXPECT_EQ(StatusText(Run("nav", "key", "up")), "ok");
      EXPECT_TRUE(fake_->AwaitText("KEY_UP"));
    }
    Reset();
  }
}

// Another home's TV at the same address, or the address handed to another
// device: the token goes only to the TV whose MAC is stored, and stays
// stored; a pairing the user asks for takes the device there now.
TEST_F(TVTest, TokenGoesOnlyToTheTVWithTheStoredMAC) {
  lan_.SetNeighbour("aa:bb:cc:dd:ee:99");
  StartFake();
  std::map<std::string, std::string> extra = kPaired;
  extra["mac"] = "aa:bb:cc:dd:ee:01";
  Attach(extra);
  auto other = [](const core::Device& d) {
    return !d.online && d.error == core::kOtherDeviceTVText && CapKey(d, "power", "on") == false &&
           CapKey(d, "pair", "otherMac") == "aa:bb:cc:dd:ee:99";
  };
  ASSERT_TRUE(Await(other));
  ASSERT_TRUE(Drive([&] { return fake_->rest_requests() >= 3; }));
  EXPECT_TRUE(other(Dev())) << Dev().error;
  EXPECT_TRUE(fake_->Targets().empty());  // no channel, so no token
  EXPECT_EQ(Extra("token"), "fake-token-1");

  // Back at home everything reconnects by itself.
  lan_.SetNeighbour("AA:BB:CC:DD:EE:01");
  // The clock moves on until the channel is open (an attempt whose verdict
  // the moving clock overtook is followed by another).
  ASSERT_TRUE(Drive([&] {
    core::Device d = Dev();
    return d.online && CapKey(d, "pair", "needed") == false && CapKey(d, "power", "on") == true &&
           !fake_->Targets().empty();
  }));
  EXPECT_EQ(fake_->Targets()[0],
            "/api/v2/channels/samsung.remote.control?name=VGFybml4&token=fake-token-1");
  EXPECT_EQ(CapKey(Dev(), "pair", "otherMac"), nullptr);
  Reset();

  // Asked to pair with the device that has the address now, the hub asks it
  // without the token and then keeps its MAC beside the one of before.
  lan_.SetNeighbour("aa:bb:cc:dd:ee:99");
  StartFake();
  Attach(extra);
  ASSERT_TRUE(Await(other));
  EXPECT_EQ(StatusText(Run("pair", "start")), "ok");
  ASSERT_FALSE(fake_->Targets().empty());
  EXPECT_EQ(fake_->Targets()[0], "/api/v2/channels/samsung.remote.control?name=VGFybml4");
  EXPECT_EQ(Extra("mac"), "aa:bb:cc:dd:ee:99,aa:bb:cc:dd:ee:01");
  ASSERT_TRUE(Drive([&] { return Dev().online && Dev().error.empty(); }));
  EXPECT_EQ(CapKey(Dev(), "pair", "otherMac"), nullptr);

  // It was the same TV on its other card: back on the first, it connects
  // with its token, no prompt, and that card is the one to wake it by.
  // (Only a channel that the token opened there moves that card first.)
  lan_.SetNeighbour("aa:bb:cc:dd:ee:01");
  fake_->CloseConnections();
  ASSERT_TRUE(
      Drive([&] { return Dev().online && Extra("mac") == "aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:99"; }));
  EXPECT_TRUE(fake_->Targets().back().ends_with("&token=fake-token-1"));
}

// A channel whose upgrade is never answered ends with Close, however long
// its own time-out: removing the TV or stopping the hub never waits it out.
TEST_F(TVTest, CloseEndsAHangingDial) {
  StartFake();
  fake_->HoldUpgrades(true);
  Attach();
  ASSERT_TRUE(fake_->AwaitHeldUpgrades(1));
  EXPECT_TRUE(ClosesWithClockStill(clock_, 10s, [&] { tv_->Close(); }))
      << "Close waited for the dial";
}

TEST_F(TVTest, PairStartWhileConnectedSendsNothing) {
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  const size_t frames = fake_->frames().size();
  EXPECT_EQ(StatusText(Run("pair", "start")), "ok");
  EXPECT_EQ(fake_->Targets().size(), 1u);
  EXPECT_EQ(fake_->frames().size(), frames);
}

TEST_F(TVTest, OlderReaderLeavesTheNewerChannel) {
  StartFake();
  Attach({});
  ASSERT_TRUE(Await([](const core::Device& d) { return d.online; }));
  ASSERT_EQ(StatusText(Run("pair", "start")), "ok");
  ASSERT_TRUE(fake_->AwaitText("ed.installedApp.get"));
  // The loop's next pass (a poll cuts its pause short) opens its own
  // channel with the token.
  tv_->Poll();
  ASSERT_TRUE(fake_->AwaitTargets(2));
  EXPECT_THAT(fake_->Targets()[1], HasSubstr("&token=fake-token-1"));
  ASSERT_TRUE(fake_->AwaitText("ed.installedApp.get", 2));
  const int pairing_conn = fake_->frames()[0].conn;
  const int newer_conn = fake_->frames().back().conn;
  ASSERT_NE(pairing_conn, newer_conn);
  // Each open channel's ping task waits on the clock; the pairing
  // channel's ends with its reader.
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 2; }));
  fake_->CloseConnection(pairing_conn);
  ASSERT_TRUE(Eventually([&] { return clock_.Waiters() == 1; }));
  EXPECT_EQ(StatusText(Run("nav", "key", "up")), "ok");
  ASSERT_TRUE(fake_->AwaitText("KEY_UP"));
  EXPECT_EQ(fake_->frames().back().conn, newer_conn);
  EXPECT_THAT(tv_->Debug(), HasSubstr("connected true"));
}

TEST_F(TVTest, Commands) {
  struct Row {
    std::string cap, action;
    Json value;
    std::string want;  // "ok" or the error
    std::string sent;  // the frame sent, "" for none
    std::string key;   // a capability key afterwards, "cap.key"
    Json after;
  };
  const std::string unsupported = core::ErrUnsupported().message();
  const Row rows[] = {
      {"nav", "key", "up", "ok", KeyMessage("KEY_UP"), "", nullptr},
      {"nav", "key", "search", unsupported, "", "", nullptr},
      {"media", "next", nullptr, "ok", KeyMessage("KEY_FF"), "", nullptr},
      {"media", "prev", nullptr, "ok", KeyMessage("KEY_REWIND"), "", nullptr},
      {"media", "play_pause", nullptr, "ok", KeyMessage("KEY_PLAY"), "", nullptr},
      {"media", "stop", nullptr, unsupported, "", "", nullptr},
      {"volume", "up", nullptr, "ok", KeyMessage("KEY_VOLUP"), "", nullptr},
      {"volume", "down", nullptr, "ok", KeyMessage("KEY_VOLDOWN"), "", nullptr},
      {"volume", "set", 20, "Samsung TVs only take volume up and down", "", "", nullptr},
      {"volume", "mute", "off", "ok", "", "volume.muted", false},
      {"volume", "mute", "on", "ok", KeyMessage("KEY_MUTE"), "volume.muted", true},
      {"volume", "mute", "on", "ok", "", "volume.muted", true},
      {"volume", "mute", nullptr, "ok", KeyMessage("KEY_MUTE"), "volume.muted", false},
      {"input", "set", "KEY_HDMI2", "ok", KeyMessage("KEY_HDMI2"), "input.current", "KEY_HDMI2"},
      {"input", "set", "HDMI2", unsupported, "", "input.current", "KEY_HDMI2"},
      {"apps", "launch", "3201608010191", "ok", LaunchMessage("3201608010191"), "apps.currentName",
       "Deezer"},
      {"apps", "refresh", nullptr, "ok", AppsRequest(), "", nullptr},
      {"text", "send", "hi", "ok", TextMessage("hi"), "", nullptr},
      {"text", "send", "", "ok", TextMessage(""), "", nullptr},
      {"soundmode", "set", "x", unsupported, "", "", nullptr},
      {"power", "off", nullptr, "ok", KeyMessage("KEY_POWER"), "power.on", false},
      {"power", "off", nullptr, "ok", "", "power.on", false},
  };
  StartFake();
  Attach();
  ASSERT_TRUE(Connected());
  ASSERT_TRUE(fake_->AwaitText("ed.installedApp.get"));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cap + "." + r.action + " " + json::Write(r.value));
    const size_t before = fake_->Texts().size();
    ASSERT_EQ(StatusText(Run(r.cap, r.action, r.value)), r.want);
    if (r.sent.empty()) {
      EXPECT_FALSE(fake_->AwaitText("\"", before + 1, 20ms));
    } else {
      ASSERT_TRUE(fake_->AwaitText("\"", before + 1));
      EXPECT_EQ(fake_->Texts()[before], r.sent);
    }
    if (!r.key.empty()) {
      std::vector<std::string> parts = Split(r.key, ".");
      EXPECT_EQ(CapKey(Dev(), parts[0], parts[1]), r.after);
    }
  }
}

TEST_F(TVTest, SendingWithoutAChannel) {
  struct Row {
    std::map<std::string, std::string> extra;
    std::string want;
  };
  const Row rows[] = {
      {kPaired, "the TV is off or not reachable"},
      {{{"paired", ""}}, "pair with the TV first: tap Ask the TV"},
  };
  for (const Row& r : rows) {
    StartFake();
    fake_->StopListening();
    Attach(r.extra);
    EXPECT_EQ(StatusText(Run("nav", "key", "up")), r.want);
    EXPECT_EQ(StatusText(Run("text", "send", "x")), r.want);
    EXPECT_EQ(StatusText(Run("apps", "refresh")), "ok");  // its error is ignored
    EXPECT_EQ(StatusText(Run("pair", "start")), "can't reach the TV: is it on?");
    Reset();
  }
}

// A message longer than any TV's (a 2 MiB app list) is refused at the
// socket: the channel is dropped and dialled again, and no apps land.
TEST_F(TVTest, OverlongMessageDropsTheChannel) {
  StartFake();
  ASSERT_TRUE(fake_->UseApps("huge"));
  Attach();
  ASSERT_TRUE(fake_->AwaitText("ed.installedApp.get"));
  // Dropped at once, with no time passing on the TV's clock.
  ASSERT_TRUE(testing::Eventually([&] { return fake_->open() == 0; }));
  ASSERT_TRUE(Drive([&] { return fake_->accepted() >= 2; }));
  EXPECT_TRUE(CapKey(Dev(), "apps", "options").empty());
}

TEST_F(TVTest, AwayWithAndWithoutAMAC) {
  // The MAC address stored at Attach, or stored later (as the API does), and
  // what power.toggle then does: a wake-up for that address, or the error.
  struct Row {
    std::string at_attach, later;
    std::string toggle;
  };
  const Row rows[] = {
      {"", "", kNeedMAC},
      {"AA-BB-CC-DD-EE-FF", "", "woke aa:bb:cc:dd:ee:ff"},
      {"", "3C5AB4123456", "woke 3c:5a:b4:12:34:56"},
      {"AA-BB-CC-DD-EE-FF", "3C5AB4123456", "woke 3c:5a:b4:12:34:56"},  // typed anew
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.at_attach + r.later);
    StartFake();
    fake_->StopListening();
    std::map<std::string, std::string> extra = {{"token", "t"}};
    if (!r.at_attach.empty()) extra["mac"] = r.at_attach;
    Attach(extra);
    if (!r.later.empty()) sink_->SetExtra(kID, "mac", r.later);
    const bool known = !r.at_attach.empty() || !r.later.empty();
    // Away: woken from here when a MAC address is known, else the status text.
    ASSERT_TRUE(Drive([&] {
      core::Device d = Dev();
      return sink_->calls() > 1 && CapKey(d, "power", "on") == false && d.online == known &&
             d.error == (known ? "" : kOffText);
    }));
    Status s = Run("power", "toggle");
    std::string got = StatusText(s);
    if (s) got = "woke " + Join(lan_.TakeWoken(), " ");
    EXPECT_EQ(got, r.toggle);
    Reset();
  }
}

TEST(MACToLearnTest, TheNeighbourTableBeatsTheWiFiMACAndATypedOneStays) {
  struct Case {
    const char* what;
    std::string stored, wifi, network, neighbour;
    std::string learnt;  // "": the stored one stays
    bool asked;          // the neighbour table was looked at
  };
  const std::string typed = "3c:5a:b4:12:34:56", wifi = "aa:bb:cc:00:11:22",
                    wired = "10:20:30:40:50:60";
  const Case cases[] = {
      {"nothing stored: the neighbour's", "", wifi, "wired", wired, wired, true},
      {"nothing stored, no neighbour: the Wi-Fi MAC", "", wifi, "wired", "", wifi, true},
      {"nothing known at all", "", "", "", "", "", true},
      {"a typed MAC stays", typed, wifi, "wired", wired, "", false},
      {"a typed MAC stays on Wi-Fi too", typed, wifi, "wireless", wired, "", false},
      {"a Wi-Fi MAC learnt for a wired TV is mended", wifi, wifi, "wired", wired, wired, true},
      {"also when the TV names no network", wifi, wifi, "", wired, wired, true},
      {"but kept while nothing better is known", wifi, wifi, "wired", "", "", true},
      {"and kept for a wireless TV", wifi, wifi, "wireless", wired, "", false},
      {"the neighbour's, already stored", wired, wifi, "wired", wired, "", false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    std::string got = MACToLearn(c.stored, c.wifi, c.network, [&] {
      asked = true;
      return c.neighbour;
    });
    EXPECT_EQ(got, c.learnt) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST_F(TVTest, TypedMACSurvivesChecksAndARestartAndWakesTheTV) {
  lan_.SetMAC("10:20:30:40:50:60");
  std::string stored = "3C-5A-B4-12-34-56";  // as typed
  for (int run = 1; run <= 2; ++run) {       // the second as after a restart
    SCOPED_TRACE(run);
    StartFake();
    ASSERT_TRUE(fake_->UseModel("UE48JU6400").has_value());  // wired, with a Wi-Fi MAC
    fake_->SetPowerState("standby");
    Attach({{"token", "t"}, {"mac", stored}});
    ASSERT_TRUE(Drive([&] { return fake_->rest_requests() >= 3; }));
    EXPECT_EQ(Extra("mac"), "3C-5A-B4-12-34-56");
    ASSERT_EQ(StatusText(Run("power", "on")), "ok");
    EXPECT_EQ(lan_.TakeWoken(), std::vector<std::string>{"3c:5a:b4:12:34:56"});
    stored = Extra("mac").value_or("");
    Reset();
  }
}

TEST_F(TVTest, WakeKicksTheLoop) {
  StartFake();
  fake_->SetPowerState("standby");  // no channel: the loop only checks
  Attach({{"token", "t"}, {"mac", "aa:bb:cc:dd:ee:ff"}});
  // Checks after the pauses of 1 and 2 s; the loop then pauses 4 s.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(fake_->AwaitRest(i));
    if (i == 3) break;
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(i * 1s);
  }
  ASSERT_EQ(StatusText(Run("power", "on")), "ok");
  EXPECT_EQ(lan_.TakeWoken(), std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  // Eight kicks, 2 s apart, each a check sooner than the loop's own pause.
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(clock_.AwaitWaiters(2)) << i;
    clock_.Advance(2s);
    ASSERT_TRUE(fake_->AwaitRest(3 + i)) << i;
  }
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(2s);
  EXPECT_FALSE(fake_->AwaitRest(12, 50ms));
}

TEST_F(TVTest, CloseDuringAPairingPublishesNothing) {
  StartFake();
  fake_->SetVerdict(Verdict::kNone);
  Attach({});
  ASSERT_TRUE(Await([](const core::Device& d) { return d.online; }));
  auto pairing = std::async(std::launch::async, [&] { return StatusText(Run("pair", "start")); });
  ASSERT_TRUE(fake_->AwaitTargets(1));
  const int calls = sink_->calls();
  tv_->Close();
  EXPECT_NE(pairing.get(), "ok");
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_EQ(Extra("token"), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return fake_->open() == 0; }));
}

TEST_F(TVTest, CloseDuringAConnectPublishesNothing) {
  StartFake();
  fake_->SetVerdict(Verdict::kPrompt);
  Attach();
  ASSERT_TRUE(fake_->AwaitTargets(1));
  const int calls = sink_->calls();
  tv_->Close();
  fake_->Allow();  // too late: the channel is closed
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_TRUE(Eventually([&] { return fake_->open() == 0; }));
  EXPECT_EQ(Extra("token"), "fake-token-1");
}

}  // namespace
}  // namespace tx::samsungtv
