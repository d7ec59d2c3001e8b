// The receiver against the fake receiver on 127.0.0.2, on a fake clock.
#include "drivers/onkyo/receiver.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/caps.h"
#include "drivers/onkyo/eiscp.h"
#include "netutil/conn.h"
#include "testing/eventually.h"
#include "testing/onkyo/fake_receiver.h"
#include "testing/sink/recording_sink.h"

namespace tx::onkyo {
namespace {

using testing::FakeReceiver;
using testing::FakeReceiverOptions;
using testing::RecordingSink;
using tx::testing::Eventually;

// The main record's id as Attach configures it; kZone2 is the id expected for zone 2's record,
// which is this id with "-zone2" added.
constexpr char kId[] = "onkyo-127-0-0-2";
constexpr char kZone2[] = "onkyo-127-0-0-2-zone2";
// The two texts the main record may carry while offline: kRefused after a dial the fake turned
// down, kUnreachable after the poll check ended a silent connection.
constexpr char kRefused[] =
    "The receiver turned the connection down, or its address changed. Turn it off at the wall "
    "for 30 seconds, then on again.";
constexpr char kUnreachable[] = "Not reachable. Is it on, with Network Standby enabled?";

// Fake options that only set the model the fake reports, which decides the volume range and the
// input lists the receiver publishes.
FakeReceiverOptions Model(const std::string& model) {
  FakeReceiverOptions o;
  o.model = model;
  return o;
}

class ReceiverTest : public ::testing::Test {
 protected:
  // Puts the fake on the fixture's fake clock, so timed behaviour on both sides moves only when a
  // case calls clock_.Advance.
  void StartFake(FakeReceiverOptions o = {}) {
    o.clock = &clock_;
    auto f = FakeReceiver::Start(o);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    // A sound-mode answer starts a timed tone query; most tests do without.
    fake_->Script("LMDQSTN", {});
  }

  // A query_gap of 0 lets the 27 start-up queries go out with no clock waits, so AttachConnected
  // never has to move the clock; the spacing case sets 40 ms back.
  ReceiverOptions Options() {
    ReceiverOptions o;
    o.clock = &clock_;
    o.query_gap = 0s;
    return o;
  }

  // The sink is owned by the receiver; sink_ is a borrowed pointer that stays valid only while
  // rcv_ holds that receiver.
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
    // All start-up queries must have reached the fake before the case goes on, so later message
    // counts start after them.
    ASSERT_TRUE(fake_->AwaitReceived(StartupQueries().size()));
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
    // Pushed after the answers to the start-up queries: once it shows, they
    // have all been read.
    fake_->Push("NALsettled");
    // The fake answers in order on one connection, so seeing "settled" proves every earlier reply
    // was applied and each case starts from a settled record.
    ASSERT_TRUE(sink_->AwaitCap(kId, "media", "album", "settled"));
  }

  // Messages received after the start-up queries.
  std::vector<std::string> After(size_t skip) {
    std::vector<std::string> all = fake_->messages();
    // Clamping `skip` to the size gives an empty vector, not an iterator past the end, when
    // nothing new arrived.
    return std::vector<std::string>(all.begin() + std::min(skip, all.size()), all.end());
  }

  void TearDown() override {
    // Close ends every task of the receiver, so none of them outlives the fake or the sink when
    // the fixture is destroyed.
    if (rcv_) rcv_->Close();
  }

  FakeClock clock_;
  std::unique_ptr<FakeReceiver> fake_;
  RecordingSink* sink_ = nullptr;
  std::shared_ptr<Receiver> rcv_;
};

// The queries must go out in their fixed order, each query_gap after the one before, starting with
// NRIQSTN and ending with ZTNQSTN.
TEST_F(ReceiverTest, StartupQueriesInOrderAndSpaced) {
  StartFake();
  ReceiverOptions o = Options();
  o.query_gap = 40ms;
  Attach(o);
  const auto& queries = StartupQueries();
  ASSERT_EQ(queries.size(), 27u);
  for (size_t i = 1; i < queries.size(); ++i) {
    // For each gap, wait until query i has arrived and the sender sleeps before moving 40 ms;
    // moving earlier would let the next query start its wait late.
    ASSERT_TRUE(fake_->AwaitReceived(i));
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    clock_.Advance(40ms);
  }
  ASSERT_TRUE(fake_->AwaitReceived(queries.size()));
  auto got = fake_->received();
  ASSERT_EQ(got.size(), queries.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, queries[i]);
    // Query i arrives i gaps after the first: the 27th, for example, 26 × 40 ms = 1040 ms later.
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
  // Worked cases: MVL28 is hex 40, halved by FAKE-1's divisor to 20; MVLUP leaves the level alone;
  // the unknown input FF is labelled with its code; NTM gives rate 0 while paused and 1 while
  // playing; 4:56 makes a 296 s duration; "--:--" keeps the position at 83 s (1:23) and marks the
  // stream live; ZVL1E is 30 / 2 = 15.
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
    // Each push waits for its value before the next goes out, so the cases apply strictly in order
    // and each one sees the state the one before left.
    fake_->Push(c.push);
    EXPECT_TRUE(sink_->AwaitCap(c.id, c.cap, c.key, c.want))
        << c.push << " -> " << c.cap << "." << c.key << " " << c.want.dump() << ", have "
        << sink_->Device(c.id).value_or(core::Device{}).caps.dump();
  }
  // The sound-mode changes ask for the tone settings once, 300 ms later.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The three sound-mode pushes share one tone timer, so a single TFRQSTN follows 300 ms after the
  // last; the count of 2 includes the start-up query.
  clock_.Advance(300ms);
  EXPECT_TRUE(fake_->AwaitMessage("TFRQSTN", 2));
}

// The threads of this process, counted as the entries of /proc/self/task, a Linux-only source.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

size_t Count(const std::vector<std::string>& messages, const std::string& m) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), m));
}

