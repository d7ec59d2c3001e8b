// The Google TV instance: the loop's choice of status and pause, and the
// connection, state and commands against the fake TV on the fake clock.
#include "drivers/googletv/tv.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/time.h"
#include "core/caps.h"
#include "drivers/googletv/cert.h"
#include "testing/googletv/fake_tv.h"
#include "testing/program/hub_program.h"
#include "testing/sink/recording_sink.h"

namespace tx::googletv {
namespace {

using tx::testing::Eventually;
using tx::testing::FakeTV;
using tx::testing::FakeTVOptions;
using tx::testing::RecordingSink;
using Shown = Verdict::Shown;

TEST(DecideTest, EachOutcomeHasItsStatusAndPause) {
  TVOptions opt;
  const Error other("dial tcp: no route to host");
  struct Case {
    const char* what;
    std::optional<Error> err;
    Duration lasted, refused_for;
    bool familiar;
    Duration pause;
    Shown shown;
    std::string text;
    bool needed, relocate;
    Duration next;
    bool forgotten = false;  // the TV was found to have forgotten the hub before
  };
  const Case cases[] = {
      {"a long connection that ended", netutil::ErrTimeout(), 11s, 0s, true, 1s, Shown::kUnchanged,
       "", false, false, 500ms},
      {"a long connection, forgotten", ErrForgotten(), 11s, 0s, true, 1s, Shown::kOnline,
       "The TV doesn't recognize this hub any more: it dropped the pairing (TVs do this after a "
       "reset, or when many remotes have paired). Pair again below, once.",
       true, false, 30s},
      {"refused, early in the series", Error::Wrap("x", ErrRefused()), 0s, 180s, true, 1s,
       Shown::kOffline, "The TV is waking up. Connecting…", false, false, 3s},
      {"refused for long", ErrRefused(), 20s, 181s, true, 1s, Shown::kOffline,
       "The TV has been turning this hub away for a few minutes. If you reset the TV or removed "
       "this remote in its settings, tap Pair again below; otherwise it keeps trying.",
       false, false, 10s},
      {"hung up", ErrHungUp(), 1s, 0s, true, 1s, Shown::kOffline,
       "The TV is still starting up, or hung up on the hub. Trying again…", false, false, 3s},
      {"a different TV", ErrDifferentTV(), 0s, 0s, true, 1s, Shown::kOffline,
       "A different TV answered at this address, so the hub left it alone", false, false, 30s},
      {"not paired, after a long read", ErrNotPaired(), 12s, 0s, false, 1s, Shown::kOnline,
       "Pair with the TV: tap Pair, then type the code it shows", true, false, 30s},
      {"unreachable, familiar, doubling", other, 0s, 0s, true, 2s, Shown::kOffline,
       "Not reachable. Is it on and on this Wi-Fi?", false, true, 4s},
      {"unreachable, familiar, at the cap", other, 0s, 0s, true, 4s, Shown::kOffline,
       "Not reachable. Is it on and on this Wi-Fi?", false, true, 5s},
      {"unreachable, unfamiliar, up to 30 s", other, 0s, 0s, false, 16s, Shown::kOffline,
       "Not reachable. Is it on and on this Wi-Fi?", false, true, 30s},
      {"no error", std::nullopt, 0s, 0s, true, 5s, Shown::kUnchanged, "", false, false, 1s},
      // Once forgotten, a refusal between two probes keeps the verdict.
      {"refused after the TV forgot the hub", Error::Wrap("x", ErrRefused()), 0s, 60s, true, 1s,
       Shown::kOnline,
       "The TV doesn't recognize this hub any more: it dropped the pairing (TVs do this after a "
       "reset, or when many remotes have paired). Pair again below, once.",
       true, false, 30s, true},
      {"unreachable after the TV forgot the hub", other, 0s, 0s, true, 2s, Shown::kOffline,
       "Not reachable. Is it on and on this Wi-Fi?", false, true, 4s, true},
  };
  for (const Case& c : cases) {
    Verdict v = Decide({c.err, c.lasted, c.refused_for, c.familiar, c.pause, c.forgotten}, opt);
    EXPECT_EQ(v.shown, c.shown) << c.what;
    EXPECT_EQ(v.error, c.text) << c.what;
    EXPECT_EQ(v.pair_needed, c.needed) << c.what;
    EXPECT_EQ(v.relocate, c.relocate) << c.what;
    EXPECT_EQ(v.pause, c.next) << c.what;
  }
}

TEST(SystemAppTest, SystemPackagesAreKnown) {
  struct Case {
    const char* package;
    bool system;
  };
  const Case cases[] = {
      {"com.google.android.tvlauncher", true},
      {"com.google.android.backdrop", true},
      {"com.android.systemui", true},
      {"android", true},
      {"com.netflix.ninja", false},
      {"org.videolan.vlc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemApp(c.package), c.system) << c.package;
}

std::string Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0 ? "ok" : ""; }

// A TV on the fake clock against the fake TV.
class TVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tx-tv-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetCertDir(dir_);
    SetHubName("Den");
    ForgetCertForTest();
  }
  void TearDown() override {
    if (tv_) tv_->Close();
    tv_.reset();
    fake_.reset();
    ForgetCertForTest();
    SetCertDir(".");
    SetHubName("");
    Shell("rm -rf '" + dir_ + "'");
  }

