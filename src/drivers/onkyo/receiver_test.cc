// The receiver against the fake receiver on 127.0.0.2, on a fake clock.
#include "drivers/onkyo/receiver.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/caps.h"
#include "drivers/onkyo/eiscp.h"
#include "netutil/conn.h"
#include "testing/onkyo/fake_receiver.h"
#include "testing/onkyo/recording_sink.h"

namespace tx::onkyo {
namespace {

using testing::FakeReceiver;
using testing::FakeReceiverOptions;
using testing::RecordingSink;

constexpr char kId[] = "onkyo-127-0-0-2";
constexpr char kZone2[] = "onkyo-127-0-0-2-zone2";
constexpr char kRefused[] =
    "The receiver turned the connection down. Turn it off at the wall for 30 seconds, then on "
    "again.";

FakeReceiverOptions Model(const std::string& model) {
  FakeReceiverOptions o;
  o.model = model;
  return o;
}

class ReceiverTest : public ::testing::Test {
 protected:
  void StartFake(FakeReceiverOptions o = {}) {
    o.clock = &clock_;
    auto f = FakeReceiver::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    // A sound-mode answer starts a timed tone query; most tests do without.
    fake_->Script("LMDQSTN", {});
  }

  ReceiverOptions Options() {
    ReceiverOptions o;
    o.clock = &clock_;
    o.query_gap = 0s;
    return o;
  }

  void Attach(ReceiverOptions o, const std::string& name = "") {
    core::DeviceConfig cfg;
    cfg.id = kId;
    cfg.driver = "onkyo";
    cfg.host = "127.0.0.2";
    cfg.port = fake_->port();
    cfg.name = name;
    auto sink = std::make_unique<RecordingSink>();
    sink_ = sink.get();
    rcv_ = Receiver::Start(cfg, std::move(sink), std::move(o));
  }

  // Attaches and waits until all start-up queries have arrived.
  void AttachConnected(ReceiverOptions o, const std::string& name = "") {
    Attach(std::move(o), name);
    ASSERT_TRUE(fake_->AwaitReceived(StartupQueries().size()));
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
    // Pushed after the answers to the start-up queries: once it shows, they
    // have all been read.
    fake_->Push("NALsettled");
    ASSERT_TRUE(sink_->AwaitCap(kId, "media", "album", "settled"));
  }

  // Messages received after the start-up queries.
  std::vector<std::string> After(size_t skip) {
    std::vector<std::string> all = fake_->messages();
    return std::vector<std::string>(all.begin() + std::min(skip, all.size()), all.end());
  }

  void TearDown() override {
    if (rcv_) rcv_->Close();
  }