// A burst of sound-mode messages must re-arm one keyed timer rather than start a thread or a query
// per message.
TEST_F(ReceiverTest, SoundModeBurstAsksForToneOnce) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  const size_t threads = ThreadCount();
  std::string flood;
  // Codes 41 to 7C, none of the two that mark the end of a burst below.
  for (int i = 0; i < 200; ++i)
    flood += FakeReceiver::Packet(fmt::format("LMD{:02X}", 0x41 + i % 60));
  // The flood ends with LMD0c, whose known label shows once all 201 messages have been read.
  fake_->PushBytes(flood + FakeReceiver::Packet("LMD0c"));
  ASSERT_TRUE(sink_->AwaitCap(kId, "soundmode", "label", "All Ch Stereo"));
  // At most one thread beyond the baseline after 201 messages: the follow-ups run on the timers'
  // single task.
  EXPECT_LE(ThreadCount(), threads + 1);
  // Each message restarts the 300 ms wait.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // 200 ms after the burst, a new LMD re-arms the wait, so 400 ms after the burst no second tone
  // query has gone out.
  clock_.Advance(200ms);
  fake_->Push("LMD00");
  ASSERT_TRUE(sink_->AwaitCap(kId, "soundmode", "label", "Stereo"));
  clock_.Advance(200ms);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Count(fake_->messages(), "TFRQSTN"), 1u);  // the start-up query
  // Only 300 ms after LMD00 does the single tone query go out.
  clock_.Advance(100ms);
  ASSERT_TRUE(fake_->AwaitMessage("TFRQSTN", 2));
  clock_.Advance(1s);
  // A raw round trip makes sure anything written earlier has reached the fake; the count stays at
  // 2, so the timer did not fire again.
  ASSERT_TRUE(rcv_->Command(kId, {"raw", "send", "PWRQSTN"}).has_value());
  EXPECT_EQ(Count(fake_->messages(), "TFRQSTN"), 2u);
}

// The receiver-info reply sets the model, the name, the volume range and the input lists of both
// records.
TEST_F(ReceiverTest, ReceiverInfoTunesTheRecords) {
  StartFake(Model("TX-NR676E"));
  AttachConnected(Options());
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.model.empty(); }));
  core::Device main = *sink_->Device(kId);
  EXPECT_EQ(main.model, "TX-NR676E");
  EXPECT_EQ(main.name, "Onkyo TX-NR676E");
  EXPECT_EQ(main.kind, "receiver");
  // This model's info raises the maximum to 82 from the default 80; safeMax is three quarters of
  // it (61.5), as 60 is of 80 in DebugOfAFreshInstance.
  EXPECT_EQ(main.caps["volume"]["max"], 82.0);
  EXPECT_EQ(main.caps["volume"]["safeMax"], 61.5);
  EXPECT_EQ(main.caps["volume"]["step"], 0.5);
  EXPECT_EQ(main.caps["input"]["options"].size(), 13u);

  // The zone-2 record is owned by the main id, shares its host, and is online as soon as it is
  // published.
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return !d.model.empty(); }));
  core::Device z2 = *sink_->Device(kZone2);
  EXPECT_EQ(z2.parent, kId);
  EXPECT_EQ(sink_->Owner(kZone2), kId);
  EXPECT_EQ(z2.kind, "speaker");
  EXPECT_EQ(z2.host, "127.0.0.2");
  EXPECT_EQ(z2.name, "TX-NR676E Zone 2");
  EXPECT_TRUE(z2.online);
  EXPECT_EQ(z2.caps["input"]["options"][0], (Json{{"id", "80"}, {"name", "Same as main room"}}));
  // The capture's zone-2 selector "80" ("Source") is that same choice.
  const Json& options = z2.caps["input"]["options"];
  // Selector 80, which appears in the model's zone-2 list, is shown only once, as the leading
  // "Same as main room" option.
  EXPECT_EQ(
      std::count_if(options.begin(), options.end(), [](const Json& o) { return o["id"] == "80"; }),
      1);
  EXPECT_EQ(z2.caps["volume"]["max"], 82.0);
  // The fake's state: zone 2 input "80", level 0x14 / 2.
  EXPECT_TRUE(sink_->AwaitCap(kZone2, "volume", "level", 10.0));
}

TEST_F(ReceiverTest, NamedReceiverKeepsItsName) {
  struct Case {
    std::string stored;
    std::string main;
    std::string zone2;
  };
  // A stored name is kept for the main record; zone 2 takes it with " Receiver" dropped, as the
  // Den case shows. With no stored name the main record becomes "Onkyo " plus the model, and zone
  // 2 the model plus " Zone 2".
  const Case cases[] = {
      {"Living room", "Living room", "Living room Zone 2"},
      {"Den Receiver", "Den Receiver", "Den Zone 2"},
      {"", "Onkyo TX-NR676E", "TX-NR676E Zone 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    StartFake(Model("TX-NR676E"));
    AttachConnected(Options(), c.stored);
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.model.empty(); }));
    EXPECT_EQ(sink_->Device(kId)->name, c.main);
    ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device&) { return true; }));
    EXPECT_EQ(sink_->Device(kZone2)->name, c.zone2);
    // Each case ends its receiver and its fake, so the next case starts with a fresh connection
    // and a fresh sink.
    rcv_->Close();
    rcv_.reset();
    fake_.reset();
  }
}

