// Addresses, messages and decoding of the Samsung TV. See protocol.h.
#include "drivers/samsungtv/protocol.h"

#include <array>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "netutil/addr.h"
#include "netutil/http_client.h"

namespace tx::samsungtv {
namespace {

using KeyRow = std::pair<const char*, const char*>;

// Nav names mapped to remote keys. NavKeys keeps this order. "menu" and "settings" both send
// KEY_MENU.
constexpr std::array<KeyRow, 12> kNav = {{
    {"up", "KEY_UP"},
    {"down", "KEY_DOWN"},
    {"left", "KEY_LEFT"},
    {"right", "KEY_RIGHT"},
    {"ok", "KEY_ENTER"},
    {"back", "KEY_RETURN"},
    {"home", "KEY_HOME"},
    {"menu", "KEY_MENU"},
    {"info", "KEY_INFO"},
    {"exit", "KEY_EXIT"},
    {"settings", "KEY_MENU"},
    {"source", "KEY_SOURCE"},
}};

// Media actions mapped to remote keys. "play_pause" sends KEY_PLAY, and "next" and "prev" reuse
// the fast-forward and rewind keys.
constexpr std::array<KeyRow, 7> kMedia = {{
    {"play", "KEY_PLAY"},
    {"pause", "KEY_PAUSE"},
    {"play_pause", "KEY_PLAY"},
    {"ff", "KEY_FF"},
    {"rew", "KEY_REWIND"},
    {"next", "KEY_FF"},
    {"prev", "KEY_REWIND"},
}};

// Linear scan for an exact name match in which the first matching row wins. No match gives
// nullopt.
template <size_t N>
std::optional<std::string> Find(const std::array<KeyRow, N>& table, std::string_view key) {
  for (const auto& [name, remote] : table) {
    if (key == name) return remote;
  }
  return std::nullopt;
}

// Wraps params in the "ms.channel.emit" envelope, used for app launch and the app list request.
// Remote below wraps the "ms.remote.control" envelope used for keys and text.
std::string Emit(Json params) {
  return json::Write(Json{{"method", "ms.channel.emit"}, {"params", std::move(params)}});
}

std::string Remote(Json params) {
  return json::Write(Json{{"method", "ms.remote.control"}, {"params", std::move(params)}});
}

}  // namespace

// One function-local static is built on the first call, so every caller gets the same Error
// object.
const Error& ErrRefused() {
  static const Error e = Error::Sentinel(
      "the TV said no: choose Allow on the TV (or allow Tarnix under Settings > General > "
      "External Device Manager > Device Connection Manager)");
  return e;
}

Addresses AddressesOf(const std::string& host, int port) {
  if (port == 0 || port == kPort || port == kTLSPort) {
    return {netutil::BaseURL(host, kPort),
            {"wss://" + netutil::JoinHostPort(host, kTLSPort),
             "ws://" + netutil::JoinHostPort(host, kPort)}};
  }
  // Any other port serves REST and a single plain channel on that port, with no TLS base.
  return {netutil::BaseURL(host, port), {"ws://" + netutil::JoinHostPort(host, port)}};
}

std::string ChannelURL(const std::string& base, const std::string& token) {
  // The Base64 name is query-escaped because Base64 output can hold '+', '/' and '='.
  std::string url =
      base + "/api/v2/channels/samsung.remote.control?name=" + QueryEscape(Base64Encode("Tarnix"));
  // With no token the URL ends at the name. A token such as "a b&c=d/+%" is appended as
  // "a+b%26c%3Dd%2F%2B%25".
  if (!token.empty()) url += "&token=" + QueryEscape(token);
  return url;
}

std::string KeyMessage(std::string_view remote_key) {
  return Remote({{"Cmd", "Click"},
                 {"DataOfCmd", remote_key},
                 {"Option", "false"},
                 {"TypeOfRemote", "SendRemoteKey"}});
}

// The text travels Base64-encoded in "Cmd", e.g. "hi" gives "aGk=". Empty text gives an empty
// "Cmd".
std::string TextMessage(std::string_view text) {
  return Remote(
      {{"Cmd", Base64Encode(text)}, {"DataOfCmd", "base64"}, {"TypeOfRemote", "SendInputString"}});
}

std::string LaunchMessage(std::string_view app_id) {
  return Emit({{"data", {{"action_type", "DEEP_LINK"}, {"appId", app_id}, {"metaTag", ""}}},
               {"event", "ed.apps.launch"},
               {"to", "host"}});
}

std::string AppsRequest() { return Emit({{"event", "ed.installedApp.get"}, {"to", "host"}}); }

const std::vector<std::string>& NavKeys() {
  // Built once from kNav on the first call. Function-local static initialization is thread-safe in
  // C++11 and later.
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> out;
    for (const auto& [key, remote] : kNav) out.emplace_back(key);
    return out;
  }();
  return kKeys;
}

