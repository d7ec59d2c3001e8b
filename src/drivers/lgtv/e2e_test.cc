// The running program with a fake LG TV on 127.0.0.2:3000 and :3001, tried as
// a new user would: adding the TV over the API, pairing by Allow on the TV,
// a button and a volume command on the wire, the TV going away, and the key
// kept out of the log; and a different TV at the address refused until the
// user pairs again. Runs inside an isolated network namespace (the test
// runner's).
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx::lgtv {
namespace {

using api::testclient::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using tx::testing::Eventually;

// Whether the record shows a TV that is off, with no MAC address known.
bool ShowsOff(Json d) {
  return !d.value("online", true) &&
         d.value("error", "") ==
             "The TV is off or not on this Wi-Fi. To turn it on from here, add its MAC address "
             "in Setup." &&
         d["caps"]["power"]["on"] == false;
}

TEST(EndToEndTest, TVThroughTheApi) {
  std::mutex mu;
  std::vector<std::string> log;  // the fake's log lines
  testing::FakeTVOptions o;
  o.addr = "127.0.0.2";
  o.ws_port = 3000;
  o.wss_port = 3001;
  o.on_log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    log.push_back(line);
  };
  auto fake = testing::FakeTV::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  (*fake)->SetKey("e2e-secret-key-31");
  auto logged = [&](const std::string& part) {
    std::lock_guard lock(mu);
    for (const std::string& l : log) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();

  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"lgtv","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "lgtv-127-0-0-2");

  Json d;
  auto device = [&]() -> Json { return d = hub.DeviceRecord(id); };
  ASSERT_TRUE(Eventually([&] {
    device();
    return d.value("online", false) && d["caps"]["pair"]["needed"] == true;
  })) << d.dump();
  device();
  EXPECT_EQ(d["name"], "LG TV");
  EXPECT_EQ(d["kind"], "tv");
  EXPECT_EQ(d["caps"]["power"]["on"], true);

  Answer pair = hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})");
  EXPECT_EQ(pair.status, 200) << pair.body;
  ASSERT_TRUE(Eventually([&] {
    device();
    return d["caps"]["pair"]["needed"] == false && d["caps"]["input"]["options"].size() == 2 &&
           d["caps"]["apps"]["options"].size() == 3 && d["caps"]["apps"]["currentName"] == "Home";
  })) << d.dump();

  Answer nav =
      hub.Call("POST", "/api/v1/devices/" + id + "/nav", R"({"action":"key","value":"settings"})");
  EXPECT_EQ(nav.status, 200) << nav.body;
  EXPECT_TRUE(Eventually([&] { return logged("name:MENU"); }));

  Answer vol =
      hub.Call("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"set","value":33.7})");
  EXPECT_EQ(vol.status, 200) << vol.body;
  EXPECT_TRUE(Eventually([&] { return logged(R"("payload":{"volume":33})"); }));
  EXPECT_TRUE(Eventually([&] { return device()["caps"]["volume"]["level"] == 33; }));

  (*fake)->Stop();
  EXPECT_TRUE(Eventually([&] { return ShowsOff(device()); })) << d.dump();

  EXPECT_THAT(hub.DataFile("hub.log"), Not(HasSubstr("e2e-secret-key-31")));
  EXPECT_THAT(hub.DataFile("hub.json"), Not(HasSubstr("e2e-secret-key-31")));
  EXPECT_THAT(hub.Output(), Not(HasSubstr("e2e-secret-key-31")));
  Answer debug = hub.Call("GET", "/api/v1/devices/" + id + "/debug");
  EXPECT_THAT(debug.body, Not(HasSubstr("e2e-secret-key-31")));
}

