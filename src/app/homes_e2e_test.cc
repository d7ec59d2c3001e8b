// The running program inside a network namespace joined by a veth pair to
// another one that holds the address of a stored, paired LG TV or of a Kodi
// with a login. The host at that address changes under the hub: the
// computer leaves the home and joins another on the same range whose TV has
// another MAC, or the address goes to another device while the hub runs.
// Neither gets the stored key or login (the fake there records none), the
// credential stays stored, and once the household's own device is back at
// the address the hub reconnects by itself. The household's TV on another
// network card is told apart from silence: the place says its TV answered,
// and told that this is home the hub keeps the place and pairs the TV. A TV
// or Kodi that answers on its other network card is taken back once the
// user says so (a pairing, the same address entered again), and from then
// on on either card. Each test makes and removes its own namespaces (needs
// root, as inside the test runner's isolated namespace).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/caps.h"
#include "core/store.h"
#include "drivers/kodi/kodi.h"
#include "drivers/lgtv/protocol.h"
#include "netutil/mac.h"
#include "netutil/netns_testutil.h"
#include "testing/kodi/fake_kodi.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/program/hub_program.h"

namespace tx {
namespace {

using testing::Eventually;
using testing::HubProgram;

constexpr char kID[] = "lgtv-den";
constexpr char kKey[] = "home-a-key-only-for-its-own-tv";
constexpr char kHomeMAC[] = "02:77:00:00:00:0a";
constexpr char kOtherMAC[] = "02:77:00:00:00:0b";
constexpr char kKodiID[] = "kodi-den";
constexpr char kKodiUser[] = "kodi";
constexpr char kKodiPassword[] = "den-kodi-password";

// The name of this thread's first interface that is not loopback, or "".
std::string OwnLink() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (struct ifaddrs* p = list; p != nullptr && name.empty(); p = p->ifa_next) {
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_PACKET) continue;
    if ((p->ifa_flags & IFF_LOOPBACK) != 0) continue;
    name = p->ifa_name;
  }
  freeifaddrs(list);
  return name;
}

// Runs `command` (an "ip" command line with LINK for this namespace's veth
// end) in the namespace that the calling thread is in.
bool IpHere(const std::string& command) {
  std::string link = OwnLink();
  if (link.empty()) return false;
  std::string line = command;
  for (size_t at = line.find("LINK"); at != std::string::npos; at = line.find("LINK")) {
    line.replace(at, 4, link);
  }
  return std::system(("ip " + line + " >/dev/null 2>&1").c_str()) == 0;
}

bool Contains(const Json& list, const std::string& id) {
  if (!list.is_array()) return false;
  for (const Json& v : list) {
    if (v.is_string() && v.get<std::string>() == id) return true;
  }
  return false;
}

// Whether any frame the fake received holds the key.
bool SawKey(const testing::FakeTV& tv) {
  for (const std::string& t : tv.Texts()) {
    if (t.find(kKey) != std::string::npos) return true;
  }
  return false;
}

class HomesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pair_.ok()) GTEST_SKIP() << pair_.why();
    char tmpl[] = "/tmp/tx-homes-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data_ = tmpl;
    auto store = core::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    core::DeviceConfig tv;
    tv.id = kID;
    tv.driver = "lgtv";
    tv.host = pair_.a_ip();
    tv.name = "Den TV";
    tv.extra = {{"key", kKey}, {"mac", kHomeMAC}};
    ASSERT_TRUE((*store)->Update([&](core::Config& cfg) { cfg.devices = {tv}; }));
  }
  void TearDown() override {
    tv_.reset();
    kodi_.reset();
    if (!data_.empty()) std::filesystem::remove_all(data_);
  }

  // The device's side takes `mac` (the link goes down and up again, and
  // gets its IPv6 address back when the test gave it one).
  void DeviceLink(const std::string& mac) {
    ASSERT_TRUE(IpHere("link set dev LINK down"));
    ASSERT_TRUE(IpHere("link set dev LINK address " + mac));
    ASSERT_TRUE(IpHere("link set dev LINK up"));
    ASSERT_TRUE(IpHere("route replace default dev LINK"));
    if (!v6_.empty()) {
      ASSERT_TRUE(IpHere("-6 addr replace " + v6_ + "1/64 dev LINK nodad"));
    }
  }

  // Gives both sides an IPv6 address on the veth pair (the device's side
  // PREFIX1, the hub's PREFIX2); returns the device's.
  std::string UseIPv6() {
    v6_ = fmt::format("fd77:{}::", pair_.subnet().substr(pair_.subnet().rfind('.') + 1));
    pair_.RunInA([&] { ASSERT_TRUE(IpHere("-6 addr replace " + v6_ + "1/64 dev LINK nodad")); })
        .join();
    pair_.RunInB([&] { ASSERT_TRUE(IpHere("-6 addr replace " + v6_ + "2/64 dev LINK nodad")); })
        .join();
    return v6_ + "1";
  }

  // Puts a Kodi with `mac` at `addr` port 8080, in place of whatever is
  // there: with the login when `login`, else one that answers anyone (and
  // so would take any login sent to it).
  void PlaceKodi(const std::string& mac, const std::string& addr, bool login) {
    tv_.reset();
    kodi_.reset();
    pair_
        .RunInA([&] {
          DeviceLink(mac);
          testing::FakeKodiOptions o;
          o.addr = addr;
          o.port = 8080;
          o.own_namespace = true;
          if (login) {
            o.user = kKodiUser;
            o.password = kKodiPassword;
          }
          auto f = testing::FakeKodi::Start(o);
          ASSERT_TRUE(f.has_value()) << f.error().message();
          kodi_ = std::move(*f);
        })
        .join();
    ASSERT_TRUE(kodi_);
  }

  // Whether any request the fake Kodi received carried a login.
  bool KodiSawLogin() {
    for (const std::string& auth : kodi_->Authorizations()) {
      if (!auth.empty()) return true;
    }
    return false;
  }

  // Stores a Kodi with its login at `addr` in place of the TV.
  void StoreKodi(const std::string& addr) {
    auto store = core::Store::Open(data_);
    ASSERT_TRUE(store) << store.error().message();
    core::DeviceConfig kodi;
    kodi.id = kKodiID;
    kodi.driver = "kodi";
    kodi.host = addr;
    kodi.name = "Den Kodi";
    kodi.extra = {{"user", kKodiUser}, {"password", kKodiPassword}};
    ASSERT_TRUE((*store)->Update([&](core::Config& cfg) { cfg.devices = {kodi}; }));
  }

  // Puts a TV with `mac` at the TV's address (plain socket on 3000), in
  // place of the one there; `key` is the key it issues and knows.
  void PlaceTV(const std::string& mac, const std::string& key) {
    tv_.reset();
    kodi_.reset();
    pair_
        .RunInA([&] {
          DeviceLink(mac);
          testing::FakeTVOptions o;
          o.addr = pair_.a_ip();
          o.ws_port = 3000;
          o.wss_port = -1;
          auto f = testing::FakeTV::Start(o);
          ASSERT_TRUE(f.has_value()) << f.error().message();
          tv_ = std::move(*f);
          tv_->SetKey(key);
        })
        .join();
    ASSERT_TRUE(tv_);
  }

  // The hub's side forgets which MAC each address had (both families).
  void FlushNeighbours() {
    ASSERT_TRUE(IpHere("-4 neigh flush dev LINK"));
    ASSERT_TRUE(IpHere("-6 neigh flush dev LINK"));
  }

  // The hub's side of the network goes away or comes back.
  void HubLink(bool up) {
    ASSERT_TRUE(IpHere(up ? "link set dev LINK up" : "link set dev LINK down"));
  }

  // The hub's side goes away until the hub has seen it gone.
  void LeaveNetwork(const HubProgram& hub) {
    HubLink(false);
    Json network;
    ASSERT_TRUE(Eventually([&] {
      network = hub.Call("GET", "/api/v1/network").json();
      return network["networks"].is_array() && network["networks"].empty();
    })) << network.dump();
  }

  // Runs `body` on the hub, started in its namespace once the household's
  // TV at the address has been sent its key and shows as connected; the key
  // is still stored afterwards.
  void AtHome(const std::function<void(HubProgram& hub)>& body) {
    PlaceTV(kHomeMAC, kKey);
    pair_
        .RunInB([&] {
          HubProgram hub(TARNIXHUB, {"-data", data_});
          ASSERT_TRUE(hub.Up()) << hub.Output();
          ExpectReconnected(hub);
          body(hub);
        })
        .join();
    EXPECT_EQ(StoredKey(), kKey);
  }

  // The household's TV, back at the address, is sent its key and shows as
  // connected.
  void ExpectReconnected(const HubProgram& hub) {
    EXPECT_TRUE(tv_->AwaitText(kKey, 1, std::chrono::seconds(40))) << hub.Output();
    EXPECT_TRUE(Eventually([&] {
      Json d = hub.DeviceRecord(kID);
      return d.value("online", false) && d.value("error", "").empty();
    })) << hub.DeviceRecord(kID).dump();
  }

  // The stored key, read from the file.
  std::string StoredKey() { return Stored(kID, "key"); }

  // The stored extra value `key` of device `id`, read from the file.
  std::string Stored(const std::string& id, const std::string& key) {
    auto store = core::Store::Open(data_);
    if (!store) return "<" + store.error().message() + ">";
    for (const core::DeviceConfig& d : (*store)->Get().devices) {
      if (d.id == id) return core::ExtraOf(d, key);
    }
    return "<no device>";
  }

  // Whether the file keeps exactly `macs` for device `id`, the newest first.
  bool Keeps(const std::string& id, const std::vector<std::string>& macs) {
    return netutil::KeptMACs(Stored(id, "mac")) == macs;
  }

  netutil::testing::NetnsPair pair_;
  std::string data_;
  std::string v6_;  // the IPv6 prefix of the veth pair, "" for none
  std::unique_ptr<testing::FakeTV> tv_;
  std::unique_ptr<testing::FakeKodi> kodi_;
};