  void StartFake(FakeTVOptions fo = {}) {
    auto fake = FakeTV::Start(std::move(fo));
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // Starts the TV against the fake; `pairing_port` 0 is the fake's, another
  // a port where nothing answers.
  void StartTV(std::map<std::string, std::string> extra = {}, int pairing_port = 0) {
    TVOptions opt;
    opt.clock = &clock_;
    opt.remote_port = fake_->remote_port();
    opt.pairing_port = pairing_port != 0 ? pairing_port : fake_->pairing_port();
    opt.dial = [this, probe_port = opt.pairing_port](const Context& ctx, const std::string& host,
                                                     int port, Duration timeout) {
      if (port == probe_port) ++pairing_dials_;
      return DialTLS(ctx, host, port, timeout, &clock_);
    };
    opt.browse = [](const Context&, std::string_view, Duration) {
      return std::map<std::string, std::string>{};
    };
    opt.scan = [this](const Context&, int, Duration) {
      std::lock_guard lock(seam_mu_);
      scanned_at_.push_back(clock_.Now());
      return candidates_;
    };
    opt.mac_trace = [this](const Context&, const std::string&) {
      std::lock_guard lock(seam_mu_);
      return trace_;
    };
    opt.wake = [this](const std::string& mac) {
      woken_ = mac;
      return Status{};
    };
    auto sink = std::make_unique<RecordingSink>();
    sink_ = sink.get();
    for (const auto& [k, v] : extra) sink_->SetExtra(kId, k, v);
    core::DeviceConfig config{kId, "googletv", fake_->addr(), 0, "Den TV", extra};
    tv_ = TV::Start(config, std::move(sink), opt);
  }

  Status Run(const std::string& cap, const std::string& action, Json value = nullptr) {
    return tv_->Command(kId, core::Command{cap, action, std::move(value)});
  }

  // Runs a command on its own thread, moving the fake clock on by `step`
  // whenever more threads wait on it than before the command, until the
  // command ends.
  Status RunAdvancing(const std::string& cap, const std::string& action, Json value,
                      Duration step) {
    size_t base = Settled();
    std::atomic<bool> done{false};
    Status out;
    std::jthread t([&] {
      out = Run(cap, action, value);
      done = true;
    });
    // A waiter counted in `base` may leave while the command waits (woken
    // by the TV's report rather than by time), so that the command's own
    // wait no longer shows above `base`: after a while with no step the
    // clock moves anyway, instead of both sides waiting for ever.
    auto quiet_since = std::chrono::steady_clock::now();
    while (!done) {
      if (clock_.Waiters() > base ||
          std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(500)) {
        clock_.Advance(step);
        // Lets a woken thread leave its wait before looking again; a wait
        // that is still due later stays.
        auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (!done && clock_.Waiters() > base && std::chrono::steady_clock::now() < limit) {
          std::this_thread::yield();
        }
        quiet_since = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return out;
  }

  // Runs a command that must answer without waiting on the clock: the clock
  // stands still while it runs. One that has not answered after the shared
  // limit fails the test, and the clock then moves until it returns.
  Status RunStill(const std::string& cap, const std::string& action, Json value) {
    std::atomic<bool> done{false};
    Status out;
    std::jthread t([&] {
      out = Run(cap, action, value);
      done = true;
    });
    if (!Eventually([&] { return done.load(); })) {
      ADD_FAILURE() << cap << "." << action << " waited on the clock";
      while (!done) {
        clock_.Advance(1s);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return out;
  }

  // The number of clock waiters once it has not changed for 30 ms.
  size_t Settled() {
    size_t n = clock_.Waiters();
    for (int same = 0; same < 30; ++same) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (clock_.Waiters() != n) {
        n = clock_.Waiters();
        same = 0;
      }
    }
    return n;
  }

  bool Caps(const std::string& cap, const Json& want) {
    return sink_->Await(
        kId, [&](const core::Device& d) { return d.caps.contains(cap) && d.caps[cap] == want; });
  }

  // Starts a TV that paired with the fake before (both prints stored, the
  // fake trusts the hub) and waits until it is online with the TV's state.
  void StartTrusted(int pairing_port = 0) {
    fake_->Trust(MyCertPrint());
    StartTV({{"tvcert", testing::FakePrint(fake_->CertDER())}, {"clientcert", MyCertPrint()}},
            pairing_port);
    // The app report comes last of the TV's state.
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
      return d.online && d.caps[core::kCapApps].contains("current");
    }));
  }

  // Waits until the loop has set the device's status `n` times in all and
  // pauses (one clock waiter more than `base`); returns the last status text.
  std::string Paused(size_t n, size_t base = 0) {
    std::vector<RecordingSink::OnlineChange> changes;
    bool got = Eventually([&] {
      changes = sink_->online_changes();
      return changes.size() >= n;
    });
    EXPECT_TRUE(got) << "status changes: " << changes.size() << " of " << n << "\n" << tv_->Debug();
    EXPECT_TRUE(clock_.AwaitWaiters(base + 1));
    return got ? changes.back().error : "";
  }

  // With the loop paused after `n` status changes: it stays paused until
  // just before `pause` has passed and makes its next attempt then.
  void ExpectPause(Duration pause, size_t n, size_t base = 0) {
    clock_.Advance(pause - 1ms);
    EXPECT_EQ(Settled(), base + 1);
    EXPECT_EQ(sink_->online_changes().size(), n) << "the loop tried again before " << pause.count();
    clock_.Advance(1ms);
  }

  static std::string Text(const Status& s) { return s ? "no error" : s.error().message(); }

  // Pairs through the fake's code and waits until the TV is online.
  void Pair() {
    ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "needed", true));
    ASSERT_TRUE(Run("pair", "start").has_value());
    ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "waiting", true));
    ASSERT_FALSE(fake_->Code().empty());
    Status s = Run("pair", "code", fake_->Code());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
      return d.online && d.error.empty() && d.caps[core::kCapVolume].contains("level");
    }));
  }

  static constexpr char kId[] = "googletv-127-0-0-2";
  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<FakeTV> fake_;
  RecordingSink* sink_ = nullptr;
  std::shared_ptr<TV> tv_;
  std::string woken_;
  std::atomic<int> pairing_dials_{0};  // dials to the pairing port: pairing or probing
  std::mutex seam_mu_;
  std::vector<std::string> candidates_;  // guarded by seam_mu_: what a port scan finds
  std::vector<SteadyTime> scanned_at_;   // guarded by seam_mu_
  netutil::MACTraceResult trace_{"", {"no neighbour entry"}};  // guarded by seam_mu_
};

