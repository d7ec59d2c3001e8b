// The running program with a fake Samsung TV on 127.0.0.2:8001 and :8002,
// tried as a new user would: adding the TV over the API (on and waiting for
// a pairing, with no channel opened), pairing by Allow on the TV, a nav key
// on the wire, the volume refusal, and the token kept out of the log, the
// debug text and the clear text of "hub.json". Runs inside an isolated
// network namespace (the test runner's).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/program/hub_program.h"
#include "testing/samsungtv/fake_tv.h"

namespace tx::samsungtv {
namespace {

using api::testclient::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using tx::testing::Eventually;

constexpr char kToken[] = "e2e-secret-token-57";

TEST(EndToEndTest, TVThroughTheApi) {
  testing::FakeSamsungTVOptions o;
  o.addr = "127.0.0.2";
  o.port = 8001;
  o.tls_port = 8002;
  auto fake = testing::FakeSamsungTV::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  (*fake)->SetToken(kToken);

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();

  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"samsungtv","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "samsungtv-127-0-0-2");

  Json d;
  auto device = [&]() -> Json { return d = hub.DeviceRecord(id); };
  ASSERT_TRUE(Eventually([&] {
    device();
    return d.value("online", false) && d["caps"]["power"]["on"] == true &&
           d["caps"]["pair"]["needed"] == true;
  })) << d.dump();
  device();
  EXPECT_EQ(d["name"], "Samsung TV");
  EXPECT_EQ(d["kind"], "tv");
  EXPECT_EQ(d["model"], "UE43LS003");
  EXPECT_TRUE((*fake)->Targets().empty());

  Answer pair = hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})");
  EXPECT_EQ(pair.status, 200) << pair.body;
  ASSERT_TRUE(Eventually([&] {
    device();
    return d["caps"]["pair"]["needed"] == false && d["caps"]["apps"]["options"].size() == 2;
  })) << d.dump();
  // The loop's own channel, which commands use, carries the stored token.
  ASSERT_TRUE(Eventually([&] { return (*fake)->Targets().size() >= 2; }, std::chrono::seconds(30)));
  std::vector<std::string> targets = (*fake)->Targets();
  EXPECT_THAT(targets[0], Not(HasSubstr("token=")));
  EXPECT_THAT(targets[1], HasSubstr(std::string("&token=") + kToken));

  Answer nav =
      hub.Call("POST", "/api/v1/devices/" + id + "/nav", R"({"action":"key","value":"up"})");
  EXPECT_EQ(nav.status, 200) << nav.body;
  EXPECT_TRUE((*fake)->AwaitText(R"("DataOfCmd":"KEY_UP")"));

  Answer vol =
      hub.Call("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"set","value":30})");
  EXPECT_EQ(vol.status, 502) << vol.body;
  EXPECT_THAT(vol.body, HasSubstr("Samsung TVs only take volume up and down"));

  const std::string stored = hub.DataFile("hub.json");
  EXPECT_THAT(stored, HasSubstr(R"("token")"));
  EXPECT_THAT(stored, Not(HasSubstr(kToken)));
  EXPECT_THAT(hub.DataFile("hub.log"), Not(HasSubstr(kToken)));
  EXPECT_THAT(hub.Output(), Not(HasSubstr(kToken)));
  Answer debug = hub.Call("GET", "/api/v1/devices/" + id + "/debug");
  EXPECT_EQ(debug.status, 200) << debug.body;
  EXPECT_THAT(debug.body, HasSubstr("paired true token true"));
  EXPECT_THAT(debug.body, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace tx::samsungtv