TEST_F(ReceiverTest, VolumeSet) {
  // The fake holds its own volume state, so the first case starts from a level of 20 (MVL28).
  StartFake(Model("FAKE-1"));  // volume steps of 0.5 up to 80
  AttachConnected(Options());
  ASSERT_TRUE(sink_->AwaitCap(kId, "volume", "level", 20.0));
  struct Case {
    Json value;
    bool muted;
    std::vector<std::string> sent;
  };
  // Worked values in half steps: 40 → 80 = 0x50; 40.3 → 80.6, rounded to 81 = 0x51; 100 is clamped
  // to the maximum 80 → 160 = 0xA0; −5 is clamped to 00; 0.5 → 01; while muted, AMT00 goes out
  // first, then 30 → 60 = 0x3C.
  const Case cases[] = {
      {40.0, false, {"MVL50"}}, {40.3, false, {"MVL51"}}, {100.0, false, {"MVLA0"}},
      {-5.0, false, {"MVL00"}}, {0.5, false, {"MVL01"}},  {30.0, true, {"AMT00", "MVL3C"}},
  };
  for (const Case& c : cases) {
    // Each case sets the mute state first and waits for it, so the command decides whether to
    // unmute from a known record.
    fake_->Push(c.muted ? "AMT01" : "AMT00");
    ASSERT_TRUE(sink_->AwaitCap(kId, "volume", "muted", c.muted));
    size_t before = fake_->messages().size();
    Status s = rcv_->Command(kId, {"volume", "set", c.value});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(After(before), c.sent) << c.value.dump();
  }
  // A level given as a string is refused even when it holds digits, and the refusal still appears
  // in the notes Debug returns.
  Status missing = rcv_->Command(kId, {"volume", "set", "40"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "volume level missing");
  EXPECT_NE(rcv_->Debug().find("volume set 40 (from the app)"), std::string::npos);
}

TEST_F(ReceiverTest, CommandsOfBothZones) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device&) { return true; }));
  // Power must read on before the table starts, so the toggle case turns it off with PWR00.
  ASSERT_TRUE(sink_->AwaitCap(kId, "power", "on", true));
  struct Case {
    std::string id;
    core::Command cmd;
    std::string sent;  // "" when nothing goes out
    std::string error;
  };
  // Worked cases: lowercase values go out uppercase (2b → SLI2B, pwrqstn → PWRQSTN); mute with no
  // value toggles (AMTTG); a raw command with a carriage return is refused before any write; zone
  // 2 takes a bass tone but not sub, and not media, sound mode, speakers or browse.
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
      {kId, {"browse", "top", nullptr}, "NTCTOP", ""},
      {kId, {"browse", "jump", nullptr}, "", "this device doesn't support that"},
      {kId, {"speakers", "a", "on"}, "SPA01", ""},
      {kId, {"tone", "latenight", 2.0}, "LTN02", ""},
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
      {kZone2, {"speakers", "a", "on"}, "", "this device doesn't support that"},
      {kZone2, {"browse", "top", nullptr}, "", "this device doesn't support that"},
      {kZone2, {"tone", "set", "sub:2"}, "", "this device doesn't support that"},
      {kZone2, {"tone", "set", "bass:-4"}, "ZTNB-4", ""},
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
        // An unsupported command must also carry the ErrUnsupported kind, so callers can tell it
        // apart by kind rather than by its text.
        EXPECT_TRUE(s.error().Is(core::ErrUnsupported())) << what;
      }
    }
    std::vector<std::string> sent = After(before);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty()) << what;
    } else {
      ASSERT_FALSE(sent.empty()) << what;
      // Only the first message written is compared with the expected code.
      EXPECT_EQ(sent[0], c.sent) << what;
    }
    // The receiver's answer updates the record before the next command reads it.
    if (!c.sent.empty() && c.cmd.cap == "power") {
      const std::string& code = c.sent;
      // A power code ending in 01 means on: PWR01 and ZPW01 on, PWR00 and ZPW00 off.
      bool on = code.ends_with("01");
      ASSERT_TRUE(sink_->AwaitCap(c.id, "power", "on", on)) << what;
    }
  }
}

TEST_F(ReceiverTest, MediaCommandPollsThePlayer) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // play_pause sends NTCPLAY when the player isn't playing and NTCPAUSE once the record shows
  // playing, so the wait between the two commands matters.
  ASSERT_TRUE(rcv_->Command(kId, {"media", "play_pause", nullptr}).has_value());
  EXPECT_EQ(fake_->messages().back(), "NTCPLAY");
  ASSERT_TRUE(sink_->AwaitCap(kId, "media", "state", "playing"));
  ASSERT_TRUE(rcv_->Command(kId, {"media", "play_pause", nullptr}).has_value());
  EXPECT_EQ(fake_->messages().back(), "NTCPAUSE");
  // One poll, 400 ms after the last command.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(400ms);
  ASSERT_TRUE(fake_->AwaitMessage("NATQSTN", 2));
  clock_.Advance(1s);
  // After another second and a round trip there is still no third NATQSTN, so the re-poll ran
  // once.
  ASSERT_TRUE(rcv_->Command(kId, {"raw", "send", "PWRQSTN"}).has_value());
  EXPECT_EQ(Count(fake_->messages(), "NATQSTN"), 2u);
}

TEST_F(ReceiverTest, SendMatchesTheReply) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // Scripted replies: unrelated messages before the match are skipped, and the reply to an NTC
  // command is the NST status.
  fake_->Script("PWR01", {"MVL30", "NTIOther", "PWR01"});
  fake_->Script("NTCPLAY", {"NTIx", "NSTP--"});
  fake_->Script("SLI23", {"MVL30"});
  EXPECT_EQ(rcv_->Send("PWR01").value(), "PWR01");
  EXPECT_EQ(rcv_->Send("NTCPLAY").value(), "NSTP--");
  // No answer: an empty reply once the wait is over.
  std::optional<Result<std::string>> unanswered;
  // Send blocks for the 700 ms reply_wait on the fake clock, so it runs on its own thread while
  // the main thread moves the clock.
  std::jthread t([&] { unanswered = rcv_->Send("SLI23"); });
  ASSERT_TRUE(fake_->AwaitMessage("SLI23"));
  // The clock moves only once Send is waiting; moving it earlier would not end the wait.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(700ms);
  t.join();
  ASSERT_TRUE(unanswered->has_value());
  EXPECT_EQ(**unanswered, "");
  // Bad shapes never reach the connection.
  size_t before = fake_->messages().size();
  // Shape checks reject a lowercase code and NKY text of 65 letters before any write, so the
  // fake's message count does not change.
  EXPECT_EQ(rcv_->Send("pwr01").error().message(), "invalid command \"pwr01\"");
  EXPECT_EQ(rcv_->Send("NKY" + std::string(65, 'a')).error().message(), "invalid text");
  EXPECT_EQ(fake_->messages().size(), before);
}

// Before any good connection there is no grace: the first refused dial shows the record offline
// with the refusal text.
TEST_F(ReceiverTest, RefusedBeforeEverConnected) {
  StartFake(Model("FAKE-1"));
  // The fake stops accepting, so every dial is refused.
  fake_->StopListening();
  Attach(Options());
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.error.empty(); }));
  core::Device d = *sink_->Device(kId);
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.error, kRefused);
  EXPECT_NE(rcv_->Debug().find("can't connect: "), std::string::npos);
  // A poll during the back-off wait makes the loop dial at once.
  ASSERT_TRUE(fake_->Listen().has_value());
  // The loop is sleeping in its back-off; Poll wakes it at once, so the redial needs no clock
  // move.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  rcv_->Poll();
  EXPECT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online && d.error.empty(); }));
}