TEST_F(TVTest, UnfamiliarTVAsksToPairThenConnectsAndReports) {
  for (int tls : {12, 13}) {
    SCOPED_TRACE(tls);
    FakeTVOptions fo;
    fo.tls_version = tls;
    fo.volume = 20;
    fo.app = "com.netflix.ninja";
    StartFake(fo);
    StartTV();
    ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) {
      return d.online && d.error == "Pair with the TV: tap Pair, then type the code it shows" &&
             d.caps[core::kCapPair]["needed"] == Json(true);
    }));
    // The loop waits 30 s before it tries again, and hears the same.
    EXPECT_EQ(Paused(1), "Pair with the TV: tap Pair, then type the code it shows");
    // Meanwhile commands answer at once with what the status says.
    for (const char* cap : {"nav", "power"}) {
      const SteadyTime asked = clock_.Now();
      Status s = RunStill(cap, cap == std::string("nav") ? "key" : "on", "up");
      EXPECT_EQ(Text(s), "Pair with the TV: tap Pair, then type the code it shows") << cap;
      EXPECT_EQ(clock_.Now(), asked) << cap;
    }
    ExpectPause(30s, 1);
    EXPECT_EQ(Paused(2), "Pair with the TV: tap Pair, then type the code it shows");
    EXPECT_EQ(fake_->RemoteConnections(), 0);

    Pair();
    EXPECT_TRUE(Caps(
        core::kCapVolume,
        {{"level", 20.0}, {"max", 100.0}, {"step", 1.0}, {"muted", false}, {"relative", false}}));
    EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapPower, "on", true));
    EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapApps, "current", "com.netflix.ninja"));
    std::map<std::string, std::string> extra = sink_->Extras(kId);
    EXPECT_EQ(extra["tvcert"], testing::FakePrint(fake_->CertDER()));
    EXPECT_EQ(extra["clientcert"], MyCertPrint());
    EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "needed", false));

    std::string debug = tv_->Debug();
    EXPECT_NE(debug.find("TV remote connection (127.0.0.2):\ncertificate: "), std::string::npos);
    EXPECT_NE(debug.find("paired with this TV before: true\n"), std::string::npos);
    EXPECT_NE(debug.find(" connected\n"), std::string::npos);
    tv_->Close();
    tv_.reset();
    fake_.reset();
  }
}

