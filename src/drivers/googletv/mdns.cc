// The mDNS browse. See mdns.h.
#include "drivers/googletv/mdns.h"

#include <algorithm>

#include "base/strings.h"
#include "netutil/udp.h"

namespace tx::googletv {
namespace {

// This is the most bytes read from one datagram.
constexpr size_t kDatagram = 9000;

}  // namespace

std::string MdnsQuery(std::string_view service) {
  // The class 0x8001 is IN with the unicast-answer bit set. If the query can't be built, the
  // result is "", and the browse sends that.
  return netutil::DnsQuery(0, 0, service, kTypePTR, 0x8001).value_or("");
}

std::vector<RR> ParseDNS(std::string_view msg) {
  std::vector<RR> out;
  std::optional<netutil::DnsMessage> m = netutil::ReadDnsMessage(msg);
  if (!m) return out;
  for (netutil::DnsRecord& r : m->records) {
    RR rr;
    rr.name = std::move(r.name);
    rr.typ = r.type;
    if (r.type == kTypeA) {
      rr.target = netutil::DnsAddress(msg, r);
    } else if (r.type == kTypePTR) {
      if (auto t = netutil::ReadDnsName(msg, r.data)) rr.target = std::move(t->text);
    } else if (r.type == kTypeSRV && r.size > 6) {
      if (auto t = netutil::ReadDnsName(msg, r.data + 6)) rr.target = std::move(t->text);
    }
    out.push_back(std::move(rr));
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
  // The query is sent twice, and a failed send is ignored.
  for (int i = 0; i < 2; i++) (void)sock->SendTo(options.dest_host, options.dest_port, query);

  SteadyTime deadline = ctx.clock().Now() + wait;
  // The read deadline is the sooner of now + wait and the context's deadline.
  if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());

  struct Instance {
    std::string host;    // from its SRV record
    std::string sender;  // of its PTR answer
  };
  std::map<std::string, Instance> instances;
  std::map<std::string, std::string> address_of;  // lower-case host -> A address
  for (;;) {
    // A read that fails, including at the deadline, ends the loop.
    Result<netutil::Datagram> d = sock->Read(ctx, deadline, kDatagram);
    if (!d) break;
    for (RR& rr : ParseDNS(d->data)) {
      switch (rr.typ) {
        case kTypeA:
          address_of[AsciiLower(rr.name)] = rr.target;
          break;
        case kTypePTR:
          // Only PTR records for the browsed service count. The sender is kept as the fallback
          // address.
          if (EqualFold(rr.name, service)) instances[rr.target].sender = d->host;
          break;
        case kTypeSRV:
          // An SRV record can create an instance that has no PTR answer; its sender then stays
          // empty.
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
    // The A address of the SRV host wins. An empty A target, from bad data, falls back to the PTR
    // sender.
    std::string addr = a != address_of.end() && !a->second.empty() ? a->second : inst.sender;
    if (addr.empty()) continue;
    std::string_view shown = name;
    if (EndsWith(shown, suffix)) shown.remove_suffix(suffix.size());
    // Two instances at one address leave the one that comes later in name order.
    found[addr] = UnescapeLabel(shown);
  }
  return found;
}

}  // namespace tx::googletv
