// The address, network and broadcast listings over fake interface lists, and
// the IPv4 text helpers.
#include "netutil/addr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netutil/scan.h"
#include "netutil/wol.h"

namespace tx::netutil {
namespace {

using ::testing::ElementsAreArray;

// Builds a plain 4-byte address; `mask` may be empty to stand for a missing mask, or any 4 bytes,
// including ones with holes.
InterfaceAddr V4(IPv4 ip, std::vector<uint8_t> mask) {
  return InterfaceAddr{std::vector<uint8_t>(ip.begin(), ip.end()), std::move(mask)};
}

// An IPv4-mapped 16-byte address with a 16-byte mask.
InterfaceAddr Mapped(IPv4 ip, IPv4 mask) {
  std::vector<uint8_t> a(10, 0), m(12, 0xff);
  a.push_back(0xff);
  a.push_back(0xff);
  a.insert(a.end(), ip.begin(), ip.end());
  m.insert(m.end(), mask.begin(), mask.end());
  return InterfaceAddr{a, m};
}

// An interface that is up, not loopback and readable, so only its addresses decide what it adds;
// tests switch single flags off afterwards.
Interface Up(std::string name, std::vector<InterfaceAddr> addrs) {
  Interface i;
  i.name = std::move(name);
  i.up = true;
  i.addrs = std::move(addrs);
  return i;
}

// Masks by prefix length. kHoles is not contiguous: a mask outside the kept range falls back to
// /24 for networks, while its directed broadcast still applies the mask bit by bit.
const std::vector<uint8_t> k24{255, 255, 255, 0};
const std::vector<uint8_t> k16{255, 255, 0, 0};
const std::vector<uint8_t> k8{255, 0, 0, 0};
const std::vector<uint8_t> k32{255, 255, 255, 255};
const std::vector<uint8_t> k31{255, 255, 255, 254};
const std::vector<uint8_t> k30{255, 255, 255, 252};
const std::vector<uint8_t> kHoles{255, 0, 255, 0};

// Both lambdas capture by value, so the returned HostFacts outlives the arguments. With `fail`
// set, the listing returns an error and only the fallback can contribute.
HostFacts Facts(std::vector<Interface> ifs, std::optional<IPv4> fallback = std::nullopt,
                bool fail = false) {
  HostFacts f;
  f.interfaces = [ifs, fail]() -> Result<std::vector<Interface>> {
    if (fail) return Fail(Error("listing interfaces: not permitted"));
    return ifs;
  };
  f.fallback_address = [fallback] { return fallback; };
  return f;
}

// CIDR text lets the network lists be compared with string matchers.
std::vector<std::string> CIDRs(const std::vector<Net>& nets) {
  std::vector<std::string> out;
  for (const Net& n : nets) out.push_back(n.CIDR());
  return out;
}

TEST(Addr, ListingsOverFakeInterfaces) {
  // Each of these three interfaces carries a private /24 address that would show up if the filter
  // let it through.
  Interface down = Up("eth9", {V4({192, 168, 9, 9}, k24)});
  down.up = false;
  Interface lo = Up("lo", {V4({127, 0, 0, 1}, k8)});
  lo.loopback = true;
  Interface unreadable = Up("wlan9", {V4({192, 168, 8, 8}, k24)});
  unreadable.addrs_ok = false;

  struct Case {
    std::string name;
    HostFacts facts;
    std::vector<std::string> subnets, ips, nets, broadcasts;
  };
  std::vector<Case> cases = {
      {"one /24",
       Facts({Up("eth0", {V4({192, 168, 1, 20}, k24)})}),
       {"192.168.1."},
       {"192.168.1.20"},
       {"192.168.1.0/24"},
       {"255.255.255.255", "192.168.1.255", "192.168.1.255"}},
      {"down, loopback and unreadable interfaces count for nothing",
       Facts({down, lo, unreadable, Up("eth0", {V4({10, 1, 2, 3}, k16)})}),
       {"10.1.2."},
       {"10.1.2.3"},
       {"10.1.0.0/16"},
       {"255.255.255.255", "10.1.255.255", "10.1.2.255"}},
      {"masks outside /16../30 become /24; the true broadcast stays",
       Facts({Up("a", {V4({10, 9, 8, 7}, k8)}), Up("b", {V4({192, 168, 5, 5}, k32)}),
              Up("c", {V4({192, 168, 6, 6}, k31)}), Up("d", {V4({172, 16, 7, 7}, kHoles)}),
              Up("e", {V4({172, 20, 1, 5}, k30)}), Up("f", {V4({192, 168, 3, 3}, {})})}),
       {"10.9.8.", "192.168.5.", "192.168.6.", "172.16.7.", "172.20.1.", "192.168.3."},
       {"10.9.8.7", "192.168.5.5", "192.168.6.6", "172.16.7.7", "172.20.1.5", "192.168.3.3"},
       {"10.9.8.0/24", "172.16.7.0/24", "172.20.1.4/30", "192.168.3.0/24", "192.168.5.0/24",
        "192.168.6.0/24"},
       {"255.255.255.255", "10.255.255.255", "192.168.5.5", "192.168.6.7", "172.255.7.255",
        "172.20.1.7", "10.9.8.255", "192.168.5.255", "192.168.6.255", "172.16.7.255",
        "172.20.1.255", "192.168.3.255"}},
      {"two interfaces on one /24",
       Facts({Up("eth0", {V4({192, 168, 1, 20}, k24)}), Up("wlan0", {V4({192, 168, 1, 21}, k24)})}),
       {"192.168.1."},
       {"192.168.1.20", "192.168.1.21"},
       {"192.168.1.0/24"},
       {"255.255.255.255", "192.168.1.255", "192.168.1.255", "192.168.1.255"}},
      {"public and carrier-grade addresses broadcast but are not private",
       Facts({Up("eth0", {V4({100, 64, 3, 4}, k16), V4({8, 8, 1, 1}, k24), V4({172, 32, 0, 1}, k24),
                          V4({172, 15, 0, 1}, k24)})}),
       {},
       {},
       {},
       {"255.255.255.255", "100.64.255.255", "8.8.1.255", "172.32.0.255", "172.15.0.255"}},
      {"link-local only: fallback gives a private route address",
       Facts({Up("eth0", {V4({169, 254, 3, 4}, k16)})}, IPv4{192, 168, 50, 9}),
       {"192.168.50."},
       {},
       {"192.168.50.0/24"},
       {"255.255.255.255", "169.254.255.255", "192.168.50.255"}},
      {"link-local only: a public fallback gives nothing",
       Facts({Up("eth0", {V4({169, 254, 3, 4}, k16)})}, IPv4{8, 8, 8, 8}),
       {},
       {},
       {},
       {"255.255.255.255", "169.254.255.255"}},
      {"listing fails: fallback only",
       Facts({}, IPv4{10, 0, 0, 7}, true),
       {"10.0.0."},
       {},
       {"10.0.0.0/24"},
       {"255.255.255.255", "10.0.0.255"}},
      {"IPv4-mapped addresses count; their 16-byte masks don't broadcast",
       Facts({Up("eth0", {Mapped({192, 168, 2, 2}, {255, 255, 255, 128})})}),
       {"192.168.2."},
       {"192.168.2.2"},
       {"192.168.2.0/25"},
       {"255.255.255.255", "192.168.2.255"}},
      {"plain IPv6 addresses are ignored",
       Facts({Up("eth0",
                 {InterfaceAddr{std::vector<uint8_t>(16, 0x20), {}}, V4({192, 168, 4, 4}, k24)})}),
       {"192.168.4."},
       {"192.168.4.4"},
       {"192.168.4.0/24"},
       {"255.255.255.255", "192.168.4.255", "192.168.4.255"}},
      {"networks are sorted by text and kept once",
       Facts({Up("a", {V4({192, 168, 1, 2}, k24)}), Up("b", {V4({10, 0, 0, 2}, k24)}),
              Up("c", {V4({192, 168, 1, 3}, k24)})}),
       {"192.168.1.", "10.0.0."},
       {"192.168.1.2", "10.0.0.2", "192.168.1.3"},
       {"10.0.0.0/24", "192.168.1.0/24"},
       {"255.255.255.255", "192.168.1.255", "10.0.0.255", "192.168.1.255", "192.168.1.255",
        "10.0.0.255"}},
  };
  // SCOPED_TRACE adds the case name to any failure in this iteration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(LocalSubnets(c.facts), ElementsAreArray(c.subnets));
    EXPECT_THAT(LocalIPs(c.facts), ElementsAreArray(c.ips));
    EXPECT_THAT(CIDRs(LocalNets(c.facts)), ElementsAreArray(c.nets));
    EXPECT_THAT(Broadcasts(c.facts), ElementsAreArray(c.broadcasts));
  }
}

TEST(Addr, WakeTargetsUseTheNetworksMasks) {
  HostFacts f = Facts({Up("a", {V4({10, 9, 8, 7}, k8)}), Up("b", {V4({172, 20, 1, 5}, k30)})});
  EXPECT_THAT(WakeTargets(f), ElementsAreArray({"255.255.255.255", "10.9.8.255", "172.20.1.7"}));
}

// The rejected texts cover an octet over 255, three and five octets, a leading zero, a trailing
// space, letters, empty text and an empty octet.
TEST(Addr, ParseIPv4) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.10", true},
                                         {"0.0.0.0", true},
                                         {"255.255.255.255", true},
                                         {"256.1.1.1", false},
                                         {"1.2.3", false},
                                         {"1.2.3.4.5", false},
                                         {"01.2.3.4", false},
                                         {"1.2.3.4 ", false},
                                         {"a.b.c.d", false},
                                         {"", false},
                                         {"1..3.4", false}}) {
    EXPECT_EQ(ParseIPv4(c.text).has_value(), c.ok) << c.text;
  }
}