TEST_F(TVTest, KeysAndAppsGoOutAsTheirMessages) {
  StartFake();
  StartTV();
  Pair();
  struct Case {
    const char* cap;
    const char* action;
    Json value;
    uint64_t key;  // 0: an error
    std::string err;
  };
  const Case cases[] = {
      {"nav", "key", "up", 19, ""},
      {"nav", "key", "input", 178, ""},
      {"nav", "key", "jump", 0, "this device doesn't support that"},
      {"media", "play_pause", nullptr, 85, ""},
      {"media", "rew", nullptr, 89, ""},
      {"media", "eject", nullptr, 0, "this device doesn't support that"},
      {"volume", "up", nullptr, 24, ""},
      {"volume", "mute", nullptr, 164, ""},
      {"power", "toggle", nullptr, 26, ""},
      {"apps", "launch", "", 0, "which app?"},
      {"apps", "launch", "market://x?id=a.b", 0, "bad app id"},
      {"text", "send", "", 0, "nothing to type"},
      {"apps", "search", "  ", 0, "what should it search for?"},
      {"volume", "set", "loud", 0, "use + and \u2212"},
      {"lights", "on", nullptr, 0, "this device doesn't support that"},
  };
  for (const Case& c : cases) {
    size_t before = fake_->Keys().size();
    Status s = Run(c.cap, c.action, c.value);
    if (c.key == 0) {
      ASSERT_FALSE(s.has_value()) << c.cap << "." << c.action;
      EXPECT_EQ(s.error().message(), c.err) << c.cap << "." << c.action;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.cap << "." << c.action << ": " << s.error().message();
    ASSERT_TRUE(Eventually([&] { return fake_->Keys().size() > before; }));
    EXPECT_EQ(fake_->Keys().back(), c.key) << c.cap << "." << c.action;
  }
  ASSERT_TRUE(Run("apps", "launch", "com.netflix.ninja").has_value());
  ASSERT_TRUE(Eventually([&] { return !fake_->Links().empty(); }));
  EXPECT_EQ(fake_->Links().back(), "market://launch?id=com.netflix.ninja");
  ASSERT_TRUE(Run("text", "send", "héllo").has_value());
  ASSERT_TRUE(Eventually([&] { return !fake_->Texts().empty(); }));
  EXPECT_EQ(fake_->Texts().back(), "héllo");
}

TEST_F(TVTest, VolumeSetPressesTheKeysTowardsTheAim) {
  FakeTVOptions fo;
  fo.volume = 20;
  StartFake(fo);
  StartTV();
  Pair();
  // The command returns once its presses are written; the fake may still be
  // reading the last ones, so wait until it has seen the expected count.
  auto presses = [&](size_t from, size_t want) {
    Eventually([&] { return fake_->Keys().size() >= from + want; });
    std::vector<uint64_t> k = fake_->Keys();
    return std::vector<uint64_t>(k.begin() + static_cast<long>(from), k.end());
  };
  size_t n = fake_->Keys().size();
  SteadyTime start = clock_.Now();
  Status first = RunAdvancing("volume", "set", 30, 35ms);
  ASSERT_TRUE(first.has_value()) << first.error().message() << tv_->Debug();
  EXPECT_EQ(presses(n, 10), std::vector<uint64_t>(10, 24));
  EXPECT_GE(clock_.Now() - start, 350ms);  // 35 ms after each press
  ASSERT_TRUE(sink_->Await(
      kId, [](const core::Device& d) { return d.caps[core::kCapVolume]["level"] == Json(30.0); }));
  clock_.Advance(3s);  // the aim is forgotten; counts from the report

  // A far setting is capped at 12 presses; the next one within 3 s counts
  // from where those presses lead (42), not from the far target.
  n = fake_->Keys().size();
  ASSERT_TRUE(RunAdvancing("volume", "set", 50, 35ms).has_value());
  EXPECT_EQ(presses(n, 12), std::vector<uint64_t>(12, 24));
  n = fake_->Keys().size();
  ASSERT_TRUE(RunAdvancing("volume", "set", 45, 35ms).has_value());  // from the aim 42
  EXPECT_EQ(presses(n, 3), std::vector<uint64_t>(3, 24));
  n = fake_->Keys().size();
  ASSERT_TRUE(RunAdvancing("volume", "set", 45, 35ms).has_value());  // reached: nothing
  EXPECT_EQ(presses(n, 0).size(), 0u);
  ASSERT_TRUE(sink_->Await(
      kId, [](const core::Device& d) { return d.caps[core::kCapVolume]["level"] == Json(45.0); }));
  clock_.Advance(3s);
  struct Case {
    Json value;
    size_t count;
    uint64_t key;
  };
  // From 45: 7.5 aims at 8, -3 at 0, a huge value at the maximum 100.
  const Case cases[] = {{7.5, 12, 25}, {-3, 12, 25}, {1e300, 12, 24}};
  for (const Case& c : cases) {
    n = fake_->Keys().size();
    Status s = RunAdvancing("volume", "set", c.value, 35ms);
    ASSERT_TRUE(s.has_value()) << s.error().message() << tv_->Debug();
    EXPECT_EQ(presses(n, c.count), std::vector<uint64_t>(c.count, c.key)) << c.value;
    clock_.Advance(3s);
  }
}

TEST_F(TVTest, VolumeThatDoesNotFollowTheKeysTurnsBlind) {
  FakeTVOptions fo;
  fo.volume = 20;
  fo.volume_follows = false;
  StartFake(fo);
  StartTV();
  Pair();
  ASSERT_TRUE(RunAdvancing("volume", "set", 25, 35ms).has_value());
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the pairing expiry and the volume check
  clock_.Advance(2s);
  EXPECT_TRUE(Caps(core::kCapVolume, {{"relative", true}}));
  Status s = Run("volume", "set", 30);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "use + and \u2212");
  fake_->Apply("volume 33");  // reports change nothing any more
  ASSERT_TRUE(Run("volume", "up").has_value());
  EXPECT_TRUE(Caps(core::kCapVolume, {{"relative", true}}));
}

TEST_F(TVTest, PowerFollowsTheRecordAndWakesASleepingTV) {
  FakeTVOptions fo;
  fo.power = false;
  StartFake(fo);
  StartTV();
  Pair();
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPower, "on", false));
  size_t n = fake_->Keys().size();
  ASSERT_TRUE(Run("power", "off").has_value());  // already off: nothing is sent
  ASSERT_TRUE(Run("power", "on").has_value());
  ASSERT_TRUE(Eventually([&] { return fake_->Keys().size() > n; }));
  EXPECT_EQ(fake_->Keys(), std::vector<uint64_t>({26}));

  // With the TV gone, power.on waits 4 s, then asks for the MAC.
  fake_.reset();
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.online; }));
  SteadyTime start = clock_.Now();
  Status s = RunAdvancing("power", "on", nullptr, 500ms);
  ASSERT_FALSE(s.has_value());
  EXPECT_GE(clock_.Now() - start, 4s);
  EXPECT_EQ(
      s.error().message().rfind("The TV is in standby. To turn it on from here, the app needs "
                                "the TV's MAC address once: open Devices > Den TV and type",
                                0),
      0u)
      << s.error().message();
  sink_->SetExtra(kId, "mac", "aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(RunAdvancing("power", "on", nullptr, 500ms).has_value());
  EXPECT_EQ(woken_, "aa:bb:cc:dd:ee:ff");
}

constexpr char kUnreachable[] = "Not reachable. Is it on and on this Wi-Fi?";
constexpr char kWaking[] = "The TV is waking up. Connecting…";
constexpr char kForgotten[] =
    "The TV doesn't recognize this hub any more: it dropped the pairing (TVs do this after a "
    "reset, or when many remotes have paired). Pair again below, once.";

