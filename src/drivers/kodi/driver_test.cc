// Kodi discovery through the port-scan seam against fake Kodis on
// 127.0.0.x: the ping, a Kodi that wants its login, another web server that
// does, and a ping that hangs.
#include "drivers/kodi/driver.h"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "testing/kodi/fake_kodi.h"

namespace tx::kodi {
namespace {

using testing::FakeKodi;

// A non-empty realm turns on a login with fixed credentials under that realm. When the fake fails
// to start, the test records a failure and gets null.
std::unique_ptr<FakeKodi> Fake(const std::string& addr, int port, const std::string& realm = "") {
  testing::FakeKodiOptions o;
  o.addr = addr;
  o.port = port;
  if (!realm.empty()) {
    o.user = "kodi";
    o.password = "pw";
    o.realm = realm;
  }
  auto f = FakeKodi::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

TEST(KodiDriverTest, Identity) {
  Driver d;
  EXPECT_EQ(d.Kind(), "kodi");
  EXPECT_EQ(d.Label(), "Kodi media center");
  EXPECT_EQ(d.DefaultPort(), 8080);
}

TEST(KodiDriverTest, DiscoverByScanAndPing) {
  // Port 0 lets the first fake pick a free port. The others reuse it on other loopback addresses,
  // so one discovery_port reaches them all.
  auto open = Fake("127.0.0.3", 0);
  ASSERT_TRUE(open);
  const int port = open->port();
  auto login = Fake("127.0.0.4", port, "Kodi");
  auto router = Fake("127.0.0.5", port, "router");
  auto other = Fake("127.0.0.6", port);
  ASSERT_TRUE(login && router && other);
  // This fake answers 200 with a result other than a ping reply, and nothing listens on 127.0.0.7.
  // Of the five hosts, only .3 and the login fake with realm "Kodi" are expected in the result.
  other->SetRaw(200, R"({"result":"hello"})");

  int scanned = 0;
  Duration dial{};
  DriverOptions o;
  o.discovery_port = port;
  o.scan = [&](const Context&, int p, Duration d) {
    scanned = p;
    dial = d;
    return std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                    "127.0.0.7"};
  };
  Driver d(o);
  std::vector<core::Found> found = d.Discover(Context());
  EXPECT_EQ(scanned, port);
  EXPECT_EQ(dial, 600ms);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].host, "127.0.0.3");
  EXPECT_EQ(found[0].note, "");
  EXPECT_EQ(found[1].host, "127.0.0.4");
  EXPECT_EQ(found[1].note, "Needs Kodi's web server username and password");
  for (const core::Found& f : found) {
    EXPECT_EQ(f.driver, "kodi");
    EXPECT_EQ(f.port, 8080);
    EXPECT_EQ(f.name, "Kodi");
  }
  // Only one ping reaches the open fake, and it carries no Authorization header.
  std::vector<testing::HttpSeen> pings = open->http().Requests();
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].method, "POST");
  EXPECT_EQ(pings[0].target, "/jsonrpc");
  EXPECT_EQ(pings[0].body, R"({"jsonrpc":"2.0","id":1,"method":"JSONRPC.Ping"})");
  EXPECT_EQ(pings[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(pings[0].Header("Authorization"), "");
}

TEST(KodiDriverTest, HangingPingEndsWithTheContext) {
  auto slow = Fake("127.0.0.3", 0);
  ASSERT_TRUE(slow);
  // The fake now holds requests. AwaitHeld makes sure the ping is in flight before the cancel, so
  // Discover must return empty because of the context, not a timeout.
  slow->http().SetSlow(true);
  DriverOptions o;
  o.discovery_port = slow->port();
  o.scan = [](const Context&, int, Duration) { return std::vector<std::string>{"127.0.0.3"}; };
  Driver d(o);
  Context ctx = Context().WithCancel();
  auto result = std::async(std::launch::async, [&] { return d.Discover(ctx); });
  ASSERT_TRUE(slow->http().AwaitHeld(1));
  ctx.Cancel();
  EXPECT_TRUE(result.get().empty());
  // Held requests are released before the fake is destroyed.
  slow->http().SetSlow(false);
}

}  // namespace
}  // namespace tx::kodi