// The TV's certificate is kept after the first connection; another TV at
// the address (a new certificate) is refused before it sees the key, the
// record says so, and pairing again takes the new TV.
TEST(EndToEndTest, AnotherCertificateAtTheAddressIsRefusedUntilPairedAgain) {
  testing::FakeTVOptions o;
  o.addr = "127.0.0.4";
  o.ws_port = 3000;
  o.wss_port = 3001;
  auto first = testing::FakeTV::Start(o);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  (*first)->SetKey("e2e-first-key");

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"lgtv","host":"127.0.0.4"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  Json d;
  auto device = [&]() -> Json { return d = hub.DeviceRecord(id); };
  auto stored_pin = [&]() -> std::string {
    Json cfg = Json::parse(hub.DataFile("hub.json"), nullptr, false);
    if (!cfg.is_object() || !cfg["devices"].is_array() || cfg["devices"].empty()) return "";
    return json::GetString(cfg["devices"][0]["extra"], "tvcert");
  };
  ASSERT_TRUE(Eventually([&] { return device().value("online", false); })) << d.dump();
  EXPECT_EQ(hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})").status,
            200);
  ASSERT_TRUE(Eventually([&] {
    return device()["caps"]["pair"]["needed"] == false && stored_pin().size() == 64;
  })) << d.dump();
  const std::string pin = stored_pin();

  // Another TV takes the address.
  (*first)->Stop();
  std::mutex mu;
  std::vector<std::string> log;
  o.on_log = [&](const std::string& line) {
    std::lock_guard lock(mu);
    log.push_back(line);
  };
  auto second = testing::FakeTV::Start(o);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  (*second)->SetKey("e2e-second-key");
  ASSERT_TRUE(Eventually([&] {
    device();
    return d.value("error", "") ==
               "A different TV answered at this address, so the hub left it alone: if you "
               "replaced the TV, tap Ask the TV" &&
           !d.value("online", true) && d["caps"]["pair"]["needed"] == true;
  })) << d.dump();
  EXPECT_TRUE((*second)->frames().empty());
  {
    std::lock_guard lock(mu);
    for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr("e2e-first-key")));
  }
  EXPECT_EQ(stored_pin(), pin);

  // Pairing again takes the new TV and its certificate.
  Answer pair = hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})");
  EXPECT_EQ(pair.status, 200) << pair.body;
  ASSERT_TRUE(Eventually([&] {
    device();
    return d.value("online", false) && d.value("error", "") == "" &&
           d["caps"]["pair"]["needed"] == false && d["caps"]["apps"]["currentName"] == "Home";
  })) << d.dump();
  EXPECT_EQ(stored_pin().size(), 64u);
  EXPECT_NE(stored_pin(), pin);
  EXPECT_TRUE((*second)->AwaitText("e2e-second-key"));
}

// A paired TV that starts sending an 8 MiB message before its register
// answer, far longer than any TV's message: the socket refuses it on the
// way in, the record shows the TV as off and the hub's peak memory hardly
// moves.
TEST(EndToEndTest, OverlongMessageCostsLittleMemory) {
  testing::FakeTVOptions o;
  o.addr = "127.0.0.6";
  o.ws_port = 3000;
  o.wss_port = 3001;
  auto fake = testing::FakeTV::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"lgtv","host":"127.0.0.6"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  Json d;
  auto device = [&]() -> Json { return d = hub.DeviceRecord(id); };
  ASSERT_TRUE(Eventually([&] { return device()["caps"]["pair"]["needed"] == true; })) << d.dump();
  Answer pair = hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})");
  ASSERT_EQ(pair.status, 200) << pair.body;
  ASSERT_TRUE(Eventually([&] {
    device();
    return d.value("online", false) && d["caps"]["pair"]["needed"] == false;
  })) << d.dump();
  const long before = hub.StatusKiB("VmHWM");
  ASSERT_GT(before, 0);

  (*fake)->SetRegisterPrelude({testing::FakeTV::HugeMessage()});
  const int accepted = (*fake)->accepted();
  (*fake)->CloseConnections();
  // A few connections of the hub, each dropped at the message.
  ASSERT_TRUE((*fake)->AwaitAccepted(accepted + 3, std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return ShowsOff(device()); })) << d.dump();
  const long grown = hub.StatusKiB("VmHWM") - before;
  EXPECT_LT(grown, 40 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace tx::lgtv