TEST_F(TVTest, RefusalsOfATrustedTVAreWaitedOutThenExplained) {
  StartFake();
  StartTrusted(testing::FreeLoopbackPort());  // its pairing service does not answer
  fake_->Forget();
  EXPECT_EQ(Paused(1), kUnreachable);  // the open connection dropped
  clock_.Advance(2s);
  EXPECT_EQ(Paused(2), kWaking);
  const SteadyTime series = clock_.Now();
  ExpectPause(3s, 2);
  size_t n = 3;
  EXPECT_EQ(Paused(n), kWaking);
  while (clock_.Now() - series < 180s) {
    clock_.Advance(3s);
    EXPECT_EQ(Paused(++n), kWaking) << FormatDuration(clock_.Now() - series);
  }
  clock_.Advance(3s);
  const std::string advice =
      "The TV has been turning this hub away for a few minutes. If you reset the TV or removed "
      "this remote in its settings, tap Pair again below; otherwise it keeps trying.";
  EXPECT_EQ(Paused(++n), advice);
  ExpectPause(10s, n);
  EXPECT_EQ(Paused(++n), advice);
  EXPECT_FALSE(sink_->Device(kId)->online);
  EXPECT_GT(pairing_dials_, 0);  // probed, but a silent pairing service proves nothing

  // Turning it on while it refuses, with no MAC stored, says what to do
  // once 4 s passed without a connection.
  const SteadyTime asked = clock_.Now();
  Status on = RunAdvancing("power", "on", nullptr, 500ms);
  EXPECT_GE(clock_.Now() - asked, 4s);
  EXPECT_EQ(Text(on),
            "The TV answers but won't accept this app right now. If the TV is on, tap Pair again "
            "on its page (Devices > Den TV)");
}

TEST_F(TVTest, TrustedTVThatRefusesWhileItsPairingServiceAnswersForgotTheHub) {
  StartFake();
  StartTrusted();
  fake_->Forget();
  EXPECT_EQ(Paused(1), kUnreachable);
  clock_.Advance(2s);
  EXPECT_EQ(Paused(2), kWaking);
  size_t n = 2;
  for (int i = 0; i < 15; ++i) {  // refusals up to 45 s into the series
    clock_.Advance(3s);
    EXPECT_EQ(Paused(++n), kWaking);
  }
  EXPECT_EQ(pairing_dials_, 0);
  clock_.Advance(3s);  // 48 s
  EXPECT_EQ(Paused(++n), kForgotten);
  EXPECT_EQ(pairing_dials_, 1);
  std::optional<core::Device> d = sink_->Device(kId);
  EXPECT_TRUE(d->online);
  EXPECT_EQ(d->caps[core::kCapPair]["needed"], true);

  // The verdict stands until the TV talks or a pairing succeeds: polls do
  // not cut its 30 s pause short, and commands answer with it at once.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(5s);
    tv_->Poll();
  }
  ExpectPause(5s, n);
  const SteadyTime asked = clock_.Now();
  EXPECT_EQ(Text(RunStill("nav", "key", "up")), kForgotten);
  EXPECT_EQ(clock_.Now(), asked);
  EXPECT_EQ(Paused(++n), kForgotten);  // probed again: 30 s have passed
  EXPECT_EQ(pairing_dials_, 2);
  d = sink_->Device(kId);
  EXPECT_TRUE(d->online);
  EXPECT_EQ(d->caps[core::kCapPair]["needed"], true);

  // Once paired again, the TV connects and commands go through.
  Pair();
  ASSERT_TRUE(Run("nav", "key", "up").has_value());
  ASSERT_TRUE(Eventually([&] { return !fake_->Keys().empty(); }));
  EXPECT_EQ(fake_->Keys().back(), 19u);
}

TEST_F(TVTest, TVThatHangsUpIsRetriedEvery3s) {
  StartFake();
  fake_->SetHangUp(true);
  fake_->Trust(MyCertPrint());
  StartTV({{"tvcert", testing::FakePrint(fake_->CertDER())}});  // familiar, not yet trusted
  const std::string hung = "The TV is still starting up, or hung up on the hub. Trying again…";
  EXPECT_EQ(Paused(1), hung);
  ExpectPause(3s, 1);
  EXPECT_EQ(Paused(2), hung);
  fake_->SetHangUp(false);
  clock_.Advance(3s);
  ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online && d.error.empty(); }));
  ASSERT_TRUE(Eventually([&] { return sink_->Extra(kId, "clientcert").has_value(); }));
  EXPECT_EQ(sink_->Extra(kId, "clientcert"), MyCertPrint());
}

TEST_F(TVTest, ADifferentTVAtTheAddressIsLeftAlone) {
  StartFake();
  StartTrusted();
  const std::string pin = testing::FakePrint(fake_->CertDER());
  const size_t sent = fake_->RemoteMessages().size();  // the configure and set-active answers
  EXPECT_EQ(sent, 2u);
  ASSERT_TRUE(fake_->NewCertificate().has_value());
  EXPECT_EQ(Paused(1), kUnreachable);
  clock_.Advance(2s);
  const std::string different = "A different TV answered at this address, so the hub left it alone";
  EXPECT_EQ(Paused(2), different);
  ExpectPause(30s, 2);
  EXPECT_EQ(Paused(3), different);
  ASSERT_TRUE(Eventually([&] { return fake_->RemoteConnections() == 3; }));
  EXPECT_EQ(fake_->RemoteMessages().size(), sent);
  EXPECT_FALSE(sink_->Device(kId)->online);
  EXPECT_EQ(sink_->Extra(kId, "tvcert"), pin);
}

