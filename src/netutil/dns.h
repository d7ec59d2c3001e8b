// DNS messages as the hub writes and reads them: a query of one question,
// and the records of an answer, whether from a DNS server (the fallback
// resolver) or from an mDNS responder (the TV browse).
//
// Thread safety: pure functions.
#ifndef TX_NETUTIL_DNS_H_
#define TX_NETUTIL_DNS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tx::netutil {

inline constexpr uint16_t kDnsTypeA = 1;
inline constexpr uint16_t kDnsTypePTR = 12;
inline constexpr uint16_t kDnsTypeSRV = 33;
inline constexpr uint16_t kDnsClassIN = 1;

// A query: the 12-byte header (`id`, `flags`, one question) and the
// question for `name` (an optional final "." dropped) of `type`, with
// `qclass` as sent (0x8001 is IN with mDNS's unicast-answer bit). Fails with
// "bad host name" for an empty name, one over 253 bytes or a label that is
// empty or over 63 bytes.
Result<std::string> DnsQuery(uint16_t id, uint16_t flags, std::string_view name, uint16_t type,
                             uint16_t qclass);

// A name read at `offset`: its labels joined by ".", and the offset just
// after it (after the first compression pointer when one was followed).
struct DnsName {
  std::string text;
  size_t next = 0;
};
// Fails (nullopt) past the message's end, once the text would pass 255
// bytes, or after 128 steps (labels and pointers): more than any name has,
// and the end of pointer loops.
std::optional<DnsName> ReadDnsName(std::string_view msg, size_t offset);

// One resource record.
struct DnsRecord {
  std::string name;  // the owner name (labels joined by ".", case kept)
  uint16_t type = 0;
  uint16_t rclass = 0;  // as sent (an mDNS answer may carry the cache-flush bit)
  size_t data = 0;      // the offset of its data in the message
  size_t size = 0;      // and its length
};

struct DnsMessage {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t answers = 0;    // the header's count of the answer section
  bool questions = false;  // the questions were read; no record is read otherwise
  // The records of the answer, authority and additional sections in order,
  // up to the first that runs past the message's end.
  std::vector<DnsRecord> records;
};

// Reads a message's header, steps over its questions and reads its
// records. Nullopt for a message under 12 bytes.
std::optional<DnsMessage> ReadDnsMessage(std::string_view msg);

// The dotted address of an A record's data, or "" when it is not 4 bytes.
std::string DnsAddress(std::string_view msg, const DnsRecord& rr);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_DNS_H_
