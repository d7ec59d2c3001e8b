// The running program with a fake Android TV on 127.0.0.2:5555, tried as a
// new user would: adding the TV, allowing the hub on it, typing text, the
// refusals, the key file, and a restart on the same data folder that gets
// in without a prompt. Runs inside an isolated network namespace (the test
// runner's).
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/fs.h"
#include "base/json.h"
#include "testing/androidtv/fake_adbd.h"
#include "testing/program/hub_program.h"

namespace tx::androidtv {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using tx::testing::Eventually;

std::optional<Json> Record(int port, const std::string& id) {
  Json list = Call(port, "GET", "/api/v1/devices").json();
  if (!list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

// The fake TV on 127.0.0.2:5555.
Result<std::unique_ptr<testing::FakeAdbd>> StartFake() {
  testing::FakeAdbdOptions o;
  o.addr = "127.0.0.2";
  o.port = 5555;
  return testing::FakeAdbd::Start(o);
}

// Adds the fake TV to the hub on `port` over the API.
Answer AddTV(int port) {
  return Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"androidtv","host":"127.0.0.2"})");
}

TEST(EndToEndTest, AndroidTVThroughTheApi) {
  auto fake = StartFake();
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());

  Answer add = AddTV(port);
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "androidtv-127-0-0-2");
  const std::string route = "/api/v1/devices/" + id;

  // A TV that has never seen the hub's key asks to be allowed.
  std::optional<Json> d;
  ASSERT_TRUE(Eventually([&] {
    d = Record(port, id);
    return d && d->value("error", "") == "This TV hasn't allowed the hub yet";
  })) << (d ? d->dump() : "no record");
  EXPECT_EQ((*d)["caps"]["pair"], Json::parse(R"({"needed":true,"kind":"adb"})"));
  EXPECT_EQ((*d)["online"], false);

  auto pairing = std::async(std::launch::async, [&] {
    return Call(port, "POST", route + "/pair", {}, R"({"action":"start"})");
  });
  ASSERT_TRUE((*fake)->AwaitPrompt(20s));
  ASSERT_TRUE((*fake)->Answer(true));
  Answer paired = pairing.get();
  EXPECT_EQ(paired.status, 200) << paired.body;
  ASSERT_TRUE(Eventually([&] {
    d = Record(port, id);
    return d && d->value("online", false) && !(*d)["caps"].contains("pair");
  })) << (d ? d->dump() : "no record");

  Answer text =
      Call(port, "POST", route + "/text", {}, R"({"action":"send","value":"hello world"})");
  EXPECT_EQ(text.status, 200) << text.body;
  EXPECT_TRUE((*fake)->AwaitService("shell:input text hello%sworld"));

  Answer bad = Call(port, "POST", route + "/text", {}, R"({"action":"send","value":"a;b"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.json().value("error", ""),
            "text may contain letters, digits, space and . _ @ - only");
  Answer nav = Call(port, "POST", route + "/nav", {}, R"({"action":"key","value":"foo"})");
  EXPECT_EQ(nav.status, 400) << nav.body;

  // The key file: the clear PKCS#8 form, readable by its owner alone.
  const std::string key_path = hub.dir() + "/adbkey";
  struct stat st {};
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<std::string> key = fs::ReadFile(key_path);
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->starts_with("-----BEGIN PRIVATE KEY-----"));

  // Started again on the same folder, the hub uses the key the TV allowed.
  const size_t offered = (*fake)->keys_offered().size();
  const int connected = (*fake)->connected();
  hub.Restart();
  ASSERT_TRUE(hub.Up());
  ASSERT_TRUE(Eventually([&] {
    d = Record(port, id);
    return d && d->value("online", false);
  })) << (d ? d->dump() : "no record");
  EXPECT_GT((*fake)->connected(), connected);
  EXPECT_EQ((*fake)->keys_offered().size(), offered) << "no second prompt";
  EXPECT_EQ(*fs::ReadFile(key_path), *key);
  EXPECT_EQ((*fake)->faults(), std::vector<std::string>{});
}

// A TV whose handshake never ends (an ignored packet every 4 s) holds up
// neither the hub nor the removal of the device.
TEST(EndToEndTest, RemovedDuringAnEndlessHandshake) {
  auto fake = StartFake();
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  (*fake)->SetStall(4s);

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up());
  Answer add = AddTV(port);
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  ASSERT_TRUE(Eventually([&] { return (*fake)->accepted() > 0; }));

  Answer removed = Call(port, "DELETE", "/api/v1/devices/" + id);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(Record(port, id).has_value());
}

}  // namespace
}  // namespace tx::androidtv
