// The TV's second-screen protocol: the socket addresses of a stored TV, the
// register and request messages, the pointer-socket frame, the navigation
// table, decoding of the TV's messages, and the register exchange.
//
// Thread safety: pure functions, except Register, which uses the socket it
// is given from the calling thread only.
#ifndef TX_DRIVERS_LGTV_PROTOCOL_H_
#define TX_DRIVERS_LGTV_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "netutil/ws.h"

namespace tx::lgtv {

inline constexpr int kPort = 3000;     // plain WebSocket
inline constexpr int kTLSPort = 3001;  // WebSocket over TLS
// The longest message taken on the main socket: the TV's longest, its list
// of launch points, is a few hundred KiB at most.
inline constexpr uint64_t kMessageCap = 1 << 20;

// "the TV said no (choose Allow on the TV)": the TV refused a pairing or the
// stored key.
const Error& ErrRefused();
inline constexpr char kNobodyAllowed[] = "nobody chose Allow on the TV in time";

// The 37 permissions asked for at pairing, in the order they are sent.
const std::vector<std::string>& Permissions();

// The nav key names the driver accepts, in table order.
const std::vector<std::string>& NavKeys();
// The pointer-socket button of a nav key, or nothing for a key outside the table.
std::optional<std::string> ButtonOf(std::string_view nav_key);

// The socket addresses to try for a stored host and port: for 0, 3000 and
// 3001 "wss://host:3001" then "ws://host:3000", otherwise "ws://host:port".
// A host with a colon is bracketed.
std::vector<std::string> SocketURLs(const std::string& host, int port);

// The register message; "client-key" is present only for a non-empty key.
std::string RegisterMessage(const std::string& key);
// A request message for "ssap://" + uri; "payload" is left out when absent.
std::string RequestMessage(const std::string& id, const std::string& uri,
                           const std::optional<Json>& payload);
// The pointer-socket frame of one button press.
std::string PointerFrame(std::string_view button);

// The address to dial for a socketPath the TV gave: the path's scheme, port
// and path on the TV's stored host. Fails for anything but a "ws://" or
// "wss://" address.
Result<std::string> PointerURL(std::string_view socket_path, const std::string& host);

// One message on the main socket.
struct Msg {
  std::string type;
  std::string id;
  std::string error;
  Json payload;  // null when absent
};
// Decodes a frame; nothing for text that is not a JSON object of that shape
// or that holds more than json::kMaxDeviceValues values.
std::optional<Msg> DecodeMsg(std::string_view text);

// Registers on a fresh socket: writes the register message and reads until
// the TV answers for "register_0" or `deadline` (a time of the socket's
// clock) passes. Returns the client key of the "registered" answer (may be
// empty). Fails with the write error, the read error (or kNobodyAllowed when
// pairing), or ErrRefused for an "error" answer or, when not pairing, a
// "PROMPT" response.
Result<std::string> Register(netutil::WS& ws, const std::string& key, bool pairing,
                             SteadyTime deadline);

}  // namespace tx::lgtv

#endif  // TX_DRIVERS_LGTV_PROTOCOL_H_