  FakeClock clock_;
  std::unique_ptr<FakeReceiver> fake_;
  RecordingSink* sink_ = nullptr;
  std::shared_ptr<Receiver> rcv_;
};

TEST_F(ReceiverTest, StartupQueriesInOrderAndSpaced) {
  StartFake();
  ReceiverOptions o = Options();
  o.query_gap = 40ms;
  Attach(o);
  const auto& queries = StartupQueries();
  ASSERT_EQ(queries.size(), 27u);
  for (size_t i = 1; i < queries.size(); ++i) {
    ASSERT_TRUE(fake_->AwaitReceived(i));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(40ms);
  }
  ASSERT_TRUE(fake_->AwaitReceived(queries.size()));
  auto got = fake_->received();
  ASSERT_EQ(got.size(), queries.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, queries[i]);
    EXPECT_EQ(got[i].at - got[0].at, 40ms * static_cast<int>(i)) << queries[i];
  }
  EXPECT_EQ(std::string(queries.front()), "NRIQSTN");
  EXPECT_EQ(std::string(queries.back()), "ZTNQSTN");
}

TEST_F(ReceiverTest, AppliesMessages) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  struct Case {
    std::string push;
    std::string id;
    std::string cap;
    std::string key;
    Json want;
  };
  const Case cases[] = {
      {"PWR01", kId, "power", "on", true},
      {"PWR00", kId, "power", "on", false},
      {"PWRN/A", kId, "power", "on", false},
      {"PWR01", kId, "power", "on", true},
      {"AMT01", kId, "volume", "muted", true},
      {"MVL28", kId, "volume", "level", 20.0},
      {"MVLUP", kId, "volume", "level", 20.0},
      {"SLI2b", kId, "input", "current", "2B"},
      {"SLI2b", kId, "input", "label", "NET"},
      {"SLI2b", kId, "media", "active", true},
      {"SLI10", kId, "input", "label", "BD/DVD"},
      {"SLI10", kId, "media", "active", false},
      {"SLIFF", kId, "input", "label", "FF"},
      {"LMD0c", kId, "soundmode", "label", "All Ch Stereo"},
      {"LMD99", kId, "soundmode", "label", "Mode 99"},
      {"NSTp--", kId, "media", "state", "paused"},
      {"NTM00:01:23/00:04:56", kId, "media", "rate", 0.0},
      {"NTM00:01:23/00:04:56", kId, "media", "duration", 296.0},
      {"NSTP--", kId, "media", "state", "playing"},
      {"NTM01:23/--:--", kId, "media", "rate", 1.0},
      {"NTM01:23/--:--", kId, "media", "live", true},
      {"NTM--:--/--:--", kId, "media", "position", 83.0},
      {"NTI  Song  ", kId, "media", "title", "Song"},
      {"NATArtist", kId, "media", "subtitle", "Artist"},
      {"NALAlbum", kId, "media", "album", "Album"},
      {"ZPW01", kZone2, "power", "on", true},
      {"ZVL1E", kZone2, "volume", "level", 15.0},
      {"SLZ80", kZone2, "input", "label", "Same as main room"},
  };
  for (const Case& c : cases) {
    fake_->Push(c.push);
    EXPECT_TRUE(sink_->AwaitCap(c.id, c.cap, c.key, c.want))
        << c.push << " -> " << c.cap << "." << c.key << " " << c.want.dump() << ", have "
        << sink_->Device(c.id).value_or(core::Device{}).caps.dump();
  }
  // Each sound-mode change asks for the tone settings 300 ms later.
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  clock_.Advance(300ms);
  EXPECT_TRUE(fake_->AwaitMessage("TFRQSTN", 3));
}

TEST_F(ReceiverTest, ReceiverInfoTunesTheRecords) {
  StartFake(Model("TX-NR676E"));
  AttachConnected(Options());
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.model.empty(); }));
  core::Device main = *sink_->Device(kId);
  EXPECT_EQ(main.model, "TX-NR676E");
  EXPECT_EQ(main.name, "Onkyo TX-NR676E");
  EXPECT_EQ(main.kind, "receiver");
  EXPECT_EQ(main.caps["volume"]["max"], 82.0);
  EXPECT_EQ(main.caps["volume"]["safeMax"], 61.5);
  EXPECT_EQ(main.caps["volume"]["step"], 0.5);
  EXPECT_EQ(main.caps["input"]["options"].size(), 13u);

  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return !d.model.empty(); }));
  core::Device z2 = *sink_->Device(kZone2);
  EXPECT_EQ(z2.parent, kId);
  EXPECT_EQ(sink_->Owner(kZone2), kId);
  EXPECT_EQ(z2.kind, "speaker");
  EXPECT_EQ(z2.host, "127.0.0.2");
  EXPECT_EQ(z2.name, "TX-NR676E Zone 2");
  EXPECT_TRUE(z2.online);
  EXPECT_EQ(z2.caps["input"]["options"][0], (Json{{"id", "80"}, {"name", "Same as main room"}}));
  EXPECT_EQ(z2.caps["volume"]["max"], 82.0);
  // The fake's state: zone 2 input "80", level 0x14 / 2.
  EXPECT_TRUE(sink_->AwaitCap(kZone2, "volume", "level", 10.0));
}

TEST_F(ReceiverTest, NamedReceiverKeepsItsName) {
  StartFake(Model("TX-NR676E"));
  AttachConnected(Options(), "Living room");
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.model.empty(); }));
  EXPECT_EQ(sink_->Device(kId)->name, "Living room");
}

