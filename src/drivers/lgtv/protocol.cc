// Messages and the register exchange of the TV. See protocol.h.
#include "drivers/lgtv/protocol.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "netutil/addr.h"

namespace tx::lgtv {
namespace {

// Maps each nav key to its pointer-socket button. NavKeys and ButtonOf both walk this table, so
// its order is the order NavKeys reports. "menu" and "settings" both send MENU. The array size of
// 11 must match the entry count.
constexpr std::array<std::pair<const char*, const char*>, 11> kNav = {{
    {"up", "UP"},
    {"down", "DOWN"},
    {"left", "LEFT"},
    {"right", "RIGHT"},
    {"ok", "ENTER"},
    {"back", "BACK"},
    {"home", "HOME"},
    {"menu", "MENU"},
    {"info", "INFO"},
    {"exit", "EXIT"},
    {"settings", "MENU"},
}};

}  // namespace

const Error& ErrRefused() {
  // The error is built once, so callers such as Connect and Offline can match it with
  // Is(ErrRefused()) rather than by its text.
  static const Error e = Error::Sentinel("the TV said no (choose Allow on the TV)");
  return e;
}

const std::vector<std::string>& Permissions() {
  // This order is the order sent in the register manifest. The byte-exact test expects exactly
  // these 37 entries.
  static const std::vector<std::string> kList = {
      "APP_TO_APP",
      "CLOSE",
      "CONTROL_AUDIO",
      "CONTROL_DISPLAY",
      "CONTROL_INPUT_JOYSTICK",
      "CONTROL_INPUT_MEDIA_PLAYBACK",
      "CONTROL_INPUT_MEDIA_RECORDING",
      "CONTROL_INPUT_TEXT",
      "CONTROL_INPUT_TV",
      "CONTROL_MOUSE_AND_KEYBOARD",
      "CONTROL_POWER",
      "CONTROL_TV_SCREEN",
      "LAUNCH",
      "LAUNCH_WEBAPP",
      "READ_APP_STATUS",
      "READ_COUNTRY_INFO",
      "READ_CURRENT_CHANNEL",
      "READ_INPUT_DEVICE_LIST",
      "READ_INSTALLED_APPS",
      "READ_LGE_SDX",
      "READ_LGE_TV_INPUT_EVENTS",
      "READ_NETWORK_STATE",
      "READ_NOTIFICATIONS",
      "READ_POWER_STATE",
      "READ_RUNNING_APPS",
      "READ_SETTINGS",
      "READ_TV_CHANNEL_LIST",
      "READ_TV_CURRENT_TIME",
      "READ_UPDATE_INFO",
      "SEARCH",
      "TEST_OPEN",
      "TEST_PROTECTED",
      "TEST_SECURE",
      "UPDATE_FROM_REMOTE_APP",
      "WRITE_NOTIFICATION_ALERT",
      "WRITE_NOTIFICATION_TOAST",
      "WRITE_SETTINGS",
  };
  return kList;
}

const std::vector<std::string>& NavKeys() {
  // The list is built from kNav on the first call, and the same vector is returned afterwards.
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> out;
    for (const auto& [key, button] : kNav) out.emplace_back(key);
    return out;
  }();
  return kKeys;
}

std::optional<std::string> ButtonOf(std::string_view nav_key) {
  for (const auto& [key, button] : kNav) {
    // Matching is exact and case-sensitive, so "UP" finds nothing. The first match wins.
    if (nav_key == key) return button;
  }
  return std::nullopt;
}

std::vector<std::string> SocketURLs(const std::string& host, int port) {
  // Port 0 means no port was stored. For 0 or either default port, both addresses come back with
  // TLS first, and Dial tries them in that order.
  if (port == 0 || port == kPort || port == kTLSPort) {
    return {"wss://" + netutil::JoinHostPort(host, kTLSPort),
            "ws://" + netutil::JoinHostPort(host, kPort)};
  }
  return {"ws://" + netutil::JoinHostPort(host, port)};
}

std::string RegisterMessage(const std::string& key) {
  Json payload = {
      {"forcePairing", false},
      {"manifest", {{"appVersion", "1.1"}, {"manifestVersion", 1}, {"permissions", Permissions()}}},
      {"pairingType", "PROMPT"},
  };
  // The written payload has its keys in sorted order, so "client-key" comes before "forcePairing",
  // as the byte-exact test expects.
  if (!key.empty()) payload["client-key"] = key;
  return json::Write(Json{{"id", "register_0"}, {"payload", payload}, {"type", "register"}});
}

std::string RequestMessage(const std::string& id, const std::string& uri,
                           const std::optional<Json>& payload) {
  Json m = {{"id", id}, {"type", "request"}, {"uri", "ssap://" + uri}};
  if (payload) m["payload"] = *payload;
  return json::Write(m);
}

std::string PointerFrame(std::string_view button) {
  return fmt::format("type:button\nname:{}\n\n", button);
}

Result<std::string> PointerURL(std::string_view socket_path, const std::string& host) {
  const Error none("the TV gave no remote-key socket");
  std::string lower = AsciiLower(socket_path.substr(0, 6));
  if (!StartsWith(lower, "ws://") && !StartsWith(lower, "wss://")) return Fail(none);
  Result<netutil::WSURL> u = netutil::ParseWSURL(socket_path);
  if (!u) return Fail(none);
  return fmt::format("{}://{}{}", u->scheme, netutil::JoinHostPort(host, u->port), u->request_uri);
}

std::optional<Msg> DecodeMsg(std::string_view text) {
  // Parsing counts values and fails past kMaxDeviceValues, so an oversized message decodes to
  // nothing like any malformed one.
  Result<Json> j = json::Parse(text, json::kMaxDeviceValues);
  if (!j || !j->is_object()) return std::nullopt;
  Msg m;
  const std::pair<const char*, std::string*> fields[] = {
      {"type", &m.type}, {"id", &m.id}, {"error", &m.error}};
  for (auto [key, field] : fields) {
    auto it = j->find(key);
    // Absent or null fields stay empty. A present field that is not a string rejects the whole
    // message, as {"id":7} does.
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  // The payload is taken whatever its JSON type, and it stays null when absent.
  if (auto it = j->find("payload"); it != j->end()) m.payload = std::move(*it);
  return m;
}

Result<std::string> Register(netutil::WS& ws, const std::string& key, bool pairing,
                             SteadyTime deadline) {
  if (Status s = ws.WriteText(RegisterMessage(key)); !s) return Fail(s.error());
  while (true) {
    (void)ws.SetReadDeadline(deadline);
    Result<std::string> frame = ws.ReadText();
    // When pairing, any read failure, the deadline included, is reported as kNobodyAllowed.
    if (!frame) return Fail(pairing ? Error(kNobodyAllowed) : frame.error());
    std::optional<Msg> m = DecodeMsg(*frame);
    // Frames that do not decode, or that answer another id, are skipped.
    if (!m || m->id != "register_0") continue;
    if (m->type == "error") return Fail(ErrRefused());
    if (m->type == "response") {
      // When not pairing, a PROMPT response ends the exchange as a refusal. When pairing, the loop
      // keeps reading until "registered" arrives or the deadline passes.
      if (!pairing && json::GetString(m->payload, "pairingType") == "PROMPT") {
        return Fail(ErrRefused());
      }
      continue;
    }
    if (m->type == "registered") {
      (void)ws.SetReadDeadline(SteadyTime{});
      return json::GetString(m->payload, "client-key");
    }
  }
}

}  // namespace tx::lgtv