// Once a connection has been good, failures leave the record online for the grace period while the
// back-off grows.
TEST_F(ReceiverTest, GraceAfterAGoodConnectionAndBackOff) {
  StartFake(Model("FAKE-1"));
  std::mutex mu;
  std::vector<Duration> dials;
  const SteadyTime t0 = clock_.Now();
  ReceiverOptions o = Options();
  // Records the fake-clock time of every dial and then dials for real, on the same clock.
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
  // Worked back-off: the connection ends at 0 s after a short life, so the first wait is 1 s (dial
  // at 1 s); waits below 10 s double, 2, 4, 8 (3, 7, 15 s); 8 is below 10, so the next wait is 16
  // (31 s); 16 is not, so it stays 16 (47 s).
  const std::vector<Duration> want = {0s, 1s, 3s, 7s, 15s, 31s, 47s};
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  for (int t = 1; t <= 47; ++t) {
    clock_.Advance(1s);
    size_t due = std::count_if(want.begin(), want.end(), [&](Duration w) { return w <= t * 1s; });
    // Every dial due by this second must have happened, and the loop must be waiting again, before
    // the record is read.
    ASSERT_TRUE(Eventually([&] { return dial_count() >= due; })) << "at " << t << " s";
    ASSERT_TRUE(clock_.AwaitWaiters(1));
    core::Device d = *sink_->Device(kId);
    if (t < 47) {
      // Every refused dial before 47 s leaves the record online and without error, inside the 45 s
      // grace.
      ASSERT_TRUE(d.online) << "at " << t << " s";
      ASSERT_EQ(d.error, "") << "at " << t << " s";
    }
  }
  // The dial at 47 s is the first failure past the grace: both records go offline, the main one
  // with the refusal text and zone 2 with its own.
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kId)->error, kRefused);
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kZone2)->error, "Receiver not reachable");
  std::lock_guard lock(mu);
  EXPECT_EQ(dials, want);
}

// A connection that lived past long_lived is redialled after the short pause instead of the
// back-off, and a later failure starts the back-off from its first step.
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
  // 12 s is longer than long_lived (10 s), so this connection counts as good.
  clock_.Advance(12s);
  fake_->CloseConnections();
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the short pause before dialling again
  // Only reconnect_pause, 500 ms, passes before the redial.
  clock_.Advance(500ms);
  ASSERT_TRUE(fake_->AwaitAccepted(2));
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online; }));
  // The note gives the ended connection's age.
  EXPECT_NE(rcv_->Debug().find("connection ended after 12s: "), std::string::npos) << rcv_->Debug();
  // The next failure waits the first back-off again.
  ASSERT_TRUE(fake_->AwaitReceived(2 * StartupQueries().size()));
  fake_->StopListening();
  clock_.Advance(12s);
  fake_->CloseConnections();
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(500ms);
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  auto count = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 3; }));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return count() >= 4; }));
  std::lock_guard lock(mu);
  // Worked times: 0 s; 12.5 s (a 12 s life plus the 500 ms pause); the second connection lives
  // from 12.5 s to 24.5 s, so the refused dial comes at 25 s; the first back-off step, 1 s, gives
  // 26 s.
  EXPECT_EQ(dials, (std::vector<Duration>{0s, 12500ms, 25s, 26s}));
}

TEST_F(ReceiverTest, BadFrameEndsTheConnection) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // The packet with its first four bytes replaced, so it no longer starts with eISCP's "ISCP"
  // header mark.
  fake_->PushBytes("ISCQ" + FakeReceiver::Packet("PWR01").substr(4));
  // The connection lived under long_lived, so the loop sleeps the 1 s back-off.
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the back-off after a short connection
  EXPECT_NE(rcv_->Debug().find("not an eISCP packet"), std::string::npos);
  clock_.Advance(1s);
  EXPECT_TRUE(fake_->AwaitAccepted(2));
  // The new connection sends every start-up query again.
  EXPECT_TRUE(fake_->AwaitReceived(2 * StartupQueries().size()));
}

