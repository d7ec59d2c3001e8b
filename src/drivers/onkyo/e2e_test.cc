// The running program with a fake receiver on 127.0.0.2:60128: adding the
// receiver over the API, its two records with live state, a volume command
// on the wire, the status text of a receiver that turns the hub down, the
// network menu, speakers and tone, a receiver that stops in the middle of a
// message, one that falls silent with its connection open, and a flood of
// sound-mode messages. Runs inside an isolated network namespace (the test
// runner's).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/fs.h"
#include "base/json.h"
#include "testing/onkyo/fake_receiver.h"
#include "testing/program/hub_program.h"

extern char** environ;

namespace tx::onkyo {
namespace {

using api::testclient::Answer;
using api::testclient::Call;

using tx::testing::Eventually;

std::optional<Json> Record(const Json& list, const std::string& id) {
  if (!list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

// A started program with the fake receiver on 127.0.0.2:60128 added and
// online; `id` is empty (and the test has failed, with what came) when the
// program did not add it or it never came online.
struct Running {
  std::unique_ptr<testing::FakeReceiver> fake;
  std::unique_ptr<testing::HubProgram> hub;
  std::string id;
  int port = 0;

  explicit Running(testing::FakeReceiverOptions o = {}) {
    o.addr = "127.0.0.2";
    o.port = 60128;
    auto f = testing::FakeReceiver::Start(o);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) return;
    fake = std::move(*f);
    hub = std::make_unique<testing::HubProgram>(TARNIXHUB);
    port = hub->port();
    EXPECT_TRUE(hub->Up());
    Answer add =
        Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"onkyo","host":"127.0.0.2"})");
    if (add.status != 200) {
      ADD_FAILURE() << "POST /api/v1/devices answered " << add.status << ": " << add.body;
      return;
    }
    std::string added = add.json().value("id", "");
    bool up = Eventually([&] {
      auto m = Record(Call(port, "GET", "/api/v1/devices").json(), added);
      return m && m->value("online", false) && m->value("model", "") != "";
    });
    EXPECT_TRUE(up) << added;
    if (!up) return;
    id = added;
    // Settled: the last start-up query and the tone query that follows the
    // sound-mode answer have arrived, and a command's answer came after
    // theirs on the same connection.
    EXPECT_TRUE(fake->AwaitMessage("ZTNQSTN"));
    EXPECT_TRUE(fake->AwaitMessage("TFRQSTN", 2));
    Answer raw = Call(port, "POST", "/api/v1/devices/" + id + "/raw", {},
                      R"({"action":"send","value":"PWRQSTN"})");
    EXPECT_EQ(raw.status, 200) << raw.body;
  }

