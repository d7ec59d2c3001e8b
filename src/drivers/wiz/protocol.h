// The local UDP JSON interface of WiZ lights and plugs as the driver speaks
// it: requests, replies, the answers of "getSystemConfig" and "getPilot",
// lights told from plugs by their module name, the dimming a brightness
// command sends, and the finds of a discovery broadcast.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_WIZ_PROTOCOL_H_
#define TX_DRIVERS_WIZ_PROTOCOL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "netutil/udp.h"

namespace tx::wiz {

// Every request goes to this port; a stored port is never used.
inline constexpr int kPort = 38899;

inline constexpr char kNoAnswer[] = "no answer from the light";
inline constexpr char kNotAnswering[] = "Not answering. Is it powered, and on this Wi-Fi?";

// The compact request {"method": method, "params": params}, keys sorted at
// every level. Request("getSystemConfig", {}) is the 40-byte
// {"method":"getSystemConfig","params":{}}.
std::string Request(const std::string& method, const Json& params = Json::object());

// One reply: its "result" as it came (null when absent), or the device's
// refusal.
struct Reply {
  Json result;
  std::optional<std::string> error;  // "error"."message"; "" when it had none
};
// Decodes a reply datagram. Fails for text that is not JSON, a value that
// is not an object, and an "error" that is not an object or whose
// "message" is not a text.
Result<Reply> ParseReply(std::string_view datagram);

// Whether the module name ("ESP10_SOCKET_06") is a plug's: it contains
// "socket" in any case.
bool IsPlug(const std::string& module);

// The "moduleName" of a getSystemConfig result; "" when it has none or the
// result does not decode.
std::string ModuleName(const Json& result);

// A getPilot result. Fails when it is not an object (or null), "state" is
// not true or false, or "dimming" is not a whole number; absent or null
// members stay unset.
struct Pilot {
  std::optional<bool> state;
  std::optional<int> dimming;
};
Result<Pilot> ParsePilot(const Json& result);

// The dimming a brightness command sends, from the record's current level
// (0 when it has none): "up" adds 10, "down" takes 10, "set" uses the
// command's number (a value that is not a number counts as 0); the result
// is clamped to 10..100 and cut toward zero.
int CommandDimming(const core::Command& cmd, double current);

// The finds of the answers to a discovery broadcast, in order of arrival:
// one per sender, from its first answer that decodes as
// {"result":{"moduleName","mac"}} with a "mac"; answers that do not, are
// skipped (a later one of the same sender may still count).
std::vector<core::Found> Finds(const std::vector<netutil::Datagram>& answers);

}  // namespace tx::wiz

#endif  // TX_DRIVERS_WIZ_PROTOCOL_H_
