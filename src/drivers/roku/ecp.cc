// ECP records, tables and texts. See ecp.h.
#include "drivers/roku/ecp.h"

#include <cmath>
#include <cstdint>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "netutil/http_client.h"

namespace tx::roku {
namespace {

// Maps a name the driver accepts to the ECP key name that is sent as /keypress/<key>. Both views
// point at string literals, so the rows never dangle.
struct KeyRow {
  std::string_view from;
  std::string_view key;
};

// "menu" and "info" both send Info. NavKeys publishes these same ten names in sorted order, so a
// row added here must be added there too.
constexpr KeyRow kNav[] = {
    {"up", "Up"},     {"down", "Down"}, {"left", "Left"}, {"right", "Right"}, {"ok", "Select"},
    {"back", "Back"}, {"home", "Home"}, {"menu", "Info"}, {"info", "Info"},   {"search", "Search"},
};

// Several actions share one key: play_pause, play and pause all send Play, and next sends Fwd just
// as ff does.
constexpr KeyRow kMedia[] = {
    {"play_pause", "Play"}, {"play", "Play"}, {"pause", "Play"},         {"ff", "Fwd"},
    {"rew", "Rev"},         {"next", "Fwd"},  {"prev", "InstantReplay"},
};

// Scans the rows in order and returns the first exact, case-sensitive match. A name that is in no
// row gives nullopt, for example "settings" in kNav.
template <size_t N>
std::optional<std::string> Look(const KeyRow (&table)[N], std::string_view from) {
  for (const KeyRow& row : table) {
    if (row.from == from) return std::string(row.key);
  }
  return std::nullopt;
}

}  // namespace

std::string BaseURL(const std::string& host, int port) {
  return netutil::BaseURL(host, port == 0 ? kPort : port);
}

// Each field is the text of one named child of the answer's root. is_tv and power_mode stay raw
// strings, which Apply compares against "true" and "PowerOn".
DeviceInfo ReadDeviceInfo(const XmlNode& root) {
  DeviceInfo d;
  d.name = root.ChildText("user-device-name");
  d.friendly = root.ChildText("friendly-device-name");
  d.model = root.ChildText("model-name");
  d.model_num = root.ChildText("model-number");
  d.is_tv = root.ChildText("is-tv");
  d.power_mode = root.ChildText("power-mode");
  return d;
}

// When the answer has no app child, id and name stay empty. Apply then publishes current "" and
// currentName "Home".
ActiveApp ReadActiveApp(const XmlNode& root) {
  ActiveApp a;
  if (const XmlNode* app = root.Child("app")) {
    a.id = app->Attr("id");
    a.name = app->text;
  }
  return a;
}

// State comes from the root's attribute. Position and duration stay raw text such as "38813 ms",
// and RokuMS converts them later.
MediaPlayer ReadMediaPlayer(const XmlNode& root) {
  return MediaPlayer{root.Attr("state"), root.ChildText("position"), root.ChildText("duration")};
}

// Keeps every app in document order, TV inputs included. Dropping the "tvin" entries is left to
// AppOptions.
std::vector<App> ReadApps(const XmlNode& root) {
  std::vector<App> apps;
  for (const XmlNode* app : root.Children("app")) {
    apps.push_back(App{app->Attr("id"), app->Attr("type"), app->text});
  }
  return apps;
}

// Only the exact type "tvin" is skipped. Ids pass through unchanged, and only the names are
// trimmed.
std::vector<core::Option> AppOptions(const std::vector<App>& apps) {
  std::vector<core::Option> out;
  for (const App& app : apps) {
    if (app.type == "tvin") continue;
    out.push_back(core::Option{app.id, std::string(TrimSpace(app.name))});
  }
  return out;
}

std::optional<std::string> NavKey(std::string_view key) { return Look(kNav, key); }

std::optional<std::string> MediaKey(std::string_view action) { return Look(kMedia, action); }

const std::vector<std::string>& NavKeys() {
  static const std::vector<std::string> kKeys = {"back", "down", "home",  "info",   "left",
                                                 "menu", "ok",   "right", "search", "up"};
  return kKeys;
}

const std::vector<core::Option>& TVInputs() {
  static const std::vector<core::Option> kInputs = {
      {"InputTuner", "Antenna TV"}, {"InputHDMI1", "HDMI 1"}, {"InputHDMI2", "HDMI 2"},
      {"InputHDMI3", "HDMI 3"},     {"InputHDMI4", "HDMI 4"}, {"InputAV1", "AV"},
  };
  return kInputs;
}

// The raw "buffer" state counts as playing. Every other value, "close" and "" included, is
// stopped.
std::string MediaState(std::string_view state) {
  if (state == "play" || state == "buffer") return "playing";
  if (state == "pause") return "paused";
  return "stopped";
}

// Trims, strips one trailing "ms", trims again, then parses. For example, " 38813 ms " becomes
// "38813" and then 38.813. "ms" alone leaves "", which fails to parse, and a negative value is
// refused.
std::optional<double> RokuMS(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (EndsWith(s, "ms")) s = TrimSpace(s.substr(0, s.size() - 2));
  std::optional<double> v = ParseFloat(s, true);
  if (!v || *v < 0) return std::nullopt;
  return *v / 1000;
}

std::vector<std::string> TextKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(text, i, &cp);
    std::string ch;
    // n == 0 marks bytes that are not valid UTF-8. The code substitutes U+FFFD and steps one byte,
    // so the loop always moves forward: "x\xFFy" gives three keys.
    if (n == 0) {
      AppendUtf8(0xFFFD, &ch);
      n = 1;
    } else {
      ch = std::string(text.substr(i, n));
    }
    // Query escaping turns a space into "+" and "/" into "%2F", while "~" stays as it is.
    keys.push_back("Lit_" + QueryEscape(ch));
    i += n;
  }
  return keys;
}

bool LaunchableID(std::string_view id) {
  // The prefix check is case-sensitive: "dev_app" passes, "Dev" does not.
  if (StartsWith(id, "dev")) return true;
  std::string_view digits = id;
  // One leading sign is allowed. A lone "+" leaves nothing in digits and is refused.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  // Only ASCII digits are accepted, so "1 2" and "12a" fail here. The length is not bounded by
  // this loop but by the parse below.
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Beyond the 64-bit range it is not an integer the device could know.
  return ParseInt<int64_t>(id[0] == '+' ? id.substr(1) : id).has_value();
}

}  // namespace tx::roku
