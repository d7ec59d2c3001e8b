// The running program inside a network namespace joined by a veth pair to
// another one that holds the address of a stored LG TV: a host there that
// refuses the presence probes confirms the place only when the neighbour
// table gives it the TV's stored MAC address. A stranger (another MAC) gets
// nothing; the TV itself is attached and registers with its key. Each test
// makes and removes its own namespaces (needs root, as inside the test
// runner's isolated namespace).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/store.h"
#include "netutil/netns_testutil.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx {
namespace {

using testing::Eventually;
using testing::HubProgram;

constexpr char kID[] = "lgtv-den";
constexpr char kKey[] = "stranger-must-not-see-this-key";

// The MAC address of this thread's first interface that is not loopback, in
// "aa:bb:cc:dd:ee:ff" form, or "".
std::string OwnMAC() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string mac;
  for (struct ifaddrs* p = list; p != nullptr && mac.empty(); p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    if ((p->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_halen != 6) continue;
    const unsigned char* a = ll->sll_addr;
    mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", a[0], a[1], a[2], a[3], a[4],
                      a[5]);
  }
  freeifaddrs(list);
  return mac;
}

bool Contains(const Json& list, const std::string& id) {
  if (!list.is_array()) return false;
  for (const Json& v : list) {
    if (v.is_string() && v.get<std::string>() == id) return true;
  }
  return false;
}

TEST(StrangerE2ETest, ARefusingHostConfirmsThePlaceOnlyWithTheStoredMAC) {
  struct Case {
    const char* name;
    bool own_mac;  // the stored MAC is the one of the host at the address
  };
  for (const Case c : {Case{"a stranger with another MAC", false}, Case{"the TV itself", true}}) {
    SCOPED_TRACE(c.name);
    netutil::testing::NetnsPair pair;
    if (!pair.ok()) GTEST_SKIP() << pair.why();

    // At the TV's address: refused on the probed ports (3000 and 80), but a
    // TLS socket on 3001 that would take the key.
    std::string mac;
    std::unique_ptr<testing::FakeTV> host;
    pair.RunInA([&] {
          mac = OwnMAC();
          testing::FakeTVOptions o;
          o.addr = pair.a_ip();
          o.ws_port = -1;
          o.wss_port = 3001;
          auto f = testing::FakeTV::Start(o);
          ASSERT_TRUE(f.has_value()) << f.error().message();
          host = std::move(*f);
          host->SetKey(kKey);
        })
        .join();
    ASSERT_TRUE(host);
    ASSERT_EQ(mac.size(), 17u);

    char tmpl[] = "/tmp/tx-stranger-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string data = tmpl;
    {
      auto store = core::Store::Open(data);
      ASSERT_TRUE(store) << store.error().message();
      core::DeviceConfig tv;
      tv.id = kID;
      tv.driver = "lgtv";
      tv.host = pair.a_ip();
      tv.name = "Den TV";
      tv.extra = {{"key", kKey}, {"mac", c.own_mac ? mac : "02:00:00:00:00:01"}};
      ASSERT_TRUE((*store)->Update([&](core::Config& cfg) { cfg.devices = {tv}; }));
    }

    pair.RunInB([&] {
          HubProgram hub(TARNIXHUB, {"-data", data});
          ASSERT_TRUE(hub.Up()) << hub.Output();
          if (c.own_mac) {
            EXPECT_TRUE(host->AwaitText(kKey, 1, std::chrono::seconds(20)))
                << "the TV is attached and registers with its key";
            EXPECT_TRUE(Eventually([&] { return hub.DeviceRecord(kID).value("online", false); }));
            return;
          }
          // The grace ends with the TV away: the place was never confirmed.
          Json network;
          EXPECT_TRUE(Eventually([&] {
            network = hub.Call("GET", "/api/v1/devices").json()["network"];
            return Contains(network["away"], kID);
          })) << network.dump();
          EXPECT_EQ(host->accepted(), 0) << "nothing reached the stranger";
          EXPECT_TRUE(host->Texts().empty());
        })
        .join();
    host.reset();
    std::filesystem::remove_all(data);
  }
}

}  // namespace
}  // namespace tx