TEST_F(ReceiverTest, FrameLeftHalfWayEndsTheConnection) {
  struct Case {
    const char* what;
    size_t bytes;  // of the packet "PWR01", which has 26
  };
  // One case stops inside the packet's header, the other after the header, part-way through its
  // data.
  const Case cases[] = {{"half a header", 8}, {"a header and part of its data", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFake(Model("FAKE-1"));
    AttachConnected(Options());
    // A receiver with nothing to say is left alone.
    clock_.Advance(1h);
    ASSERT_TRUE(rcv_->Command(kId, {"raw", "send", "PWRQSTN"}).has_value());
    EXPECT_EQ(fake_->accepted(), 1);

    fake_->StallAfter(FakeReceiver::Packet("PWR01").substr(0, c.bytes));
    const std::string text =
        "the receiver stopped in the middle of a message (nothing more for 5s)";
    // The clock moves one second per check until the 5 s frame timeout has fired and been noted.
    EXPECT_TRUE(Eventually([&] {
      if (rcv_->Debug().find(text) != std::string::npos) return true;
      clock_.Advance(1s);
      return false;
    })) << rcv_->Debug();
    // Dialled again after the back-off; the state is asked for again.
    EXPECT_TRUE(Eventually([&] {
      if (fake_->accepted() >= 2) return true;
      clock_.Advance(1s);
      return false;
    }));
    EXPECT_EQ(fake_->accepted(), 2);
    EXPECT_TRUE(fake_->AwaitMessage("NRIQSTN", 2));
    rcv_->Close();
    rcv_.reset();
    fake_.reset();
  }
}

// How often `text` occurs in the receiver's notes.
size_t NoteCount(Receiver& r, const std::string& text) {
  const std::string notes = r.Debug();
  size_t n = 0;
  // Searching on from one past each hit counts every occurrence, overlapping ones too.
  for (size_t at = notes.find(text); at != std::string::npos; at = notes.find(text, at + 1)) ++n;
  return n;
}

// Polls that draw nothing end the connection only when they come in a row; the next connection
// counts as up only once it says something.
TEST_F(ReceiverTest, SilentReceiverIsDroppedAfterTwoUnansweredPolls) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device&) { return true; }));
  // Answered after every answer to the start-up queries: none comes later.
  ASSERT_EQ(rcv_->Send("PWRQSTN").value_or(""), "PWR01");
  const std::string missed = "no answer to a poll within 3s";
  const std::string dead = "2 polls in a row drew no answer within 3s: closing the connection";
  // A poll with nothing read for 3 s after it.
  auto unanswered_poll = [&] {
    // Poll writes its queries and arms the 3 s check; the clock moves exactly to that check once
    // it waits.
    rcv_->Poll();
    ASSERT_TRUE(clock_.AwaitWaiterUntil(clock_.Now() + 3s));
    clock_.Advance(3s);
  };

  // One poll unanswered, then a message: the connection stays.
  fake_->SetSilent(true);
  unanswered_poll();
  ASSERT_TRUE(Eventually([&] { return NoteCount(*rcv_, missed) == 1; })) << rcv_->Debug();
  // Its last answer to that poll's queries, read once it speaks again.
  fake_->Set("NAT", "back");
  fake_->SetSilent(false);
  ASSERT_TRUE(sink_->AwaitCap(kId, "media", "subtitle", "back"));
  fake_->SetSilent(true);
  unanswered_poll();
  // Two misses, but not in a row: no close, still online, still one connection.
  ASSERT_TRUE(Eventually([&] { return NoteCount(*rcv_, missed) == 2; })) << rcv_->Debug();
  EXPECT_EQ(NoteCount(*rcv_, dead), 0u);
  EXPECT_TRUE(sink_->Device(kId)->online);
  EXPECT_EQ(fake_->accepted(), 1);

  // The second in a row ends it: both records offline at once.
  unanswered_poll();
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kId)->error, kUnreachable);
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return !d.online; }));
  EXPECT_EQ(sink_->Device(kZone2)->error, "Receiver not reachable");
  EXPECT_EQ(NoteCount(*rcv_, dead), 1u) << rcv_->Debug();
  EXPECT_EQ(NoteCount(*rcv_, "the receiver stopped answering"), 1u) << rcv_->Debug();

  // A command dials again at once; the new connection, silent too, is not
  // taken for a live one.
  std::atomic<bool> done{false};
  Status st;
  // The command runs on its own thread, because it waits on the fake clock for a connection it may
  // use.
  std::jthread command([&] {
    st = rcv_->Command(kId, {"power", "on", nullptr});
    done = true;
  });
  // The command wakes the loop, which dials at once; the new connection is on probation until it
  // draws a message.
  ASSERT_TRUE(fake_->AwaitAccepted(2));
  // Command looks every 100 ms and gives up after connect_wait (4 s), since a connection on
  // probation is not lent to commands.
  ASSERT_TRUE(Eventually([&] {
    clock_.Advance(100ms);
    return done.load();
  }));
  command.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "can't reach the receiver right now. Is it on, with Network Standby enabled?");
  // The silent new connection has not drawn a message, so the record stays offline.
  EXPECT_FALSE(sink_->Device(kId)->online);

  // It answers again: online by itself, and commands go through.
  fake_->SetSilent(false);
  // Its first message ends the probation: both records come back online by themselves, and the
  // same connection serves commands.
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online && d.error.empty(); }));
  ASSERT_TRUE(sink_->Await(kZone2, [](const core::Device& d) { return d.online; }));
  EXPECT_EQ(NoteCount(*rcv_, "the receiver answers again"), 1u);
  Status on = rcv_->Command(kId, {"power", "on", nullptr});
  EXPECT_TRUE(on.has_value()) << on.error().message();
  EXPECT_EQ(fake_->accepted(), 2);
}

TEST_F(ReceiverTest, CloseDuringADial) {
  StartFake(Model("FAKE-1"));
  std::atomic<bool> dialling{false};
  ReceiverOptions o = Options();
  // The dial ignores the stop, then dials with a context of its own, so it succeeds after Close
  // has begun.
  o.dial = [&](const Context& ctx, const std::string& host, int port, Duration timeout) {
    dialling = true;
    // The dial completes just as Close lands.
    while (!ctx.stop_token().stop_requested()) std::this_thread::yield();
    return netutil::DialTCP(Context::Background(&clock_), host, port, timeout, &clock_);
  };
  Attach(o);
  while (!dialling) std::this_thread::yield();
  // Close must publish nothing more, note no connection, and close the connection that dial
  // returned without writing to it.
  int calls = sink_->calls();  // the record published by Attach
  rcv_->Close();
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_TRUE(sink_->online_changes().empty());
  EXPECT_EQ(rcv_->Debug().find("connected"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return fake_->open() == 0; })) << fake_->open();
  EXPECT_TRUE(fake_->messages().empty());
  // Commands after Close fail without a connection.
  EXPECT_FALSE(rcv_->Command(kId, {"power", "on", nullptr}).has_value());
}

TEST_F(ReceiverTest, DebugOfAFreshInstance) {
  StartFake(Model("FAKE-1"));
  fake_->StopListening();
  ReceiverOptions o = Options();
  // The dial sleeps an hour on its context, so it never ends while the case looks and nothing is
  // noted.
  o.dial = [](const Context& ctx, const std::string&, int, Duration) {
    ctx.Sleep(1h);
    return Result<std::unique_ptr<netutil::Conn>>(Fail(Error("canceled")));
  };
  Attach(o);
  // With no notes, Debug is the heading line followed by an empty line.
  EXPECT_EQ(rcv_->Debug(),
            "Receiver connection (127.0.0.2:" + std::to_string(fake_->port()) + "):\n\n");
  core::Device d = *sink_->Device(kId);
  // Before any receiver info: the default name, offline, no list items, TuneIn first among the
  // services, the five media controls and a safeMax of 60.
  EXPECT_EQ(d.name, "Receiver");
  EXPECT_FALSE(d.online);
  EXPECT_EQ(d.caps["browse"]["items"], Json::array());
  EXPECT_EQ(d.caps["browse"]["services"][0], (Json{{"id", "0E"}, {"name", "TuneIn"}}));
  EXPECT_EQ(d.caps["media"]["controls"],
            (Json::array({"play_pause", "prev", "next", "rew", "ff"})));
  EXPECT_EQ(d.caps["volume"]["safeMax"], 60.0);
}

// ---- Network player menus, speakers and tone.

Json Cap(RecordingSink* sink, const std::string& id, const std::string& cap) {
  auto d = sink->Device(id);
  // Gives null Json when the record or the cap is missing, so a comparison fails instead of
  // reading a missing key.
  if (!d || !d->caps.contains(cap)) return Json();
  return d->caps[cap];
}

