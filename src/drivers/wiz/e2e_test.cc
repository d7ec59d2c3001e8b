// The running program with the two light drivers' fakes: a second-generation
// Shelly dimmer on 127.0.0.4:80 and a WiZ bulb on 127.0.0.5:38899. Both are
// added over the API as lights; a brightness command reaches the Shelly, a
// power command reaches the bulb while it drops the first datagram, and a
// Shelly with a password set is answered with its text. Runs inside an
// isolated network namespace (the test runner's).
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/program/hub_program.h"
#include "testing/shelly/fake_shelly.h"
#include "testing/wiz/fake_wiz.h"

namespace tx::wiz {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using testing::Eventually;
using testing::FakeShelly;
using testing::FakeWiz;

std::optional<Json> Record(int port, const std::string& id) {
  Json list = Call(port, "GET", "/api/v1/devices").json();
  if (!list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

// Adds the device and waits until it shows online; returns its record.
Json AddOnline(int port, const std::string& body, const std::string& want_id) {
  Answer add = Call(port, "POST", "/api/v1/devices", {}, body);
  EXPECT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.json().value("id", ""), want_id);
  std::optional<Json> d;
  EXPECT_TRUE(Eventually([&] {
    d = Record(port, want_id);
    return d && d->value("online", false);
  })) << want_id;
  return d.value_or(Json::object());
}

TEST(EndToEndTest, ShellyAndWizThroughTheApi) {
  testing::FakeShellyOptions so;
  so.addr = "127.0.0.4";
  so.port = 80;
  so.fixture = "gen3-shellyddimmerg3-84FCE636832C.json";
  auto shelly = FakeShelly::Start(so);
  ASSERT_TRUE(shelly.has_value()) << shelly.error().message();
  auto bulb = FakeWiz::Start({.addr = "127.0.0.5"});
  ASSERT_TRUE(bulb.has_value()) << bulb.error().message();
  (*bulb)->SetState(false, 60);

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());

  const std::string dimmer = "shelly-127-0-0-4";
  Json d = AddOnline(port, R"({"driver":"shelly","host":"127.0.0.4"})", dimmer);
  EXPECT_EQ(d["kind"], "light");
  EXPECT_EQ(d["name"], "DALI Dimmer Gen3");
  EXPECT_EQ(d["model"], "DDimmerG3");
  EXPECT_EQ(d["caps"]["brightness"]["max"], 100);

  const std::string light = "wiz-127-0-0-5";
  Json w = AddOnline(port, R"({"driver":"wiz","host":"127.0.0.5"})", light);
  EXPECT_EQ(w["kind"], "light");
  EXPECT_EQ(w["name"], "WiZ light");
  EXPECT_EQ(w["model"], "ESP01_SHRGB_03");
  EXPECT_EQ(w["caps"]["power"]["on"], false);
  EXPECT_EQ(w["caps"]["brightness"]["level"], 60);

  Answer set = Call(port, "POST", "/api/v1/devices/" + dimmer + "/brightness", {},
                    R"({"action":"set","value":50})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ((*shelly)->Count("/rpc/Light.Set?brightness=50&id=0&on=true"), 1u);
  EXPECT_EQ((*shelly)->brightness(), 50);
  EXPECT_TRUE((*shelly)->output());

  const size_t before = (*bulb)->received().size();
  (*bulb)->DropNext(1);
  Answer on = Call(port, "POST", "/api/v1/devices/" + light + "/power", {}, R"({"action":"on"})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json().value("ok", false), true) << on.body;
  std::vector<std::string> sent = (*bulb)->datagrams();
  ASSERT_GE(sent.size(), before + 2);
  EXPECT_EQ(sent[before], R"({"method":"setPilot","params":{"state":true}})");
  EXPECT_EQ(sent[before + 1], sent[before]);
  EXPECT_TRUE((*bulb)->state());

  (*shelly)->SetMode(FakeShelly::Mode::kPassword);
  Answer refused = Call(port, "POST", "/api/v1/devices/" + dimmer + "/brightness", {},
                        R"({"action":"set","value":60})");
  EXPECT_EQ(refused.status, 502) << refused.body;
  EXPECT_EQ(refused.json().value("error", ""),
            "this Shelly has a password set: turn off restricted login in its web page or app");
}

}  // namespace
}  // namespace tx::wiz
