// The running program with fake Kodis on 127.0.0.3:8080 (with a login) and
// 127.0.0.4:8080, tried as a new user would: adding one with its login and
// one with a wrong password, a media command with nothing playing, and the
// password kept out of the settings file and the log. Runs inside an
// isolated network namespace (the test runner's).
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/fs.h"
#include "base/json.h"
#include "testing/kodi/fake_kodi.h"
#include "testing/program/hub_program.h"

namespace tx::kodi {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using tx::testing::Eventually;

constexpr char kPassword[] = "pw-4d1e9c";

std::optional<Json> Record(const Json& list, const std::string& id) {
  if (!list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

std::unique_ptr<testing::FakeKodi> Fake(const std::string& addr) {
  testing::FakeKodiOptions o;
  o.addr = addr;
  o.port = 8080;
  o.user = "kodi";
  o.password = kPassword;
  auto f = testing::FakeKodi::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

TEST(KodiEndToEndTest, KodiThroughTheApi) {
  auto kodi = Fake("127.0.0.3");
  auto locked = Fake("127.0.0.4");
  ASSERT_TRUE(kodi && locked);

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());

  Answer add = Call(
      port, "POST", "/api/v1/devices", {},
      fmt::format(
          R"({{"driver":"kodi","host":"127.0.0.3","extra":{{"user":"kodi","password":"{}"}}}})",
          kPassword));
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "kodi-127-0-0-3");

  Json list;
  ASSERT_TRUE(Eventually([&] {
    list = Call(port, "GET", "/api/v1/devices").json();
    auto d = Record(list, id);
    return d && d->value("online", false) && (*d)["caps"]["volume"].contains("level");
  })) << list.dump();
  Json d = *Record(list, id);
  EXPECT_EQ(d["name"], "Kodi");
  EXPECT_EQ(d["caps"]["volume"]["level"], 50);
  EXPECT_EQ(d["caps"]["media"]["state"], "stopped");

  Answer play = Call(port, "POST", "/api/v1/devices/" + id + "/media", {}, R"({"action":"play"})");
  EXPECT_EQ(play.status, 502) << play.body;
  EXPECT_EQ(play.json().value("error", ""), "nothing is playing in Kodi");

  Answer vol =
      Call(port, "POST", "/api/v1/devices/" + id + "/volume", {}, R"({"action":"set","value":30})");
  EXPECT_EQ(vol.status, 200) << vol.body;
  EXPECT_TRUE(Eventually([&] {
    auto r = Record(Call(port, "GET", "/api/v1/devices").json(), id);
    return r && (*r)["caps"]["volume"]["level"] == 30;
  }));

  Answer wrong = Call(
      port, "POST", "/api/v1/devices", {},
      R"({"driver":"kodi","host":"127.0.0.4","extra":{"user":"kodi","password":"nope-71b2"}})");
  ASSERT_EQ(wrong.status, 200) << wrong.body;
  const std::string wrong_id = wrong.json().value("id", "");
  Answer up =
      Call(port, "POST", "/api/v1/devices/" + wrong_id + "/volume", {}, R"({"action":"up"})");
  EXPECT_EQ(up.status, 502) << up.body;
  EXPECT_EQ(up.json().value("error", ""), "Kodi rejected the username/password");
  EXPECT_TRUE(Eventually([&] {
    auto r = Record(Call(port, "GET", "/api/v1/devices").json(), wrong_id);
    return r && r->value("error", "") ==
                    "Kodi wants a username and password (Settings > Services > Control)";
  }));

  // The login went to the right Kodi and nowhere else in the clear.
  EXPECT_FALSE(kodi->Authorizations().empty());
  for (const char* file : {"hub.json", "hub.log"}) {
    Result<std::string> text = fs::ReadFile(fs::Join(hub.dir(), file));
    ASSERT_TRUE(text.has_value()) << file;
    EXPECT_EQ(text->find(kPassword), std::string::npos) << file;
    EXPECT_EQ(text->find("nope-71b2"), std::string::npos) << file;
  }
  EXPECT_EQ(hub.Output().find(kPassword), std::string::npos);
}

// A Kodi that starts answering 4 MiB of empty objects, far more than any
// Kodi's answer, has them refused on the way in: the device shows its
// error and the hub's peak memory hardly moves.
TEST(KodiEndToEndTest, OverlongAnswerCostsLittleMemory) {
  testing::FakeKodiOptions o;
  o.addr = "127.0.0.3";
  o.port = 8080;
  auto fake = testing::FakeKodi::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());
  Answer add = Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"kodi","host":"127.0.0.3"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  ASSERT_TRUE(Eventually([&] { return hub.DeviceRecord(id).value("online", false); }));
  const long before = hub.StatusKiB("VmHWM");
  ASSERT_GT(before, 0);

  (*fake)->Apply("huge on");
  const size_t asked = (*fake)->Bodies().size();
  // A few polls of the device, each refused.
  ASSERT_TRUE(
      Eventually([&] { return (*fake)->Bodies().size() >= asked + 3; }, std::chrono::seconds(30)));
  Json d = hub.DeviceRecord(id);
  EXPECT_EQ(d.value("online", true), false) << d.dump();
  EXPECT_EQ(d.value("error", ""), "Not reachable. Is Kodi running with remote control via HTTP on?")
      << d.dump();
  const long grown = hub.StatusKiB("VmHWM") - before;
  EXPECT_LT(grown, 40 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace tx::kodi
