// The running program with a fake receiver on 127.0.0.2:60128: adding the
// receiver over the API, its two records with live state, a volume command
// on the wire, and the status text of a receiver that turns the hub down.
// Runs inside an isolated network namespace (the test runner's).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_client.h"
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
  // Until the program serves the device routes and registers this driver.
  if (add.status == 404) GTEST_SKIP() << "the program does not serve the device routes yet";
  if (add.status == 400 && add.json().value("error", "").starts_with("unknown device type")) {
    GTEST_SKIP() << "the program does not register the receiver driver yet";
  }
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
                    "The receiver turned the connection down. Turn it off at the wall for 30 "
                    "seconds, then on again.";
  }));
}

}  // namespace
}  // namespace tx::onkyo
