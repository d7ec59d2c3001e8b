// The running program on settings that outlive damage and failed saves: a
// damaged secret key is set aside and saves work again (a rename survives
// a restart, a new password is stored sealed), the devices whose secrets
// stayed sealed ask for their login, and the old key put back opens them;
// changes that cannot be saved answer the save's error and hold while the
// hub runs, a pairing among them; a driver's own save that fails shows in
// its device's record; a reset is told until the household dismisses it,
// and the copies of older damaged files are kept by file time. A folder in
// place of the save's companion file makes every save fail, also for root.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "drivers/kodi/kodi.h"
#include "testing/kodi/fake_kodi.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx {
namespace {

using testing::Eventually;
using testing::HubProgram;

// The stored config of device `id` in the hub's file, or null.
Json StoredDevice(const HubProgram& hub, const std::string& id) {
  Result<Json> file = json::Parse(hub.DataFile("hub.json"));
  if (!file || !(*file)["devices"].is_array()) return nullptr;
  for (const Json& d : (*file)["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return nullptr;
}

std::string Added(const HubProgram& hub, const std::string& body) {
  api::testclient::Answer r = hub.Call("POST", "/api/v1/devices", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json().value("id", "");
}

TEST(SettingsE2ETest, DamagedKeyIsSetAsideAndSavesResume) {
  testing::FakeKodiOptions o;
  o.addr = "127.0.0.61";
  o.user = "kodi";
  o.password = "pw-one";
  auto fake = testing::FakeKodi::Start(o);
  ASSERT_TRUE(fake) << fake.error().message();

  HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string den = Added(hub, Json{{"driver", "kodi"},
                                          {"host", o.addr},
                                          {"port", (*fake)->port()},
                                          {"extra", {{"user", "kodi"}, {"password", "pw-one"}}}}
                                         .dump());
  ASSERT_TRUE(Eventually([&] { return hub.DeviceRecord(den).value("online", false); }));
  const std::string sealed = StoredDevice(hub, den)["extra"].value("password", "");
  ASSERT_TRUE(sealed.starts_with("enc1:")) << sealed;
  const std::string old_key = hub.DataFile("hub.key");
  ASSERT_EQ(old_key.size(), 32u);

  // Cut the key file to 16 bytes and start again.
  ASSERT_TRUE(fs::WriteFile(hub.dir() + "/hub.key", old_key.substr(0, 16), 0600));
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  EXPECT_EQ(hub.DataFile("hub.key.bad"), old_key.substr(0, 16));
  // The Kodi whose password stayed sealed asks for its login.
  EXPECT_TRUE(Eventually([&] {
    return hub.DeviceRecord(den).value("error", "") == kodi::kWantsLogin;
  })) << hub.DeviceRecord(den).dump();

  // Saves that hold a new secret work again, and so do those after them.
  const std::string other = Added(
      hub, R"({"driver":"kodi","host":"127.0.0.62","extra":{"user":"kodi","password":"pw-two"}})");
  EXPECT_EQ(hub.Call("PATCH", "/api/v1/devices/" + den, R"({"name":"Den Kodi"})").status, 200);
  EXPECT_EQ(hub.DataFile("hub.key").size(), 32u);
  EXPECT_EQ(hub.DataFile("hub.json").find("pw-two"), std::string::npos);
  EXPECT_TRUE(StoredDevice(hub, other)["extra"].value("password", "").starts_with("enc1:"));
  EXPECT_EQ(StoredDevice(hub, den)["extra"].value("password", ""), sealed);

  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  EXPECT_EQ(hub.DeviceRecord(den).value("name", ""), "Den Kodi");
  EXPECT_FALSE(hub.DeviceRecord(other).empty());

  // The old key put back opens the old password again.
  ASSERT_TRUE(fs::WriteFile(hub.dir() + "/hub.key", old_key, 0600));
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  EXPECT_TRUE(Eventually([&] {
    Json d = hub.DeviceRecord(den);
    return d.value("online", false) && d.value("error", "").empty();
  })) << hub.DeviceRecord(den).dump();
  EXPECT_EQ(hub.Output().find("pw-"), std::string::npos) << "a password in the output";
}

TEST(SettingsE2ETest, ChangesThatCannotBeSavedAnswerTheError) {
  HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string id = Added(hub, R"({"driver":"kodi","host":"127.0.0.63"})");
  ASSERT_FALSE(id.empty());
  std::filesystem::create_directory(hub.dir() + "/hub.json.tmp");

  struct Case {
    const char* method;
    std::string target;
    const char* body;
  };
  const Case cases[] = {
      {"PATCH", "/api/v1/devices/" + id, R"({"name":"Den Kodi"})"},
      {"PATCH", "/api/v1/devices/" + id, R"({"hidden":true})"},
      {"PUT", "/api/v1/remote", R"({"audio":"kodi-127-0-0-63"})"},
      {"PUT", "/api/v1/settings", R"({"name":"Den"})"},
      {"PUT", "/api/v1/devices/" + id + "/presets",
       R"({"presets":[{"name":"Movie","values":{"mode":"cinema"}}]})"},
      {"DELETE", "/api/v1/devices/" + id, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    api::testclient::Answer r = hub.Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.json().value("error", "").find("hub.json.tmp"), std::string::npos) << r.body;
  }
  // A pairing whose token cannot be saved is refused the same way: the
  // token would stop working at the next start, and none is left behind.
  ASSERT_EQ(hub.Call("POST", "/api/v1/pair/start", R"({"name":"Phone"})").status, 200);
  const std::string code = hub.Call("GET", "/api/v1/pair/pending").json().value("code", "");
  ASSERT_EQ(code.size(), 6u);
  api::testclient::Answer paired =
      hub.Call("POST", "/api/v1/pair", Json{{"code", code}, {"name", "Phone"}}.dump());
  EXPECT_EQ(paired.status, 400) << paired.body;
  EXPECT_NE(paired.json().value("error", "").find("hub.json.tmp"), std::string::npos)
      << paired.body;
  EXPECT_FALSE(paired.json().contains("token")) << paired.body;
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings").json()["tokens"], Json::array());
  // The code the screens show stays live for the next try.
  EXPECT_EQ(hub.Call("GET", "/api/v1/pair/pending").json().value("code", ""), code);
  // Each change holds while the hub runs, and the next save that works
  // writes them all.
  EXPECT_TRUE(hub.DeviceRecord(id).empty());
  std::filesystem::remove(hub.dir() + "/hub.json.tmp");
  EXPECT_EQ(hub.Call("PUT", "/api/v1/settings", R"({"name":"Den"})").status, 200);
  // Now the same code pairs.
  paired = hub.Call("POST", "/api/v1/pair", Json{{"code", code}, {"name", "Phone"}}.dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings").json()["tokens"].size(), 1u);
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Result<Json> file = json::Parse(hub.DataFile("hub.json"));
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)["devices"].is_null()) << file->dump();
  EXPECT_EQ((*file)["remote"].value("audio", ""), "kodi-127-0-0-63");
  EXPECT_EQ((*file)["name"], "Den");
}

// A save of the driver's own that fails (an LG TV's key, at its pairing)
// shows in the device's record while the hub runs, and goes once a save
// works, which writes the key too.
TEST(SettingsE2ETest, DriverSaveThatFailsShowsInTheRecord) {
  testing::FakeTVOptions o;
  o.addr = "127.0.0.64";
  o.ws_port = 3000;
  o.wss_port = 3001;
  auto tv = testing::FakeTV::Start(o);
  ASSERT_TRUE(tv) << tv.error().message();
  (*tv)->SetKey("settings-e2e-key");

  HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string id = Added(hub, R"({"driver":"lgtv","host":"127.0.0.64"})");
  ASSERT_TRUE(Eventually([&] {
    Json d = hub.DeviceRecord(id);
    return d.value("online", false) && d["caps"]["pair"]["needed"] == true;
  })) << hub.DeviceRecord(id).dump();

  std::filesystem::create_directory(hub.dir() + "/hub.json.tmp");
  EXPECT_EQ(hub.Call("POST", "/api/v1/devices/" + id + "/pair", R"({"action":"start"})").status,
            200);
  Json d;
  EXPECT_TRUE(Eventually([&] {
    d = hub.DeviceRecord(id);
    const std::string unsaved = d.value("unsaved", "");
    return d["caps"]["pair"]["needed"] == false && d.value("online", false) &&
           unsaved.starts_with("can't save this device's settings") &&
           unsaved.find("hub.json.tmp") != std::string::npos;
  })) << d.dump();
  EXPECT_FALSE(d.contains("error")) << "the driver's own status is left as it is";

  std::filesystem::remove(hub.dir() + "/hub.json.tmp");
  EXPECT_EQ(hub.Call("PUT", "/api/v1/settings", R"({"name":"Den"})").status, 200);
  EXPECT_TRUE(Eventually([&] {
    d = hub.DeviceRecord(id);
    return d.value("online", false) && !d.contains("unsaved") && !d.contains("error");
  })) << d.dump();
  EXPECT_TRUE(StoredDevice(hub, id)["extra"].value("key", "").starts_with("enc1:"));
}

// After a damaged "hub.json" is set aside, the hub tells of it (also after
// restarts) until the household dismisses the notice. The older damaged
// file is kept as a copy that survives though the clock is behind the
// copies already there: they are trimmed by file time, never the new one.
TEST(SettingsE2ETest, ResetIsToldUntilDismissedAndKeptCopiesOutliveAClockBehind) {
  namespace sfs = std::filesystem;
  HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const sfs::file_time_type ahead = sfs::file_time_type::clock::now() + std::chrono::hours(9000);
  for (int i = 1; i <= 3; ++i) {
    const std::string copy = hub.dir() + fmt::format("/hub.json.bad-2099010{}T000000", i);
    ASSERT_TRUE(fs::WriteFile(copy, "{ copy " + std::to_string(i), 0600));
    sfs::last_write_time(copy, ahead + std::chrono::hours(i));
  }
  ASSERT_TRUE(fs::WriteFile(hub.dir() + "/hub.json.bad", "{ damaged before", 0600));
  ASSERT_TRUE(fs::WriteFile(hub.dir() + "/hub.json", "{ damaged now", 0600));
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();

  std::vector<std::string> copies;
  for (const sfs::directory_entry& e : sfs::directory_iterator(hub.dir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("hub.json.bad-")) copies.push_back(hub.DataFile(name));
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"{ copy 2", "{ copy 3", "{ damaged before"}));
  EXPECT_EQ(hub.DataFile("hub.json.bad"), "{ damaged now");

  const std::string kept = hub.dir() + "/hub.json.bad";
  const Json told = Json{{"kept", "hub.json.bad"}, {"path", kept}};
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings/reset").json(), told);
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings/reset").json(), told);
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings").json().value("reset_kept", ""), kept);

  EXPECT_EQ(hub.Call("DELETE", "/api/v1/settings/reset").status, 200);
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  EXPECT_EQ(hub.Call("GET", "/api/v1/settings/reset").json(), Json::object());
  EXPECT_FALSE(hub.Call("GET", "/api/v1/settings").json().contains("reset_kept"));
  EXPECT_EQ(hub.DataFile("hub.json.bad"), "{ damaged now");
}

}  // namespace
}  // namespace tx
