// The running program with a fake Sonos speaker on 127.0.0.3:1400, tried as
// a new user would: adding it over the API, its room name, then its live
// volume and track, a volume command on the wire, and a refused transport
// command. Runs inside an isolated network namespace (the test runner's).
#include <mutex>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/program/hub_program.h"
#include "testing/sonos/fake_sonos.h"

namespace tx::sonos {
namespace {

using api::testclient::Answer;
using tx::testing::Eventually;
using tx::testing::FakeSonos;

std::optional<Json> Record(const Json& list, const std::string& id) {
  if (!list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

TEST(SonosEndToEndTest, SpeakerThroughTheApi) {
  std::mutex mu;
  std::vector<std::string> log;  // what the fake logged
  testing::FakeSonosOptions o;
  o.addr = "127.0.0.3";
  o.port = 1400;
  o.on_request = [&](const testing::HttpSeen& seen) {
    std::lock_guard lock(mu);
    log.push_back(seen.Text());
  };
  auto fake = FakeSonos::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();

  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"sonos","host":"127.0.0.3"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "sonos-127-0-0-3");

  Json list;
  auto device = [&]() -> Json {
    list = hub.Call("GET", "/api/v1/devices").json();
    return Record(list, id).value_or(Json::object());
  };
  ASSERT_TRUE(Eventually([&] { return device().value("name", "") == "Chambre coline"; }))
      << list.dump();
  ASSERT_TRUE(Eventually([&] { return device().value("online", false); })) << list.dump();
  Json d = device();
  EXPECT_EQ(d["kind"], "speaker");
  EXPECT_EQ(d["model"], "Sonos PLAY:3");
  EXPECT_EQ(d["caps"]["volume"]["level"], 12);
  EXPECT_EQ(d["caps"]["media"]["title"], "Ex's & Oh's");
  EXPECT_EQ(d["caps"]["media"]["subtitle"], "Elle King");
  EXPECT_EQ(d["caps"]["media"]["state"], "playing");

  Answer vol =
      hub.Call("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"set","value":150})");
  ASSERT_EQ(vol.status, 200) << vol.body;
  EXPECT_EQ(vol.json()["ok"], true);
  EXPECT_EQ(vol.json()["device"]["caps"]["volume"]["level"], 100);
  std::vector<FakeSonos::Action> set = (*fake)->Calls("SetVolume");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].Arg("DesiredVolume"), "100");
  {
    std::lock_guard lock(mu);
    bool logged = false;
    for (const std::string& line : log) {
      logged = logged || line.find("<DesiredVolume>100</DesiredVolume>") != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }

  (*fake)->SetMode(FakeSonos::Mode::kFault);
  Answer play = hub.Call("POST", "/api/v1/devices/" + id + "/media", R"({"action":"play"})");
  EXPECT_EQ(play.status, 502) << play.body;
  EXPECT_EQ(play.json().value("error", ""), "Sonos refused Play (UPnP error 701)");
}

}  // namespace
}  // namespace tx::sonos
