// A one-shot multicast DNS browse for a service type: a PTR question that
// asks for unicast answers, sent twice to the mDNS group, and every answer
// that arrives until the wait ends, read into address -> instance name.
//
// Thread safety: pure functions; each browse owns its socket and maps, so
// browses may run at once from any thread.
#ifndef TX_DRIVERS_GOOGLETV_MDNS_H_
#define TX_DRIVERS_GOOGLETV_MDNS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "netutil/dns.h"

namespace tx::googletv {

// The TV remote service the driver browses for.
inline constexpr char kRemoteService[] = "_androidtvremote2._tcp.local";

// Record types the browse reads.
inline constexpr uint16_t kTypeA = netutil::kDnsTypeA;
inline constexpr uint16_t kTypePTR = netutil::kDnsTypePTR;
inline constexpr uint16_t kTypeSRV = netutil::kDnsTypeSRV;

// One resource record of an answer. `name` is the owner name (labels joined
// by ".", no final dot, case kept); `target` is an A record's dotted
// address, a PTR record's name or an SRV record's host, and "" for any
// other record (or an A record whose data is not 4 bytes).
struct RR {
  std::string name;
  std::string target;
  uint16_t typ = 0;

  bool operator==(const RR&) const = default;
};

// The query: ID 0, flags 0, one question for `service` of type PTR and
// class IN with the unicast-answer bit (80 01); 12 + name bytes + 4.
std::string MdnsQuery(std::string_view service);

// The records of the answer, authority and additional sections. A message
// under 12 bytes or with unreadable questions has none; a record that runs
// past the end ends the list, keeping those before it.
std::vector<RR> ParseDNS(std::string_view msg);

// The text with every backslash followed by a blank replaced by a blank.
std::string UnescapeLabel(std::string_view s);

// Where browses send their query; tests point it at a fake responder.
struct BrowseOptions {
  std::string dest_host = "224.0.0.251";
  int dest_port = 5353;
};

// The signature of MdnsBrowse without its options.
using Browser = std::function<std::map<std::string, std::string>(
    const Context& ctx, std::string_view service, Duration wait)>;

// Browses for `service` for `wait` (or until ctx's deadline, when sooner):
// the query is sent twice from a socket on any local address and port, and
// answers are read until the wait ends. An instance's address is the A
// record of its SRV host, else the sender of its PTR answer; instances
// with neither are dropped. The shown name is the instance name without
// "." + service at its end, unescaped. Returns address -> shown name; empty
// on any failure. Two instances at one address leave one.
std::map<std::string, std::string> MdnsBrowse(const Context& ctx, std::string_view service,
                                              Duration wait, const BrowseOptions& options = {});

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_MDNS_H_