std::optional<std::string> NavRemoteKey(std::string_view nav_key) { return Find(kNav, nav_key); }

std::optional<std::string> MediaRemoteKey(std::string_view action) { return Find(kMedia, action); }

const std::vector<core::Option>& Inputs() {
  static const std::vector<core::Option> kInputs = {
      {"KEY_HDMI1", "HDMI 1"}, {"KEY_HDMI2", "HDMI 2"}, {"KEY_HDMI3", "HDMI 3"},
      {"KEY_HDMI4", "HDMI 4"}, {"KEY_TV", "TV"},
  };
  return kInputs;
}

Result<Info> ParseInfo(std::string_view body) {
  // The value cap bounds the parse, so an over-large body fails here with the JSON error rather
  // than being decoded.
  Result<Json> j = json::Parse(body, json::kMaxDeviceValues);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("not a Samsung TV"));
  Info info;
  info.name = json::GetString(*j, "name");
  // Device fields are read only when "device" is an object. Otherwise they stay empty, and only
  // the top-level name can make the answer acceptable.
  if (auto d = j->find("device"); d != j->end() && d->is_object()) {
    info.device_name = json::GetString(*d, "name");
    info.model = json::GetString(*d, "modelName");
    info.power_state = json::GetString(*d, "PowerState");
    info.wifi_mac = json::GetString(*d, "wifiMac");
    info.network = json::GetString(*d, "networkType");
    info.token_auth = json::GetString(*d, "TokenAuthSupport");
  }
  // A body with only a device name, e.g. {"device":{"name":"no model"}}, fails because neither a
  // model nor a top-level name is present.
  if (info.model.empty() && info.name.empty()) return Fail(Error("not a Samsung TV"));
  return info;
}

Event DecodeEvent(std::string_view frame) {
  Event e;
  Result<Json> j = json::Parse(frame, json::kMaxDeviceValues);
  // Unparseable or non-object frames return the default Event, with an empty name, an empty token
  // and null data.
  if (!j || !j->is_object()) return e;
  e.name = json::GetString(*j, "event");
  if (auto d = j->find("data"); d != j->end()) {
    e.data = *d;
    // The token is read only from an object "data". The test shows a numeric token yields an empty
    // string.
    if (d->is_object()) e.token = json::GetString(*d, "token");
  }
  return e;
}

std::vector<core::Option> AppsOf(const Json& data) {
  std::vector<core::Option> out;
  if (!data.is_object()) return out;
  auto list = data.find("data");
  // The app list is the "data" array nested inside the event's data. A missing or non-array list
  // gives no apps.
  if (list == data.end() || !list->is_array()) return out;
  for (const Json& app : *list) {
    // Non-object entries, such as a stray number, are skipped, and the remaining apps keep the
    // TV's order.
    if (!app.is_object()) continue;
    out.push_back({json::GetString(app, "appId"), json::GetString(app, "name")});
  }
  return out;
}

}  // namespace tx::samsungtv