TEST_F(HomesE2ETest, AnotherHomeOnTheSameRangeGetsNoKey) {
  AtHome([&](HubProgram& hub) {
    // The computer leaves home A and joins home B: the same range, a TV
    // with another MAC and key at the same address.
    LeaveNetwork(hub);
    PlaceTV(kOtherMAC, "home-b-key");
    HubLink(true);
    // The range is here again, but its grace ends with the TV away.
    const std::string cidr = pair_.subnet() + ".0/24";
    Json network;
    EXPECT_TRUE(Eventually(
        [&] {
          network = hub.Call("GET", "/api/v1/network").json();
          return Contains(network["networks"], cidr) && !network.value("checking", true) &&
                 Contains(network["away"], kID);
        },
        std::chrono::seconds(40)))
        << network.dump();
    EXPECT_FALSE(SawKey(*tv_)) << "home B's TV was sent home A's key";

    // Told that this is the place, the hub attaches the TV but sends it
    // nothing, and says why.
    EXPECT_EQ(hub.Call("POST", "/api/v1/places/confirm", Json{{"network", cidr}}.dump()).status,
              200);
    EXPECT_TRUE(Eventually([&] {
      return hub.DeviceRecord(kID).value("error", "") == core::kOtherDeviceTVText;
    })) << hub.DeviceRecord(kID).dump();
    EXPECT_FALSE(SawKey(*tv_)) << "home B's TV was sent home A's key";
    EXPECT_EQ(hub.DeviceRecord(kID).value("online", true), false);

    // Back at home A everything reconnects by itself.
    LeaveNetwork(hub);
    PlaceTV(kHomeMAC, kKey);
    HubLink(true);
    ExpectReconnected(hub);
  });
}

