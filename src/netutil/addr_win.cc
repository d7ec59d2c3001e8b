// The Windows side of the host facts in addr.cc: the interfaces and their
// addresses from GetAdaptersAddresses, and the address the system picks for
// a route (a UDP socket connected to a documentation address, which sends
// nothing).
//
// Thread safety: every function may be called from any thread.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: the IP helper's newer tables are declared only then.
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netutil/addr.h"
#include "netutil/sock.h"

namespace tx::netutil {

namespace {

// Prefers the friendly name in UTF-8. The first WideCharToMultiByte call, with no output buffer
// and length -1, returns the size including the terminating NUL. So the string gets n - 1
// characters, and the second call writes all n bytes, its NUL landing in the string's own
// terminator. An empty or failed conversion falls back to the narrow AdapterName, or "" when that
// is null.
std::string AdapterName(const IP_ADAPTER_ADDRESSES& a) {
  const wchar_t* w = a.FriendlyName;
  if (w != nullptr && *w != 0) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
      std::string out(static_cast<size_t>(n - 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
      return out;
    }
  }
  return a.AdapterName != nullptr ? a.AdapterName : "";
}

}  // namespace

// GetAdaptersAddresses sets `size` to the space it needs when it returns ERROR_BUFFER_OVERFLOW.
// The loop then grows the buffer and asks again, up to four times; a list that keeps outgrowing
// that ends as an error.
Result<std::vector<Interface>> SystemInterfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  for (int tries = 0; tries < 4 && rc == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters gives an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return std::vector<Interface>{};
  if (rc != NO_ERROR) return Fail(Errorf("listing interfaces: error {}", rc));
  std::vector<Interface> out;
  // The adapters form a linked list inside `buf`, so `buf` must stay alive while it is walked.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    Interface i;
    i.name = AdapterName(*a);
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddr addr;
      if (sa->sa_family == AF_INET) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        addr.ip.assign(b, b + 4);
        // Windows gives a prefix length, not a mask: 24 becomes 255.255.255.0.
        addr.mask = MaskFromPrefix(u->OnLinkPrefixLength, 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        addr.ip.assign(b, b + 16);
        addr.mask = MaskFromPrefix(u->OnLinkPrefixLength, 16);
      } else {
        continue;
      }
      i.addrs.push_back(std::move(addr));
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Connecting a UDP socket only makes the system choose a route and a local address; getsockname
// then reads that address. Any failed step gives nullopt.
std::optional<IPv4> SystemFallbackAddress() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::nullopt;
  sockaddr_in to{};
  if (!MakeSockaddrV4("192.0.2.1", 9, &to)) return std::nullopt;
  if (::connect(fd.get(), &to, sizeof to) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), &local, &len) != 0) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(&local.sin_addr);
  return IPv4{b[0], b[1], b[2], b[3]};
}

}  // namespace tx::netutil
