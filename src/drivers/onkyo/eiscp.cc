// eISCP framing and reading. See eiscp.h.
#include "drivers/onkyo/eiscp.h"

#include <re2/re2.h>

#include "base/strings.h"

namespace tx::onkyo {
namespace {

// Appends v most significant byte first: 16 becomes 00 00 00 10, as the header's size fields need.
void PutU32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// Reads four bytes at `at` as one big-endian number; the caller must make sure they exist. Each
// byte goes through uint8_t first, so 0x80 and above are not sign-extended into the upper bits.
uint32_t GetU32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<uint8_t>(b[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(b[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(b[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(b[at + 3])};
}

// Loops because a ReadFn may hand back fewer bytes than asked. The first error ends the read, and
// the bytes already read stay in buf.
Status ReadFull(const ReadFn& read, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = read(buf + got, n - got);
    if (!r) return Fail(r.error());
    got += *r;
  }
  return {};
}

// Strips any run of 0x1A, CR and LF from the end, in any order; "PWR01\x1a\r\n" becomes "PWR01".
std::string_view TrimTrailer(std::string_view s) {
  while (!s.empty() && (s.back() == '\x1a' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The data part is "!", the unit, the command and CR, so 3 bytes longer than the command.
// "PWRQSTN" gives 10 data bytes and a 26-byte packet. The header size written is always 16.
std::string Frame(char unit, std::string_view command) {
  std::string data;
  data.reserve(command.size() + 3);
  data += '!';
  data += unit;
  data += command;
  data += '\r';
  std::string out = "ISCP";
  PutU32(&out, kMinHeader);
  PutU32(&out, static_cast<uint32_t>(data.size()));
  out += '\x01';
  out.append(3, '\0');
  out += data;
  return out;
}

// Reads the fixed 16 bytes, checks magic and sizes, discards any header bytes beyond 16, then
// reads exactly data_size bytes. It never reads past the packet, so back-to-back packets stay
// intact.
Result<std::string> ReadMessage(const ReadFn& read) {
  char head[kMinHeader];
  if (auto s = ReadFull(read, head, sizeof head); !s) return Fail(s.error());
  std::string_view h(head, sizeof head);
  if (h.substr(0, 4) != "ISCP") return Fail(Error("not an eISCP packet"));
  uint32_t header_size = GetU32(h, 4);
  uint32_t data_size = GetU32(h, 8);
  if (data_size > kMaxData || header_size < kMinHeader || header_size > kMaxHeader) {
    return Fail(Error("bad eISCP sizes"));
  }
  // One buffer serves both reads. Header 20 and data 7 give max(4, 7) = 7 bytes: 4 skipped header
  // bytes go in first, then the buffer is resized to 7 for the data.
  std::string data(std::max<size_t>(header_size - kMinHeader, data_size), '\0');
  if (header_size > kMinHeader) {
    if (auto s = ReadFull(read, data.data(), header_size - kMinHeader); !s) return Fail(s.error());
  }
  data.resize(data_size);
  if (auto s = ReadFull(read, data.data(), data_size); !s) return Fail(s.error());
  if (data.size() < 2) return std::string();
  // Drops "!" and the unit character without checking what they are.
  return std::string(TrimTrailer(std::string_view(data).substr(2)));
}

// Works on a whole datagram. The data starts at the header size the packet states, and the
// data-size field is never read. At least 16 bytes are needed, and the header must end inside the
// packet.
std::optional<std::string> ParseECN(std::string_view packet) {
  if (packet.size() <= 15 || packet.substr(0, 4) != "ISCP") return std::nullopt;
  uint32_t header_size = GetU32(packet, 4);
  if (header_size >= packet.size()) return std::nullopt;
  std::string_view rest = TrimTrailer(packet.substr(header_size));
  size_t at = rest.find("ECN");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view model = rest.substr(at + 3);
  // "ECNTX-NR676E/60128/..." gives "TX-NR676E"; with no "/" the rest of the message is the model.
  return std::string(model.substr(0, model.find('/')));
}

Status CheckCommand(std::string_view command) {
  // The length is counted apart: a counted repeat of Unicode classes makes
  // RE2's automaton needlessly large.
  static const RE2 kText("NKY[\\p{L}\\p{N} .,'&!?\\-]+");
  static const RE2 kCommand("[A-Z0-9]{3}[A-Za-z0-9.+\\-]{1,48}");
  if (StartsWith(command, "NKY")) {
    size_t chars = 0;
    // Counts characters rather than bytes. Only UTF-8 continuation bytes (10xxxxxx) are skipped,
    // so "é", two bytes, counts as one toward the limit of 64.
    for (char c : command.substr(3)) chars += (static_cast<uint8_t>(c) & 0xC0) != 0x80;
    if (chars > 64 || !RE2::FullMatch(command, kText)) return Fail(Error("invalid text"));
    return {};
  }
  // A whole command is 4 to 51 bytes. CR, "!", spaces and a lower-case code all fail, so one
  // string cannot carry a second frame.
  if (!RE2::FullMatch(command, kCommand)) {
    return Fail(Error("invalid command " + Quote(command)));
  }
  return {};
}

}  // namespace tx::onkyo
