// The interface filter and the address, network and broadcast listings.
#include "netutil/addr.h"

#include <arpa/inet.h>
#ifndef _WIN32
#include <ifaddrs.h>
#include <net/if.h>
#endif
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

namespace tx::netutil {
namespace {

// The IPv4 form of an address: 4 bytes, or the last 4 of an IPv4-mapped
// 16-byte address.
std::optional<IPv4> AsIPv4(const std::vector<uint8_t>& b) {
  if (b.size() == 4) return IPv4{b[0], b[1], b[2], b[3]};
  if (b.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; i++) {
    if (b[i] != 0) return std::nullopt;
  }
  if (b[10] != 0xff || b[11] != 0xff) return std::nullopt;
  return IPv4{b[12], b[13], b[14], b[15]};
}

// The mask in IPv4 form: 4 bytes, or the last 4 of a 16-byte mask.
std::optional<IPv4> MaskAsIPv4(const std::vector<uint8_t>& m) {
  if (m.size() == 4) return IPv4{m[0], m[1], m[2], m[3]};
  if (m.size() == 16) return IPv4{m[12], m[13], m[14], m[15]};
  return std::nullopt;
}

uint32_t ToU32(const IPv4& a) {
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

IPv4 FromU32(uint32_t v) {
  return IPv4{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// One address that passed the interface filter.
struct Filtered {
  IPv4 ip;
  // The raw mask of 4, 16 or 0 bytes is kept unchanged: UsableMask reads the 16-byte form, but
  // Broadcasts uses only 4-byte masks.
  std::vector<uint8_t> mask;
};

// The IPv4 addresses of up, non-loopback interfaces, in system order, or
// nullopt when the interfaces cannot be listed.
std::optional<std::vector<Filtered>> FilteredAddrs(const HostFacts& facts) {
  // An unset interfaces source and a failed listing both give nullopt, which the callers treat as
  // no addresses.
  if (!facts.interfaces) return std::nullopt;
  Result<std::vector<Interface>> ifs = facts.interfaces();
  if (!ifs) return std::nullopt;
  std::vector<Filtered> out;
  for (const Interface& i : *ifs) {
    // Interfaces that are down or loopback, or whose addresses were not read, are skipped. IPv6
    // addresses that are not IPv4-mapped are then dropped by AsIPv4.
    if (!i.up || i.loopback || !i.addrs_ok) continue;
    for (const InterfaceAddr& a : i.addrs) {
      std::optional<IPv4> ip = AsIPv4(a.ip);
      if (ip) out.push_back({*ip, a.mask});
    }
  }
  return out;
}

// Always the first three octets with a trailing dot, such as "192.168.1.", whatever the real mask
// is; Broadcasts appends "255" to it.
std::string PrefixOf(const IPv4& ip) { return fmt::format("{}.{}.{}.", ip[0], ip[1], ip[2]); }

// The private fallback address, if the system gives one.
std::optional<IPv4> PrivateFallback(const HostFacts& facts) {
  if (!facts.fallback_address) return std::nullopt;
  std::optional<IPv4> ip = facts.fallback_address();
  // A fallback address outside the private ranges is treated as none.
  if (!ip || !IsPrivate(*ip)) return std::nullopt;
  return ip;
}

// The mask to use for a private network: a contiguous /16 to /30 as given,
// anything else /24.
IPv4 UsableMask(const std::vector<uint8_t>& raw) {
  const IPv4 fallback{255, 255, 255, 0};
  std::optional<IPv4> m = MaskAsIPv4(raw);
  if (!m) return fallback;
  uint32_t v = ToU32(*m);
  int ones = std::countl_one(v);
  if (ones < 16 || ones > 30) return fallback;
  if (std::countr_zero(v) != 32 - ones) return fallback;  // not contiguous
  return *m;
}

Net MakeNet(const IPv4& ip, const IPv4& mask) {
  return Net{FromU32(ToU32(ip) & ToU32(mask)), mask};
}

#ifdef _WIN32
}  // namespace
// The Windows forms, in addr_win.cc.
Result<std::vector<Interface>> SystemInterfaces();
std::optional<IPv4> SystemFallbackAddress();
namespace {
#else
Result<std::vector<Interface>> SystemInterfaces() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Fail(Errorf("listing interfaces: {}", std::strerror(errno)));
  }
  std::vector<Interface> out;
  // getifaddrs gives one entry per address; group them by interface name in
  // first-seen order.
  for (struct ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_name == nullptr) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const Interface& i) { return i.name == p->ifa_name; });
    // The up and loopback flags come from the first entry seen for a name.
    if (it == out.end()) {
      Interface i;
      i.name = p->ifa_name;
      i.up = (p->ifa_flags & IFF_UP) != 0;
      i.loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(i));
      it = out.end() - 1;
    }
    // An entry with no address still creates its interface but adds nothing to it.
    if (p->ifa_addr == nullptr) continue;
    InterfaceAddr a;
    if (p->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.ip.assign(b, b + 4);
      // The mask is kept only when it has the address's family; otherwise it stays empty, so
      // UsableMask falls back to /24 and Broadcasts skips that address.
      if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET) {
        auto* m = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask);
        const auto* mb = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        a.mask.assign(mb, mb + 4);
      }
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
      if (p->ifa_netmask != nullptr && p->ifa_netmask->sa_family == AF_INET6) {
        auto* m = reinterpret_cast<const sockaddr_in6*>(p->ifa_netmask);
        const auto* mb = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
        a.mask.assign(mb, mb + 16);
      }
    } else {
      // Families other than IPv4 and IPv6, such as link-level entries, add no address.
      continue;
    }
    it->addrs.push_back(std::move(a));
  }
  // Every field was copied into owned strings and vectors above, so nothing points into the list
  // after it is freed.
  freeifaddrs(list);
  return out;
}