TEST_F(ReceiverTest, VolumeSet) {
  StartFake(Model("FAKE-1"));  // volume steps of 0.5 up to 80
  AttachConnected(Options());
  ASSERT_TRUE(sink_->AwaitCap(kId, "volume", "level", 20.0));
  struct Case {
    Json value;
    bool muted;
    std::vector<std::string> sent;
  };
  const Case cases[] = {
      {40.0, false, {"MVL50"}}, {40.3, false, {"MVL51"}}, {100.0, false, {"MVLA0"}},
      {-5.0, false, {"MVL00"}}, {0.5, false, {"MVL01"}},  {30.0, true, {"AMT00", "MVL3C"}},
  };
  for (const Case& c : cases) {
    fake_->Push(c.muted ? "AMT01" : "AMT00");
    ASSERT_TRUE(sink_->AwaitCap(kId, "volume", "muted", c.muted));
    size_t before = fake_->messages().size();
    Status s = rcv_->Command(kId, {"volume", "set", c.value});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(After(before), c.sent) << c.value.dump();
  }
  Status missing = rcv_->Command(kId, {"volume", "set", "40"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "volume level missing");
  EXPECT_NE(rcv_->Debug().find("volume set 40 (from the app)"), std::string::npos);
}

TEST_F(ReceiverTest, CommandsOfBothZones) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device&) { return true; }));
  ASSERT_TRUE(sink_->AwaitCap(kId, "power", "on", true));
  struct Case {
    std::string id;
    core::Command cmd;
    std::string sent;  // "" when nothing goes out
    std::string error;
  };
  const Case cases[] = {
      {kId, {"power", "on", nullptr}, "PWR01", ""},
      {kId, {"power", "toggle", nullptr}, "PWR00", ""},
      {kId, {"volume", "up", nullptr}, "MVLUP", ""},
      {kId, {"volume", "mute", "on"}, "AMT01", ""},
      {kId, {"volume", "mute", nullptr}, "AMTTG", ""},
      {kId, {"input", "set", "2b"}, "SLI2B", ""},
      {kId, {"input", "set", ""}, "", "input missing"},
      {kId, {"soundmode", "set", "0c"}, "LMD0C", ""},
      {kId, {"soundmode", "next", nullptr}, "LMDUP", ""},
      {kId, {"media", "next", nullptr}, "NTCTRUP", ""},
      {kId, {"raw", "send", "pwrqstn"}, "PWRQSTN", ""},
      {kId, {"raw", "send", "PWR01\r!1MVL00"}, "", "invalid command \"PWR01\\r!1MVL00\""},
      {kId, {"nav", "key", "up"}, "", "this device doesn't support that"},
      {kId, {"browse", "top", nullptr}, "", "this device doesn't support that"},
      {kZone2, {"power", "on", nullptr}, "ZPW01", ""},
      {kZone2, {"power", "toggle", nullptr}, "ZPW00", ""},
      {kZone2, {"input", "set", "80"}, "SLZ80", ""},
      {kZone2, {"volume", "set", 10.0}, "ZVL14", ""},
      {kZone2, {"volume", "down", nullptr}, "ZVLDOWN", ""},
      {kZone2, {"volume", "mute", "off"}, "ZMT00", ""},
      {kZone2, {"raw", "send", "pwrqstn"}, "PWRQSTN", ""},
      {kZone2, {"media", "play", nullptr}, "", "this device doesn't support that"},
      {kZone2, {"soundmode", "next", nullptr}, "", "this device doesn't support that"},
      {kZone2, {"speakers", "set", nullptr}, "", "this device doesn't support that"},
  };
  for (const Case& c : cases) {
    size_t before = fake_->messages().size();
    Status s = rcv_->Command(c.id, c.cmd);
    std::string what = c.id + " " + c.cmd.Joined();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << what;
      EXPECT_EQ(s.error().message(), c.error) << what;
      if (c.error == "this device doesn't support that") {
        EXPECT_TRUE(s.error().Is(core::ErrUnsupported())) << what;
      }
    }
    std::vector<std::string> sent = After(before);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty()) << what;
    } else {
      ASSERT_FALSE(sent.empty()) << what;
      EXPECT_EQ(sent[0], c.sent) << what;
    }
    // The receiver's answer updates the record before the next command reads it.
    if (!c.sent.empty() && c.cmd.cap == "power") {
      const std::string& code = c.sent;
      bool on = code.ends_with("01");
      ASSERT_TRUE(sink_->AwaitCap(c.id, "power", "on", on)) << what;
    }
  }
}