TEST_F(TVTest, MovedTVIsFollowedOnceLostFor15s) {
  StartFake();
  {
    std::lock_guard lock(seam_mu_);
    candidates_ = {"127.0.0.3"};
  }
  StartTrusted();
  ASSERT_TRUE(fake_->MoveTo("127.0.0.3").has_value());
  EXPECT_EQ(Paused(1), kUnreachable);
  const SteadyTime lost = clock_.Now();
  for (size_t n = 2; n <= 3; ++n) {  // 5 s and 10 s after: not yet searched
    clock_.Advance(5s);
    EXPECT_EQ(Paused(n), kUnreachable);
  }
  {
    std::lock_guard lock(seam_mu_);
    EXPECT_TRUE(scanned_at_.empty());
  }
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return !sink_->host_changes().empty(); })) << tv_->Debug();
  std::vector<RecordingSink::HostChange> moves = sink_->host_changes();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].id, kId);
  EXPECT_EQ(moves[0].host, "127.0.0.3");
  {
    std::lock_guard lock(seam_mu_);
    EXPECT_EQ(scanned_at_, std::vector<SteadyTime>({lost + 15s}));
  }
  EXPECT_NE(tv_->Debug().find("the TV moved from 127.0.0.2 to 127.0.0.3: following it\n"),
            std::string::npos);
}

TEST_F(TVTest, SilentTVIsRedialledAfter30sWithoutAWord) {
  StartFake();
  StartTrusted();
  // The last word from the TV is a ping; once its answer is back and the
  // hub has settled, the hub's next read waits 30 s from now.
  fake_->Apply("ping");
  ASSERT_TRUE(Eventually([&] {
    std::vector<uint64_t> m = fake_->RemoteMessages();
    return std::find(m.begin(), m.end(), 9u) != m.end();
  }));
  fake_->SetSilent(true);
  const size_t base = 0;  // connected: the loop reads, nothing waits on the clock
  EXPECT_EQ(Settled(), base);
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] {
    return tv_->Debug().find("connection ended after 30s: i/o timeout\n") != std::string::npos;
  })) << tv_->Debug();
  ASSERT_TRUE(clock_.AwaitWaiters(base + 1));
  clock_.Advance(499ms);
  EXPECT_EQ(Settled(), base + 1);
  EXPECT_EQ(fake_->RemoteConnections(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return fake_->RemoteConnections() == 2; }));
  // A short outage after a long connection shows nothing.
  EXPECT_TRUE(sink_->online_changes().empty());
  EXPECT_TRUE(sink_->Device(kId)->online);
}

TEST_F(TVTest, SearchOpensTheAppsLinkOrTypesIntoTheSearchOnScreen) {
  StartFake();
  StartTrusted();
  struct Case {
    std::string app, action, query;
    std::string link;  // "": typed into the TV's own search
    std::string note;
  };
  const std::string amazon = "com.amazon.amazonvideo.livingroom";
  const Case cases[] = {
      {"com.netflix.ninja", "search", " Dark ", "https://www.netflix.com/search?q=Dark",
       "Searching Netflix"},
      {amazon, "open", "Dune", "https://www.primevideo.com/search/ref=atv_sr_sug?phrase=Dune",
       "Searching Prime Video"},
      {amazon, "search", "Dune", "", "Typed \u201cDune\u201d into the search on screen"},
      {"com.google.android.tvlauncher", "search", "news", "",
       "Typed \u201cnews\u201d into the search on screen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app + " " + c.action);
    fake_->Apply("app " + c.app);
    ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapApps, "current", c.app));
    const size_t links = fake_->Links().size(), texts = fake_->Texts().size(),
                 keys = fake_->Keys().size();
    const SteadyTime start = clock_.Now();
    Status s = RunAdvancing("apps", c.action, c.query, 100ms);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    if (!c.link.empty()) {
      ASSERT_TRUE(Eventually([&] { return fake_->Links().size() > links; }));
      EXPECT_EQ(fake_->Links().back(), c.link);
    } else {
      ASSERT_TRUE(Eventually(
          [&] { return fake_->Keys().size() >= keys + 2 && fake_->Texts().size() > texts; }));
      std::vector<uint64_t> k = fake_->Keys();
      EXPECT_EQ(std::vector<uint64_t>(k.begin() + static_cast<long>(keys), k.end()),
                std::vector<uint64_t>({84, 66}));
      EXPECT_EQ(fake_->Texts().back(), c.query);
      EXPECT_GE(clock_.Now() - start, 1800ms);  // 1.5 s for the search, 300 ms for the text
    }
    EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapApps, "searchNote", c.note));
  }
  // The same app reported again keeps the note; another app removes it.
  fake_->Apply("app com.google.android.tvlauncher");
  fake_->Apply("volume 33");
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapVolume, "level", 33.0));
  EXPECT_TRUE(sink_->Device(kId)->caps[core::kCapApps].contains("searchNote"));
  fake_->Apply("app com.netflix.ninja");
  EXPECT_TRUE(sink_->Await(kId, [](const core::Device& d) {
    return d.caps[core::kCapApps]["current"] == "com.netflix.ninja" &&
           !d.caps[core::kCapApps].contains("searchNote");
  }));
}

