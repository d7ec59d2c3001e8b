// The Roku External Control Protocol as the driver speaks it: the device's
// address, the XML answers of its queries, the key tables, the TV inputs,
// the media states and the text of key presses.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_ROKU_ECP_H_
#define TX_DRIVERS_ROKU_ECP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/xml.h"
#include "core/model.h"

namespace tx::roku {

inline constexpr int kPort = 8060;

// "http://host:port" (an IPv6 host in brackets); port 0 means 8060.
std::string BaseURL(const std::string& host, int port);

// The answer of "/query/device-info"; absent elements read as "".
struct DeviceInfo {
  std::string name;      // user-device-name
  std::string friendly;  // friendly-device-name
  std::string model;     // model-name
  std::string model_num;
  std::string is_tv;
  std::string power_mode;
};
DeviceInfo ReadDeviceInfo(const XmlNode& root);

// The app of "/query/active-app".
struct ActiveApp {
  std::string id;
  std::string name;
};
ActiveApp ReadActiveApp(const XmlNode& root);

// The answer of "/query/media-player".
struct MediaPlayer {
  std::string state;
  std::string position;  // "12345 ms"
  std::string duration;
};
MediaPlayer ReadMediaPlayer(const XmlNode& root);

// One entry of "/query/apps".
struct App {
  std::string id;
  std::string type;
  std::string name;
};
std::vector<App> ReadApps(const XmlNode& root);
// The apps that are not TV inputs (type "tvin"), names trimmed, in order.
std::vector<core::Option> AppOptions(const std::vector<App>& apps);

// The ECP key of a nav key or a media action, or nothing.
std::optional<std::string> NavKey(std::string_view key);
std::optional<std::string> MediaKey(std::string_view action);
// The nav keys, sorted.
const std::vector<std::string>& NavKeys();

// The inputs of a Roku TV, in order.
const std::vector<core::Option>& TVInputs();

// The published media state of a media-player "state" attribute.
std::string MediaState(std::string_view state);

// "1500 ms" as seconds (1.5); nothing for text that is not a number of zero
// or more.
std::optional<double> RokuMS(std::string_view text);

// The key names that type `text`, one per character: "Lit_" and the
// character in query-component escaping. Invalid UTF-8 types U+FFFD.
std::vector<std::string> TextKeys(std::string_view text);

// Whether an app id may be launched: a decimal integer, or "dev...".
bool LaunchableID(std::string_view id);

}  // namespace tx::roku

#endif  // TX_DRIVERS_ROKU_ECP_H_