// Whole bytes take 255 and the partial byte takes its top bits. For example, 20 bits are two full
// bytes plus four bits, 11110000 = 240. 33 bits over 4 bytes stop at all ones.
TEST(Addr, MaskFromPrefix) {
  struct Case {
    unsigned bits;
    size_t bytes;
    std::vector<uint8_t> mask;
  };
  const Case cases[] = {
      {24, 4, {255, 255, 255, 0}},
      {0, 4, {0, 0, 0, 0}},
      {32, 4, {255, 255, 255, 255}},
      {20, 4, {255, 255, 240, 0}},
      {33, 4, {255, 255, 255, 255}},  // past the end: ignored
      {1, 4, {128, 0, 0, 0}},
      {64, 16, {255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskFromPrefix(c.bits, c.bytes), c.mask) << c.bits << "/" << c.bytes;
  }
}

TEST(Addr, IpLess) {
  struct Case {
    std::string a, b;
    bool less;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.9", "192.168.1.10", true},
                                         {"192.168.1.10", "192.168.1.9", false},
                                         {"10.0.0.1", "10.0.0.1", false},
                                         {"9.255.255.255", "10.0.0.0", true},
                                         {"host-b", "host-a", false},
                                         {"10.0.0.1", "host", true},
                                         {"::1", "10.0.0.1", false}}) {
    EXPECT_EQ(ipLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

}  // namespace
}  // namespace tx::netutil