std::optional<IPv4> SystemFallbackAddress() {
  // Connecting a UDP socket sends no datagram. It only picks a route, so getsockname then reports
  // the local address the system would use toward that destination.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<IPv4> out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
      out = IPv4{b[0], b[1], b[2], b[3]};
    }
  }
  // The socket is closed on every path after it was opened, whether or not connect or getsockname
  // succeeded.
  close(fd);
  return out;
}
#endif

}  // namespace

const HostFacts& SystemFacts() {
  // A function-local static is built once, even when first called from several threads, and lives
  // for the whole program.
  static const HostFacts facts{SystemInterfaces, SystemFallbackAddress};
  return facts;
}

std::optional<std::string> CanonicalIPv6(std::string_view text) {
  // Brackets and a zone suffix are removed first. For example, "[fe80::1%eth0]" becomes "fe80::1",
  // and the zone does not appear in the result.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  text = text.substr(0, text.find('%'));
  // Text with no colon, such as an IPv4 address, is refused, and so is text too long to fit the
  // output buffer.
  if (text.find(':') == std::string_view::npos || text.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), &a) != 1) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

// Fills whole bytes first and then a partial one. For example, 20 bits in 4 bytes gives ff ff f0
// 00, because 0xff shifted left by 4 truncates to 0xf0. Bits beyond the byte count are ignored.
std::vector<uint8_t> MaskFromPrefix(unsigned bits, size_t bytes) {
  std::vector<uint8_t> mask(bytes, 0);
  for (size_t i = 0; i < bytes && bits > 0; i++) {
    unsigned take = bits >= 8 ? 8 : bits;
    mask[i] = static_cast<uint8_t>(0xff << (8 - take));
    bits -= take;
  }
  return mask;
}

std::string Net::CIDR() const {
  return fmt::format("{}/{}", FormatIPv4(addr), std::popcount(ToU32(mask)));
}

IPv4 Net::Broadcast() const { return FromU32(ToU32(addr) | ~ToU32(mask)); }

std::string JoinHostPort(std::string_view host, int port) {
  // A colon marks an IPv6 host, which is bracketed so the port stays separate: "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string FormatIPv4(const IPv4& ip) {
  return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
}