  std::optional<Json> Main() const {
    return Record(Call(port, "GET", "/api/v1/devices").json(), id);
  }
  std::string Debug() const { return Call(port, "GET", "/api/v1/devices/" + id + "/debug").body; }
};

TEST(EndToEndTest, MenuSpeakersAndTone) {
  testing::FakeReceiverOptions o;
  o.list_items = 9;
  Running r(o);
  ASSERT_FALSE(r.id.empty()) << "the receiver was not added and online";
  std::optional<Json> main;
  ASSERT_TRUE(Eventually([&] {
    main = r.Main();
    return main && (*main)["caps"]["browse"].value("items", Json::array()).size() == 9 &&
           (*main)["caps"].contains("speakers") && (*main)["caps"].contains("tone");
  })) << (main ? main->dump() : "");
  Json caps = (*main)["caps"];
  EXPECT_EQ(caps["browse"]["title"], "TuneIn");
  EXPECT_EQ(caps["browse"]["items"][8], (Json{{"i", 8}, {"name", "Station 9"}, {"kind", "play"}}));
  EXPECT_EQ(caps["speakers"]["channels"].size(), 8u);
  EXPECT_EQ(caps["tone"]["bass"], 0);
  EXPECT_EQ(caps["input"]["current"], "10");

  const std::string base = "/api/v1/devices/" + r.id;
  Answer service =
      Call(r.port, "POST", base + "/browse", {}, R"({"action":"service","value":"0e"})");
  EXPECT_EQ(service.status, 200) << service.body;
  Answer bass = Call(r.port, "POST", base + "/tone", {}, R"({"action":"set","value":"bass:+12"})");
  EXPECT_EQ(bass.status, 200) << bass.body;
  std::vector<std::string> log = r.fake->messages();
  auto at = [&](const std::string& m) { return std::find(log.begin(), log.end(), m); };
  EXPECT_NE(at("SLI2B"), log.end());
  EXPECT_LT(at("SLI2B"), at("NSV0E0"));
  EXPECT_LT(at("NSV0E0"), at("TFRB+A"));
  EXPECT_NE(at("TFRB+A"), log.end());

  r.fake->Set("TFR", "N/A");
  Answer refused =
      Call(r.port, "POST", base + "/tone", {}, R"({"action":"set","value":"treble:-2"})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""),
            "the receiver won't change this in the current sound mode (Direct and Pure Audio turn "
            "the equalizer off)");
}

TEST(EndToEndTest, ReceiverStoppingInAMessageIsRedialled) {
  Running r;
  ASSERT_FALSE(r.id.empty()) << "the receiver was not added and online";
  // Half a header, then nothing: the connection is dropped and dialled again.
  r.fake->StallAfter(testing::FakeReceiver::Packet("PWR01").substr(0, 8));
  EXPECT_TRUE(Eventually([&] { return r.fake->accepted() >= 2; }));
  EXPECT_TRUE(r.fake->AwaitMessage("NRIQSTN", 2));
  std::string debug = r.Debug();
  EXPECT_NE(debug.find("the receiver stopped in the middle of a message (nothing more for 5s)"),
            std::string::npos)
      << debug;
  EXPECT_TRUE(Eventually([&] {
    auto m = r.Main();
    return m && m->value("online", false);
  }));
}

TEST(EndToEndTest, SilentReceiverIsShownOfflineAndComesBackByItself) {
  Running r;
  ASSERT_FALSE(r.id.empty()) << "the receiver was not added and online";
  const std::string volume = "/api/v1/devices/" + r.id + "/volume";
  // Gone from the network, its connection still open: nothing is read or
  // answered. The listing below keeps the program polling.
  r.fake->SetSilent(true);
  std::optional<Json> main;
  ASSERT_TRUE(Eventually(
      [&] {
        main = r.Main();
        return main && !main->value("online", true);
      },
      std::chrono::seconds(30)))
      << r.Debug();
  EXPECT_EQ(main->value("error", ""), "Not reachable. Is it on, with Network Standby enabled?");
  std::optional<Json> z2 = Record(Call(r.port, "GET", "/api/v1/devices").json(), r.id + "-zone2");
  ASSERT_TRUE(z2.has_value());
  EXPECT_FALSE(z2->value("online", true));
  EXPECT_EQ(z2->value("error", ""), "Receiver not reachable");

  Answer refused = Call(r.port, "POST", volume, {}, R"({"action":"set","value":30})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""),
            "can't reach the receiver right now. Is it on, with Network Standby enabled?");

  // Back on the network: online again without anyone asking.
  r.fake->SetSilent(false);
  EXPECT_TRUE(Eventually(
      [&] {
        main = r.Main();
        return main && main->value("online", false) && main->value("error", "").empty();
      },
      std::chrono::seconds(30)))
      << r.Debug();
  Answer set = Call(r.port, "POST", volume, {}, R"({"action":"set","value":30})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_TRUE(r.fake->AwaitMessage("MVL3C"));
}

TEST(EndToEndTest, SoundModeFloodKeepsTheThreadCountFlat) {
  Running r;
  ASSERT_FALSE(r.id.empty()) << "the receiver was not added and online";
  ASSERT_GT(r.hub->pid(), 0);
  // The count while the program answers the same requests as below. The
  // program may still be in its first network search: the count waits for
  // its end, or `before` would stay 0.
  int before = 0;
  ASSERT_TRUE(Eventually([&] { return (before = r.hub->ThreadsOutsideSearch()) > 0; },
                         std::chrono::seconds(60)))
      << "the network search did not end";
  for (int i = 0; i < 50; ++i) {
    before = std::max(before, r.hub->ThreadsOutsideSearch());
    ASSERT_TRUE(r.Main().has_value());
  }
  std::string flood;
  for (int i = 0; i < 1000; ++i) {
    flood += testing::FakeReceiver::Packet(fmt::format("LMD{:02X}", i % 64));
  }
  r.fake->PushBytes(flood + testing::FakeReceiver::Packet("NALafter the flood"));
  // The program works through the flood at the machine's pace (every
  // message is a change of the record): the wait goes on while the sound
  // mode it shows keeps changing, and fails once that stood still for 20 s.
  int most = 0;
  bool over = false;
  std::string shown;  // the sound mode last seen
  for (bool moving = true; moving && !over;) {
    const std::string last = shown;
    moving = Eventually([&] {
      most = std::max(most, r.hub->ThreadsOutsideSearch());
      auto m = r.Main();
      if (!m) return false;
      over = (*m)["caps"]["media"].value("album", "") == "after the flood";
      shown = (*m)["caps"]["soundmode"].value("current", "");
      return over || shown != last;
    });
  }
  EXPECT_TRUE(over) << "the flood stopped at sound mode " << shown;
  most = std::max(most, r.hub->ThreadsOutsideSearch());
  EXPECT_LE(most, before + 6) << "threads before the flood: " << before;
  // The burst still asks for the tone settings once it is over.
  EXPECT_TRUE(r.fake->AwaitMessage("TFRQSTN", 3));
}

TEST(EndToEndTest, ReceiverThroughTheApi) {
  testing::FakeReceiverOptions o;
  o.addr = "127.0.0.2";
  o.port = 60128;
  auto fake = testing::FakeReceiver::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(Eventually([&] { return Call(port, "GET", "/api/v1/info").status == 200; }));

  Answer add =
      Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"onkyo","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "onkyo-127-0-0-2");

  Json list;
  ASSERT_TRUE(Eventually([&] {
    list = Call(port, "GET", "/api/v1/devices").json();
    auto z2 = Record(list, id + "-zone2");
    auto main = Record(list, id);
    return main && z2 && main->value("online", false) && main->value("model", "") != "" &&
           z2->contains("caps") && (*z2)["caps"]["volume"].contains("level");
  })) << list.dump();
  Json main = *Record(list, id);
  Json z2 = *Record(list, id + "-zone2");
  EXPECT_EQ(main["name"], "Onkyo TX-NR676E");
  EXPECT_EQ(main["kind"], "receiver");
  EXPECT_EQ(main["caps"]["power"]["on"], true);
  EXPECT_EQ(main["caps"]["volume"]["level"], 20);
  EXPECT_EQ(main["caps"]["input"]["label"], "BD/DVD");
  EXPECT_EQ(z2["parent"], id);
  EXPECT_EQ(z2["kind"], "speaker");
  EXPECT_EQ(z2["host"], "127.0.0.2");

  Answer vol =
      Call(port, "POST", "/api/v1/devices/" + id + "/volume", {}, R"({"action":"set","value":40})");
  EXPECT_EQ(vol.status, 200) << vol.body;
  EXPECT_TRUE((*fake)->AwaitMessage("MVL50"));
  EXPECT_TRUE(Eventually([&] {
    auto m = Record(Call(port, "GET", "/api/v1/devices").json(), id);
    return m && (*m)["caps"]["volume"]["level"] == 40;
  }));

  // A receiver that refuses the connection and was never reached shows the
  // refusal at once. (One that was connected keeps its state for 45 s.)
  Answer other =
      Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"onkyo","host":"127.0.0.3"})");
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string other_id = other.json().value("id", "");
  EXPECT_TRUE(Eventually([&] {
    auto m = Record(Call(port, "GET", "/api/v1/devices").json(), other_id);
    return m && m->value("error", "") ==
                    "The receiver turned the connection down, or its address changed. Turn it "
                    "off at the wall for 30 seconds, then on again.";
  }));
}

}  // namespace
}  // namespace tx::onkyo