// The list requests received after `skip` messages.
std::vector<std::string> ListRequests(const std::vector<std::string>& messages, size_t skip = 0) {
  std::vector<std::string> out;
  for (size_t k = skip; k < messages.size(); ++k) {
    // Only NLAL list requests count; other queries in between are skipped.
    if (messages[k].starts_with("NLAL")) out.push_back(messages[k]);
  }
  return out;
}

// "NLAL" + seq + layers + first + count: the part after the sequence number.
std::string PageAsked(const std::string& request) { return request.substr(8); }

// The fake clock as the receiver sees it, telling the test which waits are
// in progress, by their length.
class WatchedClock : public Clock {
 public:
  explicit WatchedClock(FakeClock& clock) : clock_(clock) {}
  SteadyTime Now() const override { return clock_.Now(); }
  WallTime WallNow() const override { return clock_.WallNow(); }
  // Records each wait's length before passing it on, and removes it after, so AwaitWait sees which
  // waits are live.
  Wake WaitUntil(SteadyTime until, std::stop_token stop, Kick* kick) override {
    Duration d = until - clock_.Now();
    {
      std::lock_guard lock(mu_);
      // A multiset, because two waits of the same length may be live at once.
      waits_.insert(d);
    }
    Wake why = clock_.WaitUntil(until, std::move(stop), kick);
    std::lock_guard lock(mu_);
    // erase of the iterator that find returns removes one copy only, leaving any other wait of
    // that length listed.
    waits_.erase(waits_.find(d));
    return why;
  }
  // Waits in real time (bounded) until a wait of exactly `d` has begun.
  bool AwaitWait(Duration d) {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return waits_.contains(d);
    });
  }

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::multiset<Duration> waits_;
};

// Cases for the network player's menus, speakers and tone, with helpers that drive the clock while
// a command waits.
class MenuTest : public ReceiverTest {
 protected:
  // Runs `cmd` while its pause of `gap` is let pass on the clock, and
  // returns its result.
  Status CommandWithPause(const std::string& id, const core::Command& cmd, Duration gap) {
    // The command runs on a thread; the clock moves by `gap` only once a wait of exactly that
    // length has begun, so the pause is measured exactly.
    Status result;
    std::jthread t([&] { result = rcv_->Command(id, cmd); });
    EXPECT_TRUE(watched_.AwaitWait(gap));
    clock_.Advance(gap);
    t.join();
    return result;
  }

  // Routes every receiver wait through watched_, so the helpers can spot a pause by its length.
  ReceiverOptions Watched() {
    ReceiverOptions o = Options();
    o.clock = &watched_;
    return o;
  }

  WatchedClock watched_{clock_};

  // Runs `cmd` on a thread of its own and returns its result; meanwhile
  // moves the fake clock on in 1 ms steps while anything waits on it.
  Status CommandOnClock(const std::string& id, const core::Command& cmd) {
    std::atomic<bool> done{false};
    Status result;
    std::jthread t([&] {
      result = rcv_->Command(id, cmd);
      done = true;
    });
    // The clock moves until the command returns; on a loaded machine that
    // may take many real seconds, so only a minute counts as a hang (the
    // clock still moves then, so that the command can end and be joined).
    auto limit = std::chrono::steady_clock::now() + tx::testing::kEventuallyLimit;
    bool late = false;
    while (!done) {
      if (!late && std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the command did not return";
        late = true;
      }
      // The clock moves only while someone waits, in 1 ms steps, so no deadline is passed by more
      // than a millisecond; a 700 ms reply wait, for example, takes 700 steps.
      if (clock_.Waiters() > 0) clock_.Advance(1ms);
      std::this_thread::yield();
    }
    t.join();
    return result;
  }

  // The fake-clock time from the first of `first` to the first of `then`.
  Duration Gap(const std::string& first, const std::string& then) {
    std::optional<SteadyTime> a, b;
    for (const auto& r : fake_->received()) {
      // The first occurrence of each message counts; Duration::max() stands for a message that
      // never came.
      if (!a && r.message == first) a = r.at;
      if (!b && r.message == then) b = r.at;
    }
    EXPECT_TRUE(a && b) << first << " " << then;
    return a && b ? *b - *a : Duration::max();
  }

  bool AwaitItems(size_t n) {
    // The list must hold exactly `n` items, not at least `n`.
    return sink_->Await(kId, [n](const core::Device& d) {
      return d.caps["browse"].contains("items") && d.caps["browse"]["items"].size() == n;
    });
  }
};

TEST_F(MenuTest, ListPagedByMore) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // The fake answers list requests with pages of a 60-item list; the title line with a total of 60
  // draws the first page, 25 items.
  fake_->ServeList(60);
  fake_->Push(FakeReceiver::TitleLine(60));
  ASSERT_TRUE(AwaitItems(25)) << rcv_->Debug() << Cap(sink_, kId, "browse").dump();
  Json browse = Cap(sink_, kId, "browse");
  EXPECT_EQ(browse["service"], "TuneIn");
  EXPECT_EQ(browse["title"], "TuneIn");
  EXPECT_EQ(browse["total"], 60);
  EXPECT_EQ(browse["ui"], "0");
  EXPECT_EQ(browse["top"], false);
  EXPECT_EQ(browse["playing"], false);
  EXPECT_EQ(browse["items"][0], (Json{{"i", 0}, {"name", "Station 1"}, {"kind", "play"}}));
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  ASSERT_TRUE(AwaitItems(50));
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  ASSERT_TRUE(AwaitItems(60));
  // The list is complete: "more" asks for nothing.
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  // A raw round trip makes sure any request from the last "more" would already have arrived before
  // the requests are counted.
  ASSERT_TRUE(rcv_->Command(kId, {"raw", "send", "PWRQSTN"}).has_value());
  std::vector<std::string> asked;
  for (const std::string& r : ListRequests(fake_->messages())) asked.push_back(PageAsked(r));
  // Worked requests: after "NLAL" and the 4-digit sequence come "01", then first and count in hex:
  // 0000/0019 is items 0 to 24, 0019/0019 is 25 to 49, 0032/000A is 50 to 59, the count cut to the
  // 10 left.
  EXPECT_EQ(asked, (std::vector<std::string>{"0100000019", "0100190019", "010032000A"}));
  EXPECT_EQ(Cap(sink_, kId, "browse")["items"][59]["name"], "Station 60");
  // The playback screen empties the list.
  fake_->Push("NLT0E21000000000000000003Now playing");
  ASSERT_TRUE(AwaitItems(0));
  browse = Cap(sink_, kId, "browse");
  EXPECT_EQ(browse["playing"], true);
  EXPECT_EQ(browse["keyboard"], false);
  EXPECT_EQ(browse["status"], "Buffering\u2026");
}

