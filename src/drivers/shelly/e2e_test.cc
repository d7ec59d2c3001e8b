// The running program with a fake Shelly plug on 127.0.0.6:80 that starts
// answering 1 MiB of empty objects: the device shows its error and the hub's
// peak memory hardly moves. Runs inside an isolated network namespace (the
// test runner's).
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/program/hub_program.h"
#include "testing/shelly/fake_shelly.h"

namespace tx::shelly {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using testing::Eventually;
using testing::FakeShelly;

TEST(ShellyEndToEndTest, OverlongAnswerCostsLittleMemory) {
  testing::FakeShellyOptions o;
  o.addr = "127.0.0.6";
  o.port = 80;
  o.fixture = "gen1-shellyplug-s-4022D88349C4.json";
  auto fake = FakeShelly::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());
  Answer add =
      Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"shelly","host":"127.0.0.6"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  ASSERT_TRUE(Eventually([&] { return hub.DeviceRecord(id).value("online", false); }));
  const long before = hub.StatusKiB("VmHWM");
  ASSERT_GT(before, 0);

  (*fake)->SetMode(FakeShelly::Mode::kHuge);
  const size_t asked = (*fake)->Targets().size();
  // A few polls of the device, each refused.
  ASSERT_TRUE(
      Eventually([&] { return (*fake)->Targets().size() >= asked + 3; }, std::chrono::seconds(30)));
  Json d = hub.DeviceRecord(id);
  EXPECT_EQ(d.value("online", true), false) << d.dump();
  EXPECT_EQ(d.value("error", ""), "Not answering. Is it powered, and on this Wi-Fi?") << d.dump();
  const long grown = hub.StatusKiB("VmHWM") - before;
  EXPECT_LT(grown, 40 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace tx::shelly
