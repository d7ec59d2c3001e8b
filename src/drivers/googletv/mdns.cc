// The mDNS browse and its DNS writer and reader. See mdns.h.
#include "drivers/googletv/mdns.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "netutil/udp.h"

namespace tx::googletv {
namespace {

constexpr size_t kMaxSteps = 32;
constexpr size_t kDatagram = 9000;

uint16_t Be16(std::string_view msg, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(msg[at]) << 8) |
                               static_cast<uint8_t>(msg[at + 1]));
}

}  // namespace

std::string MdnsQuery(std::string_view service) {
  std::string q("\0\0\0\0\0\1\0\0\0\0\0\0", 12);
  for (const std::string& label : Split(service, ".")) {
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back('\0');
  q += std::string_view("\0\x0c\x80\x01", 4);
  return q;
}

std::optional<DNSName> ReadName(std::string_view msg, size_t offset) {
  std::string text;
  std::optional<size_t> after_pointer;
  size_t at = offset;
  for (size_t step = 0; step < kMaxSteps; step++) {
    if (at >= msg.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) return DNSName{std::move(text), after_pointer.value_or(at + 1)};
    if (len >= 0xc0) {
      if (at + 1 >= msg.size()) return std::nullopt;
      if (!after_pointer) after_pointer = at + 2;
      at = static_cast<size_t>(Be16(msg, at) & 0x3fff);
      continue;
    }
    if (at + 1 + len > msg.size()) return std::nullopt;
    if (!text.empty()) text.push_back('.');
    text.append(msg.substr(at + 1, len));
    at += 1 + len;
  }
  return std::nullopt;
}

std::vector<RR> ParseDNS(std::string_view msg) {
  std::vector<RR> out;
  if (msg.size() < 12) return out;
  size_t questions = Be16(msg, 4);
  size_t records = size_t{Be16(msg, 6)} + Be16(msg, 8) + Be16(msg, 10);
  size_t at = 12;
  for (size_t i = 0; i < questions; i++) {
    std::optional<DNSName> name = ReadName(msg, at);
    if (!name || name->next + 4 > msg.size()) return {};
    at = name->next + 4;
  }
  for (size_t i = 0; i < records; i++) {
    std::optional<DNSName> name = ReadName(msg, at);
    if (!name || name->next + 10 > msg.size()) break;
    size_t fixed = name->next;
    RR rr;
    rr.name = std::move(name->text);
    rr.typ = Be16(msg, fixed);
    size_t len = Be16(msg, fixed + 8);
    size_t data = fixed + 10;
    if (data + len > msg.size()) break;
    if (rr.typ == kTypeA && len == 4) {
      rr.target = fmt::format(
          "{}.{}.{}.{}", static_cast<uint8_t>(msg[data]), static_cast<uint8_t>(msg[data + 1]),
          static_cast<uint8_t>(msg[data + 2]), static_cast<uint8_t>(msg[data + 3]));
    } else if (rr.typ == kTypePTR) {
      if (std::optional<DNSName> t = ReadName(msg, data)) rr.target = std::move(t->text);
    } else if (rr.typ == kTypeSRV && len > 6) {
      if (std::optional<DNSName> t = ReadName(msg, data + 6)) rr.target = std::move(t->text);
    }
    out.push_back(std::move(rr));
    at = data + len;
  }
  return out;
}

std::string UnescapeLabel(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == ' ') {
      out.push_back(' ');
      i++;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::map<std::string, std::string> MdnsBrowse(const Context& ctx, std::string_view service,
                                              Duration wait, const BrowseOptions& options) {
  std::map<std::string, std::string> found;
  Result<netutil::UDPSocket> sock = netutil::UDPSocket::Open({});
  if (!sock) return found;
  const std::string query = MdnsQuery(service);
  for (int i = 0; i < 2; i++) (void)sock->SendTo(options.dest_host, options.dest_port, query);

  SteadyTime deadline = ctx.clock().Now() + wait;
  if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());

  struct Instance {
    std::string host;    // from its SRV record
    std::string sender;  // of its PTR answer
  };
  std::map<std::string, Instance> instances;
  std::map<std::string, std::string> address_of;  // lower-case host -> A address
  for (;;) {
    Result<netutil::Datagram> d = sock->Read(ctx, deadline, kDatagram);
    if (!d) break;
    for (RR& rr : ParseDNS(d->data)) {
      switch (rr.typ) {
        case kTypeA:
          address_of[AsciiLower(rr.name)] = rr.target;
          break;
        case kTypePTR:
          if (EqualFold(rr.name, service)) instances[rr.target].sender = d->host;
          break;
        case kTypeSRV:
          instances[rr.name].host = rr.target;
          break;
        default:
          break;
      }
    }
  }

  const std::string suffix = "." + std::string(service);
  for (const auto& [name, inst] : instances) {
    auto a = address_of.find(AsciiLower(inst.host));
    std::string addr = a != address_of.end() && !a->second.empty() ? a->second : inst.sender;
    if (addr.empty()) continue;
    std::string_view shown = name;
    if (EndsWith(shown, suffix)) shown.remove_suffix(suffix.size());
    found[addr] = UnescapeLabel(shown);
  }
  return found;
}

}  // namespace tx::googletv