TEST_F(ReceiverTest, MediaCommandPollsThePlayer) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  ASSERT_TRUE(rcv_->Command(kId, {"media", "play_pause", nullptr}).has_value());
  EXPECT_EQ(fake_->messages().back(), "NTCPLAY");
  ASSERT_TRUE(sink_->AwaitCap(kId, "media", "state", "playing"));
  ASSERT_TRUE(rcv_->Command(kId, {"media", "play_pause", nullptr}).has_value());
  EXPECT_EQ(fake_->messages().back(), "NTCPAUSE");
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // one poll after each command
  clock_.Advance(400ms);
  EXPECT_TRUE(fake_->AwaitMessage("NATQSTN", 3));
}

TEST_F(ReceiverTest, SendMatchesTheReply) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  fake_->Script("PWR01", {"MVL30", "NTIOther", "PWR01"});
  fake_->Script("NTCPLAY", {"NTIx", "NSTP--"});
  fake_->Script("SLI23", {"MVL30"});
  EXPECT_EQ(rcv_->Send("PWR01").value(), "PWR01");
  EXPECT_EQ(rcv_->Send("NTCPLAY").value(), "NSTP--");
  // No answer: an empty reply once the wait is over.
  std::optional<Result<std::string>> unanswered;
  std::jthread t([&] { unanswered = rcv_->Send("SLI23"); });
  ASSERT_TRUE(fake_->AwaitMessage("SLI23"));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(700ms);
  t.join();
  ASSERT_TRUE(unanswered->has_value());
  EXPECT_EQ(**unanswered, "");
  // Bad shapes never reach the connection.
  size_t before = fake_->messages().size();
  EXPECT_EQ(rcv_->Send("pwr01").error().message(), "invalid command \"pwr01\"");
  EXPECT_EQ(rcv_->Send("NKY" + std::string(65, 'a')).error().message(), "invalid text");
  EXPECT_EQ(fake_->messages().size(), before);
}

TEST_F(ReceiverTest, RefusedBeforeEverConnected) {
  StartFake(Model("FAKE-1"));
  fake_->StopListening();
  Attach(Options());
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.error.empty(); }));
  core::Device d = *sink_->Device(kId);
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kRefused);
  EXPECT_NE(rcv_->Debug().find("can't connect: "), std::string::npos);
  // A poll during the back-off wait makes the loop dial at once.
  ASSERT_TRUE(fake_->Listen().has_value());
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  rcv_->Poll();
  EXPECT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online && d.error.empty(); }));
}

TEST_F(ReceiverTest, GraceAfterAGoodConnectionAndBackOff) {
  StartFake(Model("FAKE-1"));
  std::mutex mu;
  std::vector<Duration> dials;
  const SteadyTime t0 = clock_.Now();
  ReceiverOptions o = Options();
  o.dial = [&](const Context& ctx, const std::string& host, int port, Duration timeout) {
    {
      std::lock_guard lock(mu);
      dials.push_back(clock_.Now() - t0);
    }
    return netutil::DialTCP(ctx, host, port, timeout, &clock_);
  };
  auto dial_count = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  AttachConnected(o);
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device&) { return true; }));
  // The receiver goes away: the connection ends at once and dials are refused.
  fake_->StopListening();
  fake_->CloseConnections();
  const std::vector<Duration> want = {0s, 1s, 3s, 7s, 15s, 31s, 47s};
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  for (int t = 1; t <= 47; ++t) {
    clock_.Advance(1s);
    size_t due = std::count_if(want.begin(), want.end(), [&](Duration w) { return w <= t * 1s; });
    auto end = std::chrono::steady_clock::now() + 10s;
    while (dial_count() < due && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    core::Device d = *sink_->Device(kId);
    if (t < 47) {
      ASSERT_TRUE(d.online) << "at " << t << " s";
      ASSERT_EQ(d.error, "") << "at " << t << " s";
    }
  }
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kId)->error, kRefused);
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kZone2)->error, "Receiver not reachable");
  std::lock_guard lock(mu);
  EXPECT_EQ(dials, want);
}

