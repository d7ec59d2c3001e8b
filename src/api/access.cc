/*
 * Decides from text alone where a request comes from. ParseOrigin splits a URL into a lower-case
 * scheme and its authority, and NormOrigin and LoopbackOrigin build on it, with HostWithoutPort
 * stripping the port and brackets. Peer addresses go through IsLoopbackIP and AddressGroup, both
 * read with inet_pton. A Host header goes through PlainHost, whose narrower character set
 * HostIsLocal relies on before comparing the name with loopback names and the name OwnHostName
 * reads from the system. No state is kept between calls.
 */
#include "api/access.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "base/numbers.h"
#include "base/strings.h"

namespace tx::api {

namespace {

bool SchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first &&
         (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Characters that may appear in a URL's host and port.
bool HostChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("-._~!$&'()*+,;=%:[]", c) != nullptr;
}

// Empty text returns true, which is how an authority with no port passes the port check.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool ParseOrigin(std::string_view text, OriginParts* out) {
  text = TrimSpace(text);
  // The first colon ends the scheme, so "localhost:8765" fails below because "8765" does not start
  // with "//".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!SchemeChar(text[i], i == 0)) return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!StartsWith(rest, "//")) return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (!HostChar(c)) return false;
  }
  // A port, when present, is digits only.
  std::string_view port;
  // In a bracketed IPv6 literal, only nothing or ':' and a port may follow ']'.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      // Brackets are refused outside a leading pair, and a second colon leaves a port like "b:c"
      // that AllDigits rejects.
      if (authority.substr(0, c).find_first_of("[]") != std::string_view::npos) return false;
    }
  }
  if (!AllDigits(port)) return false;
  // Catches "[]" and ":80", whose host part is empty.
  if (HostWithoutPort(authority).empty()) return false;
  // Only the scheme is lowered here; the host keeps its case and port as written.
  out->scheme = AsciiLower(text.substr(0, colon));
  out->host = std::string(authority);
  return true;
}

std::string HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string(host.substr(1));
    return std::string(host.substr(1, close - 1));
  }
  size_t colon = host.find(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

std::string NormOrigin(std::string_view origin) {
  OriginParts p;
  if (!ParseOrigin(origin, &p)) return "";
  return AsciiLower(p.scheme + "://" + p.host);
}

bool LoopbackOrigin(std::string_view origin) {
  OriginParts p;
  if (!ParseOrigin(origin, &p) || p.scheme != "http") return false;
  std::string host = HostWithoutPort(p.host);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool IsLoopbackIP(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network order, so after ntohl the top byte is the first octet and any 127.x.y.z
    // matches.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string AddressGroup(std::string_view ip) {
  // A link-local address carries its link's name ("fe80::1%eth0").
  size_t percent = ip.find('%');
  std::string_view zone = percent == std::string_view::npos ? "" : ip.substr(percent);
  std::string text(ip.substr(0, percent));
  in6_addr v6{};
  // IPv4 text and anything that is not an address come back unchanged, zone included.
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(ip);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof(out));
    return out;
  }
  // Every host on a link may take any number of its link-local addresses.
  if (IN6_IS_ADDR_LINKLOCAL(&v6)) return "fe80::/10" + std::string(zone);
  // Zeroing the low 8 bytes turns fd00:1:2:3:4:5:6:7 into fd00:1:2:3::, so every address in one
  // /64 shares a group; any zone is dropped on this path.
  std::memset(&v6.s6_addr[8], 0, 8);
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, out, sizeof(out));
  return std::string(out) + "/64";
}

bool PlainHost(std::string_view text, std::string* host) {
  std::string_view name = text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    name = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    // After ']' there may be nothing, or ':' and a port that ParsePort accepts, so "[::1]x" and
    // "[::1]:" are refused.
    if (!after.empty() && (after.front() != ':' || !ParsePort(after.substr(1)))) {
      return false;
    }
    in6_addr v6{};
    // The bracket contents must be a real IPv6 address, so "[localhost]:8765" is refused.
    if (inet_pton(AF_INET6, std::string(name).c_str(), &v6) != 1) return false;
  } else {
    size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      name = text.substr(0, colon);
      // Splitting at the first colon leaves "1:2" for ParsePort in "a:1:2", and leaves an empty
      // name for "::1".
      if (!ParsePort(text.substr(colon + 1))) return false;
    }
    if (name.empty()) return false;
    for (char c : name) {
      // '@', '/', spaces and '%' cannot pass, so "evil.example@localhost:8765" is refused.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') {
        return false;
      }
    }
  }
  *host = std::string(name);
  return true;
}

bool HostIsLocal(std::string_view host_header, std::string_view own_host_name) {
  std::string host;
  if (!PlainHost(TrimSpace(host_header), &host)) return false;
  host = AsciiLower(host);
  // One trailing dot is dropped, so "localhost." matches, while "." becomes empty and fails.
  if (EndsWith(host, ".")) host.pop_back();
  if (host.empty()) return false;
  if (host == "localhost" || IsLoopbackIP(host)) return true;
  return !own_host_name.empty() && EqualFold(host, own_host_name);
}

std::string OwnHostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so even a truncated name ends.
  if (gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

}  // namespace tx::api