TEST_F(HomesE2ETest, TVOnAnotherNetworkCardStaysHomeWhenToldAndPairs) {
  AtHome([&](HubProgram& hub) {
    // While the computer is away the TV moves from its cable to Wi-Fi: the
    // same TV with its key at the same address, from another MAC.
    LeaveNetwork(hub);
    PlaceTV(kOtherMAC, kKey);
    HubLink(true);
    const std::string cidr = pair_.subnet() + ".0/24";
    Json network;
    auto stored_place = [&]() -> Json {
      for (const Json& p : network["places"]) {
        if (p.value("network", "") == cidr && !p.value("here", true)) return p;
      }
      return Json::object();
    };
    // The hub does not take it for its home, but tells that the TV answered.
    EXPECT_TRUE(Eventually(
        [&] {
          network = hub.Call("GET", "/api/v1/network").json();
          return !network.value("checking", true) && Contains(network["away"], kID) &&
                 stored_place().value("otherCards", 0) == 1;
        },
        std::chrono::seconds(40)))
        << network.dump();
    EXPECT_FALSE(SawKey(*tv_)) << "the key went to a MAC the hub did not know";

    // Told that this is home, the hub keeps the place, and pairing works.
    network = hub.Call("POST", "/api/v1/places/confirm", Json{{"network", cidr}}.dump()).json();
    EXPECT_FALSE(Contains(network["away"], kID)) << network.dump();
    EXPECT_TRUE(Eventually([&] {
      return hub.DeviceRecord(kID).value("error", "") == core::kOtherDeviceTVText;
    })) << hub.DeviceRecord(kID).dump();
    api::testclient::Answer pair =
        hub.Call("POST", std::string("/api/v1/devices/") + kID + "/pair", R"({"action":"start"})");
    EXPECT_EQ(pair.status, 200) << pair.body;
    ExpectReconnected(hub);
    network = hub.Call("GET", "/api/v1/network").json();
    EXPECT_TRUE(network["away"].empty()) << network.dump();
    EXPECT_TRUE(stored_place().empty()) << network.dump();
  });
}

TEST_F(HomesE2ETest, AddressHandedToAnotherDeviceGetsNoKey) {
  AtHome([&](HubProgram& hub) {
    // The router gives the TV's address to another device that takes a
    // WebSocket on 3000; this computer's neighbour table learns its MAC.
    PlaceTV(kOtherMAC, "other-device-key");
    ASSERT_TRUE(IpHere("neigh flush dev LINK"));
    EXPECT_TRUE(Eventually(
        [&] { return hub.DeviceRecord(kID).value("error", "") == core::kOtherDeviceTVText; },
        std::chrono::seconds(40)))
        << hub.DeviceRecord(kID).dump();
    EXPECT_FALSE(SawKey(*tv_)) << "the other device was sent the TV's key";

    // The TV gets its address back: the hub reconnects by itself.
    PlaceTV(kHomeMAC, kKey);
    ASSERT_TRUE(IpHere("neigh flush dev LINK"));
    ExpectReconnected(hub);
  });
}

