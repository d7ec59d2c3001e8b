// The running program with a fake Google TV at 127.0.0.2, tried as a new
// user would. Found: announced by the fake mDNS responder, a search for
// devices lists the TV once, with its own name, its port and what adding it
// will ask; adding it shows the TV's record. Paired: added by address, it
// asks to pair, takes the code the TV shows, comes online with both
// certificates stored, sends a key as its exact frame, and after a restart
// on the same data folder reconnects without pairing again; its debug page
// shows the notes. Each test makes a network namespace of its own (the
// first with multicast on its loopback and a route for 224.0.0.0/4, so the
// hub's mDNS query reaches the responder and nothing else).
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/googletv/fake_mdns.h"
#include "testing/googletv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx::googletv {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using tx::testing::Eventually;

TEST(GoogleTVEndToEndTest, FoundByMdnsAndAdded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  // Everything this test starts (the fakes' threads, the program) lives
  // in the new namespace.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && "
                        "ip route add 224.0.0.0/4 dev lo"),
            0);

  testing::FakeTVOptions t;
  t.addr = "127.0.0.2";
  t.remote_port = 6466;
  t.pairing_port = 6467;
  auto tv = testing::FakeTV::Start(t);
  ASSERT_TRUE(tv.has_value()) << tv.error().message();
  testing::FakeMdnsOptions m;
  m.group = true;
  m.tvs = {testing::AnnouncedTV{"Living Room TV", "Android.local", "127.0.0.2"}};
  auto responder = testing::FakeMdns::Start(m);
  ASSERT_TRUE(responder.has_value()) << responder.error().message();

  testing::HubProgram hub(TARNIXHUB);
  const int port = hub.port();
  ASSERT_TRUE(hub.Up()) << hub.Output();

  Answer found = Call(port, "POST", "/api/v1/discover");
  ASSERT_EQ(found.status, 200) << found.body;
  const Json finds = found.json()["found"];
  std::vector<Json> tvs;
  for (const Json& f : finds) {
    if (f.value("driver", "") == "googletv") tvs.push_back(f);
  }
  ASSERT_EQ(tvs.size(), 1u) << found.body;
  EXPECT_EQ(tvs[0]["host"], "127.0.0.2");
  EXPECT_EQ(tvs[0]["name"], "Living Room TV");
  EXPECT_EQ(tvs[0]["port"], 6466);
  EXPECT_EQ(tvs[0]["note"], "you'll type a code the TV shows");
  EXPECT_EQ(tvs[0]["added"], false);
  EXPECT_GE((*responder)->Questions(), 1);

  Answer add =
      Call(port, "POST", "/api/v1/devices", {}, R"({"driver":"googletv","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  EXPECT_EQ(id, "googletv-127-0-0-2");
  Json record;
  ASSERT_TRUE(Eventually([&] {
    const Json devices = Call(port, "GET", "/api/v1/devices").json()["devices"];
    for (const Json& d : devices) {
      if (d.value("id", "") == id) record = d;
    }
    return record.is_object();
  }));
  EXPECT_EQ(record["driver"], "googletv");
  EXPECT_EQ(record["kind"], "tv");
  EXPECT_EQ(record["online"], false);
  EXPECT_EQ(record["caps"]["pair"]["needed"], false);
  EXPECT_EQ(record["caps"]["apps"]["options"].size(), 11u);
}

// The lines the fake TV logs, kept for the test to look through.
class Log {
 public:
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(GoogleTVEndToEndTest, PairedByCodeAndStillPairedAfterARestart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(std::system("ip link set lo up"), 0);

  Log log;
  testing::FakeTVOptions t;
  t.addr = "127.0.0.2";
  t.remote_port = 6466;
  t.pairing_port = 6467;
  t.volume = 15;
  t.on_log = log.Sink();
  auto tv = testing::FakeTV::Start(t);
  ASSERT_TRUE(tv.has_value()) << tv.error().message();

  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"googletv","host":"127.0.0.2"})");
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  ASSERT_EQ(id, "googletv-127-0-0-2");
  const std::string base = "/api/v1/devices/" + id;
  Json record;
  ASSERT_TRUE(Eventually([&] {
    record = hub.DeviceRecord(id);
    return record.value("error", "") == "Pair with the TV: tap Pair, then type the code it shows" &&
           record["caps"]["pair"]["needed"] == true;
  })) << record.dump();
  EXPECT_EQ(record["online"], true);

  Answer start = hub.Call("POST", base + "/pair", R"({"action":"start"})");
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_FALSE((*tv)->Code().empty());
  Answer code =
      hub.Call("POST", base + "/pair", Json{{"action", "code"}, {"value", (*tv)->Code()}}.dump());
  ASSERT_EQ(code.status, 200) << code.body;
  ASSERT_TRUE(Eventually([&] {
    record = hub.DeviceRecord(id);
    return record.value("online", false) && record.value("error", "").empty() &&
           record["caps"]["volume"].value("level", 0.0) == 15.0;
  })) << record.dump();
  EXPECT_EQ(record["caps"]["pair"]["needed"], false);
  EXPECT_EQ(record["caps"]["power"]["on"], true);
  const std::string saved = hub.DataFile("hub.json");
  EXPECT_NE(saved.find("\"tvcert\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"clientcert\""), std::string::npos) << saved;

  Answer up = hub.Call("POST", base + "/nav", R"({"action":"key","value":"up"})");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_TRUE(Eventually([&] { return log.Has("remote <- 06 52 04 08 13 10 03"); }));
  EXPECT_EQ((*tv)->Keys(), std::vector<uint64_t>({19}));

  const size_t pairing_steps = (*tv)->PairingSteps().size();
  hub.Restart();
  ASSERT_TRUE(hub.Up()) << hub.Output();
  ASSERT_TRUE(Eventually([&] {
    record = hub.DeviceRecord(id);
    return record.value("online", false) && record.value("error", "").empty() &&
           record["caps"]["volume"].contains("level");
  })) << record.dump();
  EXPECT_EQ(record["caps"]["pair"]["needed"], false);
  EXPECT_EQ((*tv)->RemoteConnections(), 2);
  EXPECT_EQ((*tv)->PairingSteps().size(), pairing_steps);

  Answer debug = hub.Call("GET", base + "/debug");
  ASSERT_EQ(debug.status, 200) << debug.body;
  const std::string text = debug.json().value("text", "");
  EXPECT_NE(text.find("TV remote connection (127.0.0.2):\n"), std::string::npos) << text;
  EXPECT_NE(text.find("paired with this TV before: true\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" connected\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tx::googletv
