// The running program with a fake Roku TV on 127.0.0.2:8060, tried as a new
// user would: adding it over the API, the TV it turns out to be, and text
// typed into it. Runs inside an isolated network namespace (the test
// runner's).
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/program/hub_program.h"
#include "testing/roku/fake_roku.h"

namespace tx::roku {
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

TEST(RokuEndToEndTest, TVThroughTheApi) {
  testing::FakeRokuOptions o;
  o.addr = "127.0.0.2";
  o.port = 8060;
  auto fake = testing::FakeRoku::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());

  Answer add = Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"roku","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "roku-127-0-0-2");

  Json list;
  ASSERT_TRUE(Eventually([&] {
    list = Call(port, "GET", "/api/v1/devices").json();
    auto d = Record(list, id);
    return d && d->value("online", false) && d->value("kind", "") == "tv" &&
           (*d)["caps"]["apps"]["options"].size() > 0;
  })) << list.dump();
  Json d = *Record(list, id);
  EXPECT_EQ(d["name"], "58\" Onn Roku TV");
  EXPECT_EQ(d["model"], "100005844 7820X");
  EXPECT_EQ(d["caps"]["input"]["options"].size(), 6u);
  EXPECT_EQ(d["caps"]["power"]["on"], true);
  EXPECT_EQ(d["caps"]["apps"]["currentName"], "Netflix");

  Answer text = Call(port, "POST", "/api/v1/devices/" + id + "/text", {},
                     R"({"action":"send","value":"a b"})");
  EXPECT_EQ(text.status, 200) << text.body;
  std::vector<std::string> posts = (*fake)->Targets("POST");
  EXPECT_EQ(posts,
            (std::vector<std::string>{"/keypress/Lit_a", "/keypress/Lit_+", "/keypress/Lit_b"}));

  // Switching off shows on the record after the re-poll.
  Answer off = Call(port, "POST", "/api/v1/devices/" + id + "/power", {}, R"({"action":"off"})");
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(Eventually([&] {
    auto r = Record(Call(port, "GET", "/api/v1/devices").json(), id);
    return r && (*r)["caps"]["power"]["on"] == false;
  }));

  Answer bad = Call(port, "POST", "/api/v1/devices/" + id + "/input", {},
                    R"({"action":"set","value":"hdmi1"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(bad.json().value("error", ""), "this device doesn't support that");
}

// A device-info of 4 MiB, far longer than any Roku's, is refused on the way
// in: the hub's peak memory hardly moves and the device shows its error.
TEST(RokuEndToEndTest, OverlongAnswerCostsLittleMemory) {
  testing::FakeRokuOptions o;
  o.addr = "127.0.0.2";
  o.port = 8060;
  auto fake = testing::FakeRoku::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  std::string big = "<device-info><user-device-name>Big</user-device-name>";
  while (big.size() < (4u << 20)) big += "<x a=\"1\"/>";
  (*fake)->SetBody("/query/device-info", big + "</device-info>");

  // The hub hands freed memory back at once, so its peak is its own, not
  // the sanitizer's quarantine of what it freed.
  testing::SmallQuarantine quarantine;
  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());
  const long before = hub.StatusKiB("VmHWM");
  ASSERT_GT(before, 0);

  Answer add = Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"roku","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  // A few polls of the device, each refused.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Call(port, "GET", "/api/v1/devices");
        return (*fake)->Queries("/query/device-info") >= 3;
      },
      std::chrono::seconds(30)));
  Json d = hub.DeviceRecord(id);
  EXPECT_EQ(d.value("online", true), false) << d.dump();
  EXPECT_EQ(d.value("error", ""), "Not reachable") << d.dump();
  const long grown = hub.StatusKiB("VmHWM") - before;
  EXPECT_LT(grown, 40 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace tx::roku