TEST_F(MenuTest, UnansweredListAskedThreeTimes) {
  struct Case {
    const char* what;
    int held;  // items of the screen before
  };
  const Case cases[] = {{"from an empty list", 0}, {"while the old items are shown", 9}};
  const std::string kGiveUp = "The receiver didn't send this list. Tap the title to try again.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartFake(Model("FAKE-1"));
    AttachConnected(Options());
    if (c.held > 0) {
      fake_->ServeList(c.held);
      fake_->Push(FakeReceiver::TitleLine(c.held));
      ASSERT_TRUE(AwaitItems(c.held));
    }
    // The fake now ignores list requests, so each page request goes unanswered.
    fake_->ServeList(60, /*answer=*/false);
    const size_t before = fake_->messages().size();
    const SteadyTime t0 = clock_.Now();
    fake_->Push(FakeReceiver::TitleLine(60));
    // Each unanswered request is asked again after list_retry (3 s); after the third goes
    // unanswered the player gives up and shows the status text.
    for (int n = 1; n <= 3; ++n) {
      EXPECT_TRUE(Eventually([&] {
        return ListRequests(fake_->messages(), before).size() >= static_cast<size_t>(n);
      }));
      ASSERT_EQ(ListRequests(fake_->messages(), before).size(), static_cast<size_t>(n))
          << rcv_->Debug();
      // The clock moves once this request's own check waits: any other
      // wait (a woken one not yet gone, a start-up query's pause) could let
      // it move before the check is set, which then comes 3 s late.
      ASSERT_TRUE(clock_.AwaitWaiterUntil(t0 + n * 3s)) << rcv_->Debug();
      // The old items stay shown meanwhile.
      EXPECT_EQ(Cap(sink_, kId, "browse")["items"].size(), static_cast<size_t>(c.held));
      clock_.Advance(3s);
    }
    ASSERT_TRUE(sink_->AwaitCap(kId, "browse", "status", kGiveUp));
    std::vector<Duration> at;
    for (const auto& r : fake_->received()) {
      // Only first-page requests, for 25 (0x19) items, sent from t0 on count.
      if (r.message.starts_with("NLAL") && r.at >= t0 && r.message.ends_with("0019")) {
        at.push_back(r.at - t0);
      }
    }
    EXPECT_EQ(at, (std::vector<Duration>{0s, 3s, 6s}));
    EXPECT_EQ(clock_.Now() - t0, 9s);
    EXPECT_NE(rcv_->Debug().find("the receiver never sent the list"), std::string::npos);
    // "refresh" asks for the title line again, whose answer clears the text
    // and asks for the page anew.
    const size_t asked = fake_->messages().size();
    // refresh asks for the title line first; its answer clears the give-up status.
    ASSERT_TRUE(rcv_->Command(kId, {"browse", "refresh", nullptr}).has_value());
    EXPECT_EQ(After(asked).at(0), "NLTQSTN");
    EXPECT_TRUE(sink_->AwaitCap(kId, "browse", "status", ""));
    rcv_->Close();
    rcv_.reset();
    fake_.reset();
  }
}

// Pages may come twice or out of order; each item index is held once.
TEST_F(MenuTest, PagesThatComeTwiceAreListedOnce) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  fake_->ServeList(60);
  fake_->Push(FakeReceiver::TitleLine(60));
  ASSERT_TRUE(AwaitItems(25));
  // Two quick "more", and a late copy of the first page.
  // The second may come before or after the first one's page.
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
    return d.caps["browse"]["items"].size() >= 50;
  })) << rcv_->Debug();
  // A late copy of the page at offset 0 with one item replaces item 0 instead of adding an item.
  fake_->Push(
      "NLAX0001S000<response><items offset=\"0\"><item iconid=\"29\" title=\"Again\"/></items>"
      "</response>");
  ASSERT_TRUE(sink_->Await(
      kId, [](const core::Device& d) { return d.caps["browse"]["items"][0]["name"] == "Again"; }));
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "more", nullptr}).has_value());
  ASSERT_TRUE(AwaitItems(60));
  Json items = Cap(sink_, kId, "browse")["items"];
  // Every item sits at the index its `i` names, 0 to 59 in order, none missing or repeated.
  for (size_t k = 0; k < items.size(); ++k) EXPECT_EQ(items[k]["i"], k);
  EXPECT_EQ(items[0]["kind"], "folder");
}

TEST_F(MenuTest, BrowseCommands) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // The keyboard screen: no list to ask for.
  fake_->Push("NLT0E4100000003020000000000Search");
  ASSERT_TRUE(sink_->AwaitCap(kId, "browse", "keyboard", true));
  struct Case {
    core::Command cmd;
    std::vector<std::string> sent;
    std::string error;
  };
  // Worked cases: an item number must be a JSON number and in range, so "3" and 70000 are refused;
  // typed text is trimmed and may hold letters, numbers and spaces only; service F0 goes out as
  // NSVF00, and an unknown service is refused.
  const Case cases[] = {
      {{"browse", "open", 3.0}, {"NLAI0001020003----"}, ""},
      {{"browse", "open", "3"}, {}, "item number missing"},
      {{"browse", "open", 70000.0}, {}, "item number missing"},
      {{"browse", "type", "  "}, {}, "letters, numbers and spaces only"},
      {{"browse", "type", " jazz radio "}, {"NKYjazz radio"}, ""},
      {{"browse", "type", "a/b"}, {}, "letters, numbers and spaces only"},
      {{"browse", "back", nullptr}, {"NTCRETURN"}, ""},
      {{"browse", "service", "F0"}, {"NSVF00"}, ""},
      {{"browse", "service", "xyz"}, {}, "unknown service"},
  };
  for (const Case& c : cases) {
    size_t before = fake_->messages().size();
    Status s = CommandOnClock(kId, c.cmd);  // an item selection is not answered
    std::string what = c.cmd.action + " " + c.cmd.value.dump();
    if (c.error.empty()) {
      ASSERT_TRUE(s.has_value()) << what << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << what;
      EXPECT_EQ(s.error().message(), c.error) << what;
    }
    // Waits for the expected count and then compares the whole tail, so an extra message fails the
    // case too.
    ASSERT_TRUE(fake_->AwaitReceived(before + c.sent.size())) << what;
    EXPECT_EQ(After(before), c.sent) << what;
  }
}

