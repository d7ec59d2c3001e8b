// eISCP: the envelope that carries ISCP text commands to and from Onkyo,
// Pioneer and Integra receivers, over TCP and in UDP discovery broadcasts.
//
// A packet is a 16-byte header ("ISCP", header size, data size, version 1,
// three reserved bytes; big-endian) and a data part "!", a unit-type
// character, the command text and a carriage return. A message as read is
// the data part less its first two bytes and trailing 0x1A/0x0D/0x0A.
//
// Thread safety: pure functions; ReadMessage calls `read` on the caller's
// thread only.
#ifndef TX_DRIVERS_ONKYO_EISCP_H_
#define TX_DRIVERS_ONKYO_EISCP_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::onkyo {

// The receivers' eISCP port, for TCP and for discovery.
inline constexpr int kPort = 60128;

// The unit-type characters: "1" over TCP, "x" in the discovery broadcast.
inline constexpr char kUnitReceiver = '1';
inline constexpr char kUnitAny = 'x';

// Header and data limits a reader accepts.
inline constexpr uint32_t kMinHeader = 16;
inline constexpr uint32_t kMaxHeader = 1024;
inline constexpr uint32_t kMaxData = 1 << 20;

// The packet bytes of one command.
std::string Frame(char unit, std::string_view command);

// Reads at least one and at most n bytes into buf, or fails.
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;

// Reads one packet through `read` and returns its message ("" for a data
// part shorter than 2 bytes). Fails with "not an eISCP packet" for a wrong
// magic, "bad eISCP sizes" for a header size outside 16..1024 or a data
// size above 1 MiB, or with read's own error unchanged.
Result<std::string> ReadMessage(const ReadFn& read);

// The model name in a discovery answer ("ECN" + model + "/" + port + ...),
// or nothing when the packet carries none.
std::optional<std::string> ParseECN(std::string_view packet);

// Checks a command's shape before it goes out, so that outside text can
// never add a second command or break the framing. Keyboard text ("NKY" +
// text) must be 1 to 64 letters, numbers, spaces or . , ' & ! ? -; it fails
// with "invalid text". Anything else must be three upper-case ASCII letters
// or digits and 1 to 48 of ASCII letters, digits, ".", "+" and "-"; it fails
// with "invalid command %q".
Status CheckCommand(std::string_view command);

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_EISCP_H_
