// The computer's own IPv4 addresses, networks and broadcast addresses.
//
// Every listing applies one interface filter: only interfaces that are up and
// not loopback count, and of their addresses only IPv4 ones (4-byte, or
// 16-byte IPv4-mapped). "Private" means 10/8, 172.16/12 and 192.168/16.
// The system facts come through a HostFacts, so tests can supply fake
// interface lists.
//
// Thread safety: every function may be called from any thread at once.
#ifndef TX_NETUTIL_ADDR_H_
#define TX_NETUTIL_ADDR_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::netutil {

using IPv4 = std::array<uint8_t, 4>;

// One address of an interface, as the system lists it: `ip` holds 4 or 16
// bytes (other sizes are ignored); `mask` holds 0 (missing), 4 or 16 bytes.
struct InterfaceAddr {
  std::vector<uint8_t> ip;
  std::vector<uint8_t> mask;
};

// One network interface with its addresses. `addrs_ok` is false when the
// interface's address list could not be read (it then contributes nothing).
struct Interface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addrs_ok = true;
  std::vector<InterfaceAddr> addrs;
};

// Where the address helpers take their facts from.
struct HostFacts {
  // Lists the interfaces in system order, or fails.
  std::function<Result<std::vector<Interface>>()> interfaces;
  // The local IPv4 address the system picks for a route to 192.0.2.1
  // (nothing is sent), or nullopt.
  std::function<std::optional<IPv4>()> fallback_address;
};

// The real machine's facts: getifaddrs and a "connected" UDP4 socket.
const HostFacts& SystemFacts();

// An IPv4 network: address AND mask, and the mask.
struct Net {
  IPv4 addr{};
  IPv4 mask{};
  // "192.168.1.0/24".
  std::string CIDR() const;
  // The directed broadcast: each octet addr OR NOT mask.
  IPv4 Broadcast() const;
};

// "host:port", with the host in brackets when it holds a colon (IPv6).
std::string JoinHostPort(std::string_view host, int port);

// Dotted text of an address ("192.168.1.5").
std::string FormatIPv4(const IPv4& ip);
// Parses dotted-decimal IPv4 text (exactly four octets 0-255); nullopt otherwise.
std::optional<IPv4> ParseIPv4(std::string_view text);
// The system's shortest lower-case text of an IPv6 literal ("FD77:0::1"
// gives "fd77::1"), which may stand in brackets and carry a zone ("%eth0",
// dropped); nullopt for anything else, IPv4 text included.
std::optional<std::string> CanonicalIPv6(std::string_view text);

// The network mask of `bits` leading one bits over `bytes` bytes (4 for
// IPv4, 16 for IPv6), as the systems that give an address's prefix length
// instead of its mask (Windows) need; bits past the end are ignored.
std::vector<uint8_t> MaskFromPrefix(unsigned bits, size_t bytes);
// True for 10/8, 172.16/12 and 192.168/16.
bool IsPrivate(const IPv4& ip);

// The three-octet prefixes ("192.168.1.") of the private addresses, each once,
// in first-seen order; falls back to the UDP4 route address when empty.
std::vector<std::string> LocalSubnets(const HostFacts& facts = SystemFacts());

// The private addresses in dotted form, in interface order; empty when the
// interfaces cannot be listed.
std::vector<std::string> LocalIPs(const HostFacts& facts = SystemFacts());

// The private networks (masks of /16 to /30 kept, others replaced by /24),
// each once, sorted by CIDR text; falls back to the route address's /24.
std::vector<Net> LocalNets(const HostFacts& facts = SystemFacts());

// "255.255.255.255", the directed broadcast of every filtered address with a
// 4-byte mask, then every LocalSubnets prefix + "255". Duplicates are kept.
std::vector<std::string> Broadcasts(const HostFacts& facts = SystemFacts());

}  // namespace tx::netutil

#endif  // TX_NETUTIL_ADDR_H_
