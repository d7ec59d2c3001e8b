// Who a request comes from, as far as addresses and headers tell: web
// origins in their normal form, the hub's own computer (loopback peers,
// local origins, local host names).
//
// Thread safety: pure functions.
#ifndef TX_API_ACCESS_H_
#define TX_API_ACCESS_H_

#include <string>
#include <string_view>

namespace tx::api {

// The parts of a URL that origins need. Returns false when the text is not
// a URL with a scheme and a host.
struct OriginParts {
  std::string scheme;  // lower case
  std::string host;    // as written, port included ("LocalHost:5173", "[::1]:80")
};
bool ParseOrigin(std::string_view text, OriginParts* out);

// The host of "host:port" without the port and without IPv6 brackets.
std::string HostWithoutPort(std::string_view host);

// "scheme://host" in lower case (port kept as written), "" when the text is
// not a URL with a host.
std::string NormOrigin(std::string_view origin);

// The origin is "http" on "localhost", "127.0.0.1" or "::1", any port.
bool LoopbackOrigin(std::string_view origin);

// The address text is a loopback IP (127.0.0.0/8, ::1, or 127.x.x.x
// written in IPv6 form). False for anything that does not parse.
bool IsLoopbackIP(std::string_view ip);

// What one host on the network holds its share under: an IPv4 address
// (also in its IPv6-mapped form) as written in plain form, an IPv6 address
// as its /64 prefix ("fd00:1:2:3::/64"), since one host may take any number
// of addresses inside its prefix, and every link-local address of one link
// as one ("fe80::1:70%eth0" is "fe80::/10%eth0"). Text that is no address
// is its own group.
std::string AddressGroup(std::string_view ip);

// A "Host" header's value is a plain host with an optional port: a name of
// letters, digits, "-", "." and "_" (IPv4 literals included) or an IPv6
// literal in brackets, optionally followed by ":" and a port (tx::ParsePort).
// Sets `host` to the host without port and brackets. Anything else ("a@b",
// "a:1:2", "a/b", "a:", "a:99999", "::1") is refused.
bool PlainHost(std::string_view text, std::string* host);

// The "Host" header is a plain host (PlainHost) naming this computer:
// "localhost", a loopback IP literal, or `own_host_name` (compared ignoring
// case), with or without a port. Guards the owner's rights against DNS
// rebinding.
bool HostIsLocal(std::string_view host_header, std::string_view own_host_name);

// This computer's host name ("" when the system gives none).
std::string OwnHostName();

}  // namespace tx::api

#endif  // TX_API_ACCESS_H_