std::optional<IPv4> ParseIPv4(std::string_view text) {
  IPv4 out{};
  size_t pos = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      pos++;
    }
    size_t start = pos;
    int v = 0;
    // At most three digits are read, so "1234.0.0.1" stops after "123" and then fails because the
    // next character is not a dot.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      v = v * 10 + (text[pos] - '0');
      pos++;
    }
    if (pos == start || v > 255) return std::nullopt;
    // No leading zeros ("01"): they read as octal elsewhere.
    if (pos - start > 1 && text[start] == '0') return std::nullopt;
    out[i] = uint8_t(v);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool IsPrivate(const IPv4& ip) {
  // Covers 10/8, 192.168/16 and 172.16/12. The mask 0xf0 on the second byte accepts 16 to 31, so
  // 172.31 passes (0x1F & 0xF0 is 16) but 172.32 does not.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::vector<std::string> LocalSubnets(const HostFacts& facts) {
  std::vector<std::string> out;
  // Prefixes are deduplicated in first-seen order. The fallback is used only when no prefix was
  // found, whether the listing failed or no private address exists.
  if (std::optional<std::vector<Filtered>> addrs = FilteredAddrs(facts)) {
    for (const Filtered& a : *addrs) {
      if (!IsPrivate(a.ip)) continue;
      std::string p = PrefixOf(a.ip);
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    }
  }
  if (out.empty()) {
    if (std::optional<IPv4> ip = PrivateFallback(facts)) out.push_back(PrefixOf(*ip));
  }
  return out;
}

// No fallback is used and repeats are kept, so the list can be empty or hold the same address
// twice.
std::vector<std::string> LocalIPs(const HostFacts& facts) {
  std::vector<std::string> out;
  if (std::optional<std::vector<Filtered>> addrs = FilteredAddrs(facts)) {
    for (const Filtered& a : *addrs) {
      if (IsPrivate(a.ip)) out.push_back(FormatIPv4(a.ip));
    }
  }
  return out;
}

std::vector<Net> LocalNets(const HostFacts& facts) {
  std::vector<Net> out;
  std::set<std::string> seen;
  auto add = [&](const Net& n) {
    // Nets are deduplicated by their CIDR text, so two addresses on one network give a single
    // entry.
    if (seen.insert(n.CIDR()).second) out.push_back(n);
  };
  if (std::optional<std::vector<Filtered>> addrs = FilteredAddrs(facts)) {
    for (const Filtered& a : *addrs) {
      if (IsPrivate(a.ip)) add(MakeNet(a.ip, UsableMask(a.mask)));
    }
  }
  if (out.empty()) {
    if (std::optional<IPv4> ip = PrivateFallback(facts)) add(MakeNet(*ip, IPv4{255, 255, 255, 0}));
  }
  std::sort(out.begin(), out.end(), [](const Net& a, const Net& b) { return a.CIDR() < b.CIDR(); });
  return out;
}

std::vector<std::string> Broadcasts(const HostFacts& facts) {
  // The limited broadcast address always comes first, so the list is never empty.
  std::vector<std::string> out{"255.255.255.255"};
  if (std::optional<std::vector<Filtered>> addrs = FilteredAddrs(facts)) {
    for (const Filtered& a : *addrs) {
      // Only addresses with 4-byte masks are used, and private and public addresses alike. A
      // mapped address with a 16-byte mask gives no entry here.
      if (a.mask.size() != 4) continue;
      IPv4 m{a.mask[0], a.mask[1], a.mask[2], a.mask[3]};
      out.push_back(FormatIPv4(FromU32(ToU32(a.ip) | ~ToU32(m))));
    }
  }
  // Each private prefix adds its ".255" form after the mask-based entries, so a /24 address can
  // appear twice, once from each source.
  for (const std::string& p : LocalSubnets(facts)) out.push_back(p + "255");
  return out;
}

}  // namespace tx::netutil