TEST_F(TVTest, SecondPairStartClosesTheFirstAndWaits800ms) {
  StartFake();
  StartTV();
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "needed", true));
  ASSERT_TRUE(Run("pair", "start").has_value());
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "waiting", true));
  const size_t steps = fake_->PairingSteps().size();
  const size_t base = 2;  // the loop's pause and the pairing's expiry
  ASSERT_TRUE(clock_.AwaitWaiters(base));
  Status second;
  std::jthread t([&] { second = Run("pair", "start"); });
  ASSERT_TRUE(Eventually([&] { return fake_->PairingConnectionsEnded() == 1; }));
  ASSERT_TRUE(clock_.AwaitWaiters(base + 1));
  clock_.Advance(799ms);
  EXPECT_EQ(Settled(), base + 1);
  EXPECT_EQ(fake_->PairingSteps().size(), steps);
  clock_.Advance(1ms);
  t.join();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(fake_->PairingSteps().size(), 2 * steps);
  Status s = Run("pair", "code", fake_->Code());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_TRUE(sink_->Await(kId, [](const core::Device& d) { return d.online && d.error.empty(); }));
}

TEST_F(TVTest, PendingPairingExpiresAfter300s) {
  StartFake();
  StartTV();
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "needed", true));
  ASSERT_TRUE(Run("pair", "start").has_value());
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "waiting", true));
  const std::string code = fake_->Code();
  const size_t base = 2;  // the loop's pause and the expiry
  ASSERT_TRUE(clock_.AwaitWaiters(base));
  clock_.Advance(299s);  // the loop tries once more meanwhile
  ASSERT_TRUE(clock_.AwaitWaiters(base));
  EXPECT_EQ(sink_->Device(kId)->caps[core::kCapPair]["waiting"], true);
  EXPECT_EQ(fake_->PairingConnectionsEnded(), 0);
  clock_.Advance(1s);
  EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapPair, "waiting", false));
  EXPECT_TRUE(Eventually([&] { return fake_->PairingConnectionsEnded() == 1; }));
  EXPECT_EQ(Text(Run("pair", "code", code)), "tap Pair again so the TV shows a new code");
}

TEST_F(TVTest, FindMACTracesEvenWithOneStored) {
  StartFake();
  StartTrusted();
  sink_->SetExtra(kId, "mac", "11:22:33:44:55:66");
  struct Case {
    bool connected;
    std::string found;
    std::string result;
  };
  const Case cases[] = {
      {true, "",
       "this phone or computer isn't allowed to see it, and the TV didn't say. Type it in from "
       "the TV: Settings > Network & Internet > your Wi-Fi > MAC address"},
      {true, "aa:bb:cc:dd:ee:01", "no error"},
      {false, "",
       "couldn't find it. Turn the TV on, wait until it shows as connected here, and try again. "
       "If it still can't, type it in from the TV's network settings"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    if (!c.connected && fake_) {
      fake_.reset();
      ASSERT_TRUE(sink_->Await(kId, [](const core::Device& d) { return !d.online; }));
    }
    const std::string line = fmt::format("trace {}", ++i);
    {
      std::lock_guard lock(seam_mu_);
      trace_ = {c.found, {line}};
    }
    EXPECT_EQ(Text(Run("power", "findmac")), c.result);
    EXPECT_NE(tv_->Debug().find("looking for the TV's network (MAC) address: " + line + "\n"),
              std::string::npos);
    if (!c.found.empty()) {
      EXPECT_EQ(sink_->Extra(kId, "mac"), c.found);
      EXPECT_TRUE(sink_->AwaitCap(kId, core::kCapPower, "wake", true));
    }
  }
}

TEST_F(TVTest, VolumeReportWithoutAMaximumChangesNothing) {
  FakeTVOptions fo;
  fo.volume = 20;
  fo.volume_max = 0;
  StartFake(fo);
  StartTrusted();
  EXPECT_EQ(sink_->Device(kId)->caps[core::kCapVolume], Json({{"relative", true}}));
  EXPECT_EQ(Text(Run("volume", "set", 30)), "use + and \u2212");
}

TEST_F(TVTest, PollOnAConnectedTVSendsAndWakesNothing) {
  StartFake();
  StartTrusted();
  const size_t sent = fake_->RemoteMessages().size();
  tv_->Poll();
  fake_->SetHangUp(true);  // the connection drops; the loop pauses its full 2 s
  EXPECT_EQ(Paused(1), kUnreachable);
  EXPECT_EQ(Settled(), 1u);
  EXPECT_EQ(sink_->online_changes().size(), 1u);
  EXPECT_EQ(fake_->RemoteConnections(), 1);
  EXPECT_EQ(fake_->RemoteMessages().size(), sent);
}

TEST_F(TVTest, PingsAreAnsweredLongAfterACommand) {
  StartFake();
  StartTrusted();
  auto answers = [&] {
    std::vector<uint64_t> m = fake_->RemoteMessages();
    return std::count(m.begin(), m.end(), 9u);
  };
  ASSERT_TRUE(Run("nav", "key", "up").has_value());
  for (int i = 1; i <= 3; ++i) {
    clock_.Advance(4s);  // past the command's own write deadline
    fake_->Apply("ping");
    ASSERT_TRUE(Eventually([&] { return answers() == i; })) << "ping " << i << "\n" << tv_->Debug();
  }
}

TEST_F(TVTest, AppsTheTVAnnouncesAreCappedAndPublishedPerBatch) {
  StartFake();
  StartTrusted();
  const int calls = sink_->calls();
  fake_->Apply("apps 3000");
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapApps, "current", "com.example.app3000"));
  std::optional<core::Device> d = sink_->Device(kId);
  const Json& options = d->caps[core::kCapApps]["options"];
  ASSERT_EQ(options.size(), KnownApps().size() + 500);   // the first 500 new ones
  EXPECT_EQ(options.back()["id"], "com.example.app99");  // the options are sorted
  // Far fewer publications than names: one per batch read.
  EXPECT_LT(sink_->calls() - calls, 300) << "one publication per app";
  // A name too long for a package is not taken.
  fake_->Apply("app com.example." + std::string(300, 'x'));
  fake_->Apply("app com.netflix.ninja");
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapApps, "current", "com.netflix.ninja"));
  EXPECT_EQ(sink_->Device(kId)->caps[core::kCapApps]["options"].size(), options.size());
}

