// Discovery under a flood of answers from many senders on 127.0.x.x: each
// datagram is decided as it arrives, a sender counts once, with its first
// usable answer, and the list stops at its cap.
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drivers/wiz/driver.h"
#include "testing/wiz/fake_wiz.h"

namespace tx::wiz {
namespace {

// Sends `data` from `from` (a loopback address) to 127.0.0.1:port.
void SendFrom(const std::string& from, int port, const std::string& data, int times = 1) {
  netutil::UDPOptions o;
  o.local_host = from;
  Result<netutil::UDPSocket> sock = netutil::UDPSocket::Open(o);
  ASSERT_TRUE(sock.has_value()) << sock.error().message();
  for (int i = 0; i < times; ++i) (void)sock->SendTo("127.0.0.1", port, data);
}

TEST(WizDiscoverTest, FloodOfSenders) {
  testing::FakeWizOptions fo;
  fo.addr = "127.0.0.77";
  auto fake = testing::FakeWiz::Start(fo);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();

  std::mutex mu;
  std::map<std::string, int> heard;  // datagrams discovery read, by sender
  FakeClock clock;
  DriverOptions o;
  o.wiz.clock = &clock;
  o.broadcasts = [] { return std::vector<std::string>{"127.0.0.77"}; };
  o.on_answer = [&](const netutil::Datagram& d) {
    std::lock_guard lock(mu);
    ++heard[d.host];
  };
  auto search = std::async(std::launch::async, [&] { return Driver(o).Discover(Context()); });
  // Waits until discovery has read `n` datagrams of `host`.
  auto heard_from = [&](const std::string& host, int n = 1) {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard lock(mu);
        if (heard[host] >= n) return true;
      }
      if (search.wait_for(1ms) == std::future_status::ready) return false;
    }
    return false;
  };

  ASSERT_TRUE((*fake)->AwaitReceived(1));
  const std::string from = (*fake)->received()[0].from;
  const int port = std::stoi(from.substr(from.rfind(':') + 1));
  ASSERT_TRUE(heard_from("127.0.0.77"));  // the fake's own answer

  const std::string bulb = R"({"result":{"mac":"a8bb50000001","moduleName":"ESP01_SHRGB_03"}})";
  const std::string plug = R"({"result":{"mac":"a8bb50000002","moduleName":"ESP10_SOCKET_06"}})";
  // Junk from one sender, far more than the socket can hold at once.
  SendFrom("127.0.3.1", port, "{\"junk\":" + std::string(1500, '1') + "}", 20000);
  // Once discovery has read what the socket held (a last junk datagram came
  // through), a sender whose first answer is junk, then two that count.
  bool drained = false;
  for (int i = 0; i < 1000 && !drained; ++i) {
    SendFrom("127.0.3.2", port, "junk");
    drained = heard_from("127.0.3.2", 1);
  }
  ASSERT_TRUE(drained);
  SendFrom("127.0.1.1", port, "not json");
  ASSERT_TRUE(heard_from("127.0.1.1", 1));
  SendFrom("127.0.1.1", port, bulb);
  ASSERT_TRUE(heard_from("127.0.1.1", 2));
  SendFrom("127.0.1.1", port, plug);
  ASSERT_TRUE(heard_from("127.0.1.1", 3));
  // More senders than the list holds.
  for (int i = 2; i < 300 && search.wait_for(0s) != std::future_status::ready; ++i) {
    const std::string host = fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250);
    SendFrom(host, port, plug);
    (void)heard_from(host);
  }
  if (search.wait_for(0s) != std::future_status::ready) clock.Advance(2s);
  std::vector<core::Found> found = search.get();

  ASSERT_EQ(found.size(), kMaxDiscovered);
  EXPECT_EQ(found[0].host, "127.0.0.77");
  EXPECT_EQ(found[1].host, "127.0.1.1");
  EXPECT_EQ(found[1].model, "ESP01_SHRGB_03");  // its first answer that counts
  std::set<std::string> hosts;
  for (const core::Found& f : found) hosts.insert(f.host);
  EXPECT_EQ(hosts.size(), found.size());
  EXPECT_FALSE(hosts.contains("127.0.3.1"));
}

}  // namespace
}  // namespace tx::wiz
