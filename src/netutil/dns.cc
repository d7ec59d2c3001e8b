// DNS queries and answers. See dns.h.
#include "netutil/dns.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tx::netutil {
namespace {

// Bounds the labels and pointer jumps read for one name, so a compression pointer that leads back
// to itself ends in std::nullopt instead of looping forever.
constexpr size_t kMaxNameSteps = 128;
// The longest name text read. Every real name is shorter: on the wire a
// name has at most 255 bytes, its text two fewer.
constexpr size_t kMaxNameText = 255;

// Reads the big-endian 16-bit value at `at`: bytes 0x01 0x02 give 258. The caller must make sure
// that at + 1 is inside msg.
uint16_t Be16(std::string_view msg, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(msg[at]) << 8) |
                               static_cast<uint8_t>(msg[at + 1]));
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

}  // namespace

// Builds a 12-byte header (id, flags, one question, zero other counts), then the name as
// length-prefixed labels ending in a zero byte, then type and class. For example, "a.bc" becomes
// 01 'a' 02 'b' 'c' 00.
Result<std::string> DnsQuery(uint16_t id, uint16_t flags, std::string_view name, uint16_t type,
                             uint16_t qclass) {
  if (EndsWith(name, ".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return Fail(Error("bad host name"));
  std::string q;
  Put16(&q, id);
  Put16(&q, flags);
  Put16(&q, 1);  // one question
  Put16(&q, 0);
  Put16(&q, 0);
  Put16(&q, 0);
  for (const std::string& label : Split(name, ".")) {
    // Empty labels fail: "a..b", and a name that starts with a dot.
    if (label.empty() || label.size() > 63) return Fail(Error("bad host name"));
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back(0);
  Put16(&q, type);
  Put16(&q, qclass);
  return q;
}

std::optional<DnsName> ReadDnsName(std::string_view msg, size_t offset) {
  std::string text;
  std::optional<size_t> after_pointer;
  size_t at = offset;
  for (size_t step = 0; step < kMaxNameSteps; step++) {
    if (at >= msg.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(msg[at]);
    // With a pointer on the way, the name's end in the message is just past that first pointer's
    // two bytes.
    if (len == 0) return DnsName{std::move(text), after_pointer.value_or(at + 1)};
    // A byte with both top bits set starts a two-byte pointer, and its low 14 bits are an offset
    // into msg.
    if (len >= 0xc0) {
      if (at + 1 >= msg.size()) return std::nullopt;
      if (!after_pointer) after_pointer = at + 2;
      at = static_cast<size_t>(Be16(msg, at) & 0x3fff);
      continue;
    }
    if (at + 1 + len > msg.size()) return std::nullopt;
    // The dot that is about to be added counts toward the cap.
    if (text.size() + (text.empty() ? 0 : 1) + len > kMaxNameText) return std::nullopt;
    if (!text.empty()) text.push_back('.');
    text.append(msg.substr(at + 1, len));
    at += 1 + len;
  }
  return std::nullopt;
}

std::optional<DnsMessage> ReadDnsMessage(std::string_view msg) {
  if (msg.size() < 12) return std::nullopt;
  DnsMessage m;
  m.id = Be16(msg, 0);
  m.flags = Be16(msg, 2);
  m.answers = Be16(msg, 6);
  const size_t questions = Be16(msg, 4);
  const size_t records = size_t{m.answers} + Be16(msg, 8) + Be16(msg, 10);
  size_t at = 12;
  for (size_t i = 0; i < questions; i++) {
    std::optional<DnsName> name = ReadDnsName(msg, at);
    // A question that does not parse returns the message with questions false and no records.
    if (!name || name->next + 4 > msg.size()) return m;
    at = name->next + 4;
  }
  m.questions = true;
  for (size_t i = 0; i < records; i++) {
    std::optional<DnsName> name = ReadDnsName(msg, at);
    // After the name come 10 fixed bytes: type, class, a four-byte TTL (skipped), and the data
    // length at fixed + 8.
    if (!name || name->next + 10 > msg.size()) break;
    const size_t fixed = name->next;
    DnsRecord rr;
    rr.name = std::move(name->text);
    rr.type = Be16(msg, fixed);
    rr.rclass = Be16(msg, fixed + 2);
    rr.size = Be16(msg, fixed + 8);
    rr.data = fixed + 10;
    // A bad record stops the reading, and the records before it are kept.
    if (rr.data + rr.size > msg.size()) break;
    at = rr.data + rr.size;
    m.records.push_back(std::move(rr));
  }
  return m;
}

std::string DnsAddress(std::string_view msg, const DnsRecord& rr) {
  // Only 4-byte data is formatted, as a dotted IPv4 address. Any other size gives "".
  if (rr.size != 4) return "";
  return fmt::format("{}.{}.{}.{}", static_cast<uint8_t>(msg[rr.data]),
                     static_cast<uint8_t>(msg[rr.data + 1]), static_cast<uint8_t>(msg[rr.data + 2]),
                     static_cast<uint8_t>(msg[rr.data + 3]));
}

}  // namespace tx::netutil