// A TV that moved to its other network card shows another device at its
// address and names that card beside Ask the TV; paired there, it is home on
// either card, with its key and no prompt.
TEST_F(HomesE2ETest, TVPairedOnBothCardsReconnectsOnEither) {
  AtHome([&](HubProgram& hub) {
    PlaceTV(kOtherMAC, kKey);  // the same TV, now on its Wi-Fi
    FlushNeighbours();
    Json d;
    EXPECT_TRUE(Eventually(
        [&] {
          d = hub.DeviceRecord(kID);
          return d.value("error", "") == core::kOtherDeviceTVText &&
                 d["caps"]["pair"].value(core::kOtherMACKey, "") == kOtherMAC;
        },
        std::chrono::seconds(40)))
        << d.dump();
    EXPECT_FALSE(SawKey(*tv_)) << "the key went out before the user said this is the TV";

    EXPECT_EQ(hub.Call("POST", std::string("/api/v1/devices/") + kID + "/pair",
                       Json{{"action", "start"}}.dump())
                  .status,
              200)
        << hub.Output();
    ExpectReconnected(hub);
    EXPECT_TRUE(Keeps(kID, {kOtherMAC, kHomeMAC})) << Stored(kID, "mac");
    EXPECT_EQ(hub.DeviceRecord(kID)["caps"]["pair"].value(core::kOtherMACKey, ""), "");

    for (const char* card : {kHomeMAC, kOtherMAC}) {
      SCOPED_TRACE(card);
      PlaceTV(card, kKey);
      FlushNeighbours();
      ExpectReconnected(hub);
      for (const std::string& t : tv_->Texts()) {
        EXPECT_NE(t, lgtv::RegisterMessage("")) << "the TV was asked to allow the hub again";
      }
    }
  });
}

// A Kodi keeps the MAC it took its login on; whoever holds its address
// later (here a web server that would take any login) gets none, over IPv4
// and IPv6 alike. Entering the same address again, with Kodi back there on
// its other card, takes that card too, and Kodi is home on either.
TEST_F(HomesE2ETest, KodiLoginOnlyToKodi) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string addr = v6 ? UseIPv6() : pair_.a_ip();
    StoreKodi(addr);
    PlaceKodi(kHomeMAC, addr, /*login=*/true);
    pair_
        .RunInB([&] {
          HubProgram hub(TARNIXHUB, {"-data", data_});
          ASSERT_TRUE(hub.Up()) << hub.Output();
          auto shows = [&](bool online, const std::string& error) {
            Json d;
            bool ok = Eventually(
                [&] {
                  d = hub.DeviceRecord(kKodiID);
                  return d.value("online", !online) == online && d.value("error", "") == error;
                },
                std::chrono::seconds(40));
            EXPECT_TRUE(ok) << d.dump() << hub.Output();
            return ok;
          };
          ASSERT_TRUE(shows(true, ""));
          EXPECT_TRUE(KodiSawLogin());
          EXPECT_TRUE(Eventually([&] { return Keeps(kKodiID, {kHomeMAC}); }))
              << Stored(kKodiID, "mac");

          // Kodi leaves; another web server takes its address.
          PlaceKodi(kOtherMAC, addr, /*login=*/false);
          FlushNeighbours();
          ASSERT_TRUE(shows(false, kodi::kOtherDevice));
          EXPECT_FALSE(KodiSawLogin()) << "the other device was sent Kodi's login";
          EXPECT_EQ(Stored(kKodiID, "password"), kKodiPassword);

          // Kodi itself, now on its other card: the same address entered
          // again takes that card as Kodi's.
          PlaceKodi(kOtherMAC, addr, /*login=*/true);
          FlushNeighbours();
          EXPECT_EQ(hub.Call("PATCH", std::string("/api/v1/devices/") + kKodiID,
                             Json{{"host", addr}}.dump())
                        .status,
                    200)
              << hub.Output();
          ASSERT_TRUE(shows(true, ""));
          EXPECT_TRUE(Keeps(kKodiID, {kOtherMAC, kHomeMAC})) << Stored(kKodiID, "mac");

          // Back on its first card it is home with no word from anyone.
          PlaceKodi(kHomeMAC, addr, /*login=*/true);
          FlushNeighbours();
          const size_t asked = kodi_->Authorizations().size();
          EXPECT_TRUE(Eventually([&] { return kodi_->Authorizations().size() > asked + 2; },
                                 std::chrono::seconds(40)));
          ASSERT_TRUE(shows(true, ""));
        })
        .join();
  }
}

}  // namespace
}  // namespace tx