TEST_F(ReceiverTest, GoodConnectionEndedRedialsSoon) {
  StartFake(Model("FAKE-1"));
  std::mutex mu;
  std::vector<Duration> dials;
  const SteadyTime t0 = clock_.Now();
  ReceiverOptions o = Options();
  o.dial = [&](const Context& ctx, const std::string& host, int port, Duration timeout) {
    {
      std::lock_guard lock(mu);
      dials.push_back(clock_.Now() - t0);
    }
    return netutil::DialTCP(ctx, host, port, timeout, &clock_);
  };
  AttachConnected(o);
  clock_.Advance(12s);
  fake_->CloseConnections();
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the short pause before dialling again
  clock_.Advance(500ms);
  ASSERT_TRUE(fake_->AwaitAccepted(2));
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
  EXPECT_NE(rcv_->Debug().find("connection ended after 12s: "), std::string::npos) << rcv_->Debug();
  // The next failure waits the first back-off again.
  ASSERT_TRUE(fake_->AwaitReceived(2 * StartupQueries().size()));
  fake_->StopListening();
  clock_.Advance(12s);
  fake_->CloseConnections();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(500ms);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  auto end = std::chrono::steady_clock::now() + 10s;
  auto count = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  while (count() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(1s);
  while (count() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  std::lock_guard lock(mu);
  EXPECT_EQ(dials, (std::vector<Duration>{0s, 12500ms, 25s, 26s}));
}

TEST_F(ReceiverTest, BadFrameEndsTheConnection) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  fake_->PushBytes("ISCQ" + FakeReceiver::Packet("PWR01").substr(4));
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the back-off after a short connection
  EXPECT_NE(rcv_->Debug().find("not an eISCP packet"), std::string::npos);
  clock_.Advance(1s);
  EXPECT_TRUE(fake_->AwaitAccepted(2));
  EXPECT_TRUE(fake_->AwaitReceived(2 * StartupQueries().size()));
}

TEST_F(ReceiverTest, CloseDuringADial) {
  StartFake(Model("FAKE-1"));
  std::atomic<bool> dialling{false};
  ReceiverOptions o = Options();
  o.dial = [&](const Context& ctx, const std::string& host, int port, Duration timeout) {
    dialling = true;
    // The dial completes just as Close lands.
    while (!ctx.stop_token().stop_requested()) std::this_thread::yield();
    return netutil::DialTCP(Context::Background(&clock_), host, port, timeout, &clock_);
  };
  Attach(o);
  while (!dialling) std::this_thread::yield();
  int calls = sink_->calls();  // the record published by Attach
  rcv_->Close();
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_TRUE(sink_->online_changes().empty());
  EXPECT_EQ(rcv_->Debug().find("connected"), std::string::npos);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (fake_->open() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(fake_->open(), 0);
  EXPECT_TRUE(fake_->messages().empty());
  // Commands after Close fail without a connection.
  EXPECT_FALSE(rcv_->Command(kId, {"power", "on", nullptr}).has_value());
}

TEST_F(ReceiverTest, DebugOfAFreshInstance) {
  StartFake(Model("FAKE-1"));
  fake_->StopListening();
  ReceiverOptions o = Options();
  o.dial = [](const Context& ctx, const std::string&, int, Duration) {
    ctx.Sleep(1h);
    return Result<std::unique_ptr<netutil::Conn>>(Fail(Error("canceled")));
  };
  Attach(o);
  EXPECT_EQ(rcv_->Debug(),
            "Receiver connection (127.0.0.2:" + std::to_string(fake_->port()) + "):\n\n");
  core::Device d = *sink_->Device(kId);
  EXPECT_EQ(d.name, "Receiver");
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.caps["browse"]["items"], Json::array());
  EXPECT_EQ(d.caps["browse"]["services"][0], (Json{{"id", "0E"}, {"name", "TuneIn"}}));
  EXPECT_EQ(d.caps["media"]["controls"],
            (Json::array({"play_pause", "prev", "next", "rew", "ff"})));
  EXPECT_EQ(d.caps["volume"]["safeMax"], 60.0);
}

}  // namespace
}  // namespace tx::onkyo