TEST_F(MenuTest, ServiceSwitchesToTheNetworkInputFirst) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Watched());
  // The fake starts on input 10, not the network input.
  ASSERT_TRUE(sink_->AwaitCap(kId, "input", "current", "10"));
  size_t before = fake_->messages().size();
  // The input switch comes first, and the service request follows after browse_gap (300 ms).
  ASSERT_TRUE(CommandWithPause(kId, {"browse", "service", "0e"}, 300ms).has_value());
  EXPECT_EQ(After(before), (std::vector<std::string>{"SLI2B", "NSV0E0"}));
  EXPECT_EQ(Gap("SLI2B", "NSV0E0"), 300ms);
  // Already on the network input: the service alone.
  ASSERT_TRUE(sink_->AwaitCap(kId, "input", "current", "2B"));
  // Already on input 2B, so no SLI goes out before the service.
  before = fake_->messages().size();
  ASSERT_TRUE(rcv_->Command(kId, {"browse", "service", "0e"}).has_value());
  EXPECT_EQ(After(before), (std::vector<std::string>{"NSV0E0"}));
}

TEST_F(MenuTest, SpeakersAndToneFromTheReceiver) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  Json sp = Cap(sink_, kId, "speakers");
  std::vector<std::string> ids;
  for (const Json& c : sp["channels"]) ids.push_back(c["id"]);
  // Only the channels the fake reported are listed, in this order.
  EXPECT_EQ(ids, (std::vector<std::string>{"fl", "fr", "c", "sl", "sr", "sw", "h1l", "h1r"}));
  EXPECT_EQ(sp["channels"][2]["level"], 4.0);
  EXPECT_EQ(sp["channels"][5]["level"], -3.0);
  EXPECT_EQ(sp["channels"][5]["min"], -15);
  EXPECT_EQ(sp["limited"], false);
  EXPECT_EQ(sp["mute"], true);
  EXPECT_EQ(sp["a"], "01");
  Json tone = Cap(sink_, kId, "tone");
  EXPECT_EQ(tone, (Json{{"bass", 0},
                        {"treble", 0},
                        {"min", -10},
                        {"max", 10},
                        {"sub", 0},
                        {"lateNight", 0},
                        {"optimizer", false}}));
  EXPECT_EQ(Cap(sink_, kZone2, "tone"),
            (Json{{"bass", 0}, {"treble", 0}, {"min", -10}, {"max", 10}}));
  // One ZTN message carries both zone-2 tones: bass +3 and treble −1.
  fake_->Push("ZTNB+3T-1");
  ASSERT_TRUE(sink_->AwaitCap(kZone2, "tone", "treble", -1));
  EXPECT_EQ(Cap(sink_, kZone2, "tone")["bass"], 3);

  // A level: all thirteen levels in one message, the centre's changed.
  size_t before = fake_->messages().size();
  // One TCL message carries every level; only the centre's changes, to −07, twice −3.5, while the
  // sub's −3 stays −06.
  ASSERT_TRUE(rcv_->Command(kId, {"speakers", "level", "c:-3.5"}).has_value());
  EXPECT_EQ(After(before),
            (std::vector<std::string>{"TCL000000-07000000000000-06000000000000000"}));
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
    return d.caps["speakers"]["channels"][2]["level"] == -3.5;
  }));
  // A tone the receiver refuses in its sound mode.
  fake_->Set("TFR", "N/A");
  Status refused = rcv_->Command(kId, {"tone", "set", "bass:+12"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "the receiver won't change this in the current sound mode (Direct and Pure Audio turn "
            "the equalizer off)");
  // +12 is clamped to the maximum of 10, written in hex as +A.
  EXPECT_EQ(fake_->messages().back(), "TFRB+A");
}

TEST_F(MenuTest, ResetWithOnlyTheCentreKnown) {
  StartFake(Model("FAKE-1"));
  // The fake ignores these four queries, so they leave only the centre known.
  for (const char* q : {"TCLQSTN", "CMTQSTN", "SWLQSTN", "SPIQSTN"}) fake_->Script(q, {});
  AttachConnected(Watched());
  Json sp = Cap(sink_, kId, "speakers");
  EXPECT_EQ(sp["limited"], true);
  EXPECT_EQ(sp["levels"], true);
  ASSERT_EQ(sp["channels"].size(), 1u);
  EXPECT_EQ(sp["channels"][0]["id"], "c");
  size_t before = fake_->messages().size();
  // Reset sends CTL00 and SWL00 one sound_gap (150 ms) apart.
  ASSERT_TRUE(CommandWithPause(kId, {"speakers", "reset", nullptr}, 150ms).has_value());
  EXPECT_EQ(After(before), (std::vector<std::string>{"CTL00", "SWL00"}));
  EXPECT_EQ(Gap("CTL00", "SWL00"), 150ms);
}

TEST_F(MenuTest, UnansweredLevelCommandIsFollowedByItsQuery) {
  StartFake(Model("FAKE-1"));
  AttachConnected(Options());
  // Nudging the sub down by half a step moves it from −3 to −3.5 (−07) and keeps the centre at
  // +08.
  const std::string cmd = "TCL000000+08000000000000-07000000000000000";
  // The fake does not answer this level command.
  fake_->Script(cmd, {});
  std::optional<Status> s;
  std::jthread t([&] { s = rcv_->Command(kId, {"speakers", "nudge", "sw:-"}); });
  ASSERT_TRUE(fake_->AwaitMessage(cmd));
  // Once the 700 ms reply wait runs out, the command still succeeds and writes TCLQSTN to learn
  // the levels the receiver holds.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(700ms);
  t.join();
  ASSERT_TRUE(s->has_value()) << s->error().message();
  EXPECT_EQ(fake_->messages().back(), "TCLQSTN");
}

}  // namespace
}  // namespace tx::onkyo