TEST_F(TVTest, VolumeReportsAreBoundedBeforeAnyArithmetic) {
  FakeTVOptions fo;
  fo.volume = 20;
  StartFake(fo);
  StartTrusted();
  struct Case {
    std::string report;  // level and maximum
    double level, max;
  };
  const Case cases[] = {
      {"150 100", 100, 100},
      {"9223372036854775808 18446744073709551615", 1000, 1000},
      {"9223372036854775808 0", 0, 0},  // no maximum: the capability stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    fake_->Apply("volume " + c.report);
    if (c.max == 0) continue;
    ASSERT_TRUE(sink_->Await(kId, [&](const core::Device& d) {
      return d.caps[core::kCapVolume]["level"] == Json(c.level) &&
             d.caps[core::kCapVolume]["max"] == Json(c.max);
    }));
  }
  fake_->Apply("volume 9223372036854775808 18446744073709551615");
  ASSERT_TRUE(sink_->AwaitCap(kId, core::kCapVolume, "max", 1000.0));
  // From the bounded level 1000: down to 49 in bursts of 12, and up to a
  // huge value's maximum.
  for (Json value : {Json(49), Json(1e300)}) {
    SCOPED_TRACE(value.dump());
    size_t n = fake_->Keys().size();
    Status s = RunAdvancing("volume", "set", value, 35ms);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(Eventually([&] { return fake_->Keys().size() >= n + 12; }));
  }
  std::vector<uint64_t> k = fake_->Keys();
  ASSERT_GE(k.size(), 24u);
  EXPECT_EQ(std::vector<uint64_t>(k.end() - 24, k.end() - 12), std::vector<uint64_t>(12, 25));
  EXPECT_EQ(std::vector<uint64_t>(k.end() - 12, k.end()), std::vector<uint64_t>(12, 24));
}

TEST_F(TVTest, CommandAfter15sOfSilenceGoesOutOnAFreshConnection) {
  StartFake();
  StartTrusted();
  fake_->Apply("ping");
  ASSERT_TRUE(Eventually([&] {
    std::vector<uint64_t> m = fake_->RemoteMessages();
    return std::find(m.begin(), m.end(), 9u) != m.end();
  }));
  clock_.Advance(16s);
  Status s = RunAdvancing("nav", "key", "up", 100ms);
  ASSERT_TRUE(s.has_value()) << s.error().message() << tv_->Debug();
  EXPECT_NE(tv_->Debug().find("no word from the TV for 16s: reconnecting\n"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return !fake_->Keys().empty(); }));
  EXPECT_EQ(fake_->Keys(), std::vector<uint64_t>({19}));
  EXPECT_EQ(fake_->RemoteConnections(), 2);
}

TEST_F(TVTest, ClosedWhileWaitingForTheFirstMessageItTellsTheHubNothingMore) {
  StartFake();
  fake_->SetSilent(true);
  fake_->Trust(MyCertPrint());
  StartTV({{"tvcert", testing::FakePrint(fake_->CertDER())}, {"clientcert", MyCertPrint()}});
  ASSERT_TRUE(Eventually([&] { return tv_->Debug().find(" connected\n") != std::string::npos; }));
  const int calls = sink_->calls();
  tv_->Close();  // ends the loop and every task
  fake_->SetSilent(false);
  fake_->Apply("power off");
  EXPECT_EQ(sink_->calls(), calls);
  EXPECT_FALSE(sink_->Device(kId)->online);
}

TEST_F(TVTest, DebugShowsTheHeaderAndTheLast30Notes) {
  StartFake();
  StartTrusted();
  // The MAC look-up of the connection has noted its trace.
  ASSERT_TRUE(
      Eventually([&] { return tv_->Debug().find("no neighbour entry") != std::string::npos; }));
  {
    std::lock_guard lock(seam_mu_);
    trace_.lines.clear();
    for (int i = 1; i <= 31; ++i) trace_.lines.push_back(fmt::format("step {}", i));
  }
  ASSERT_FALSE(Run("power", "findmac").has_value());  // one note per line of the trace
  const std::string debug = tv_->Debug();
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = debug.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(debug.substr(at, nl - at));
  }
  EXPECT_EQ(at, debug.size()) << "ends with a line break";
  ASSERT_EQ(lines.size(), 33u) << debug;
  EXPECT_EQ(lines[0], "TV remote connection (127.0.0.2):");
  EXPECT_EQ(lines[1].rfind("certificate: " + MyCertPrint().substr(0, 12) + " (", 0), 0u);
  EXPECT_EQ(lines[2], "paired with this TV before: true");
  const std::string note = "looking for the TV's network (MAC) address: step ";
  EXPECT_EQ(lines[3].substr(9), note + "2");  // after the time of day and a blank
  EXPECT_EQ(lines[32].substr(9), note + "31");
}

}  // namespace
}  // namespace tx::googletv
