// Kodi's JSON-RPC over HTTP as the driver speaks it: the address, request
// bodies, the answer envelope, the records read from results, the nav
// table and the seek time.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_KODI_JSONRPC_H_
#define TX_DRIVERS_KODI_JSONRPC_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "netutil/http_client.h"

namespace tx::kodi {

inline constexpr int kPort = 8080;
// The longest answer read: Kodi's answers to the driver's calls are a few
// KiB; a longer body fails the call as a transport failure.
inline constexpr size_t kAnswerCap = 256 << 10;

// "http://host:port/jsonrpc" (an IPv6 host in brackets); port 0 means 8080.
std::string RPCURL(const std::string& host, int port);

// The compact request {"id":id,"jsonrpc":"2.0","method":...,"params":...}.
std::string RequestBody(int64_t id, const std::string& method, const Json& params);

// The ping that discovery and rechecks send, exactly.
inline constexpr char kPingBody[] = R"({"jsonrpc":"2.0","id":1,"method":"JSONRPC.Ping"})";
// POST of kPingBody to `url`, with no login.
netutil::HttpRequest PingRequest(const std::string& url);
// Who answered a ping: a Kodi (result "pong"), a Kodi that wants its login
// (401 with "kodi", in any case, in WWW-Authenticate), or something else.
enum class PingReply { kOther, kKodi, kKodiWantsLogin };
PingReply ReadPing(const netutil::HttpResponse& answer);

// Reads an answer: its "result" (null when absent), or "Kodi: <message>"
// (which Is ErrKodiSaid) for an "error" object; the decoding error for text
// that is not one or holds more than json::kMaxDeviceValues values.
Result<Json> ReadAnswer(std::string_view body);
// Kodi answered the call with a JSON-RPC error object.
const Error& ErrKodiSaid();

struct AppProps {
  double volume = 0;
  bool muted = false;
};
Result<AppProps> ReadAppProps(const Json& result);

// The first "playerid" of Player.GetActivePlayers, or nothing.
Result<std::optional<int64_t>> ReadFirstPlayer(const Json& result);

struct Item {
  std::string label;
  std::string title;
  std::string show_title;
  std::vector<std::string> artists;
};
Result<Item> ReadItem(const Json& result);
// The title ("title", else "label") and subtitle ("showtitle", else the
// artists joined with ", ") shown for an item.
std::string Title(const Item& item);
std::string Subtitle(const Item& item);

struct PlayerProps {
  double speed = 0;
  double time = 0;   // seconds
  double total = 0;  // seconds
};
Result<PlayerProps> ReadPlayerProps(const Json& result);

// The method of a nav key ("settings" is not among them), or nothing.
std::optional<std::string> NavMethod(std::string_view key);
// The published nav keys, sorted ("settings" included).
const std::vector<std::string>& NavKeys();

// A number truncated to a whole number, or nothing when it is not finite
// or lies outside the 64-bit range.
std::optional<int64_t> Truncate(double v);
// {"hours","milliseconds","minutes","seconds"} of a time in whole seconds.
Json SeekTime(int64_t seconds);

}  // namespace tx::kodi

#endif  // TX_DRIVERS_KODI_JSONRPC_H_
