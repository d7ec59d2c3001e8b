// The settings record kept in "hub.json" and the rule that makes IDs.
//
// Thread safety: plain values. The live Config belongs to the Store; every
// other Config is a reader's own copy.
#ifndef TX_CORE_CONFIG_H_
#define TX_CORE_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "core/model.h"

namespace tx::core {

// One paired client. Only the SHA-256 of its secret is kept.
struct Token {
  std::string id;  // 12 hexadecimal digits
  std::string name;
  std::string hash;  // hexadecimal SHA-256 of the secret
  Time created;
  Time last_used;
};

// The user's overrides for one device.
struct DeviceMeta {
  std::string name;
  std::string room;
  bool hidden = false;
  std::vector<std::string> hidden_apps;
};

// Which devices the remote screen uses for sound and for the picture.
struct RemoteLayout {
  std::string audio;
  std::string video;
};

// The linked music account.
struct SpotifyConfig {
  std::string client_id;
  std::string refresh_token;  // a secret: protected at rest
  std::string user;
  std::string email;
  std::string device;
};

// A named set of values for one device; `values` is a json::Raw value that
// keeps the JSON text as it was sent.
// The deepest nesting of a stored value (a preset's values, a step's
// value). Such values are flat in practice; the bound keeps the settings
// file well inside the readers' json::kMaxDepth and its indentation small.
inline constexpr int kMaxValueDepth = 16;

struct Preset {
  std::string name;
  Json values;
};

// One step of an activity, run as a Command.
struct Step {
  std::string device;
  std::string cap;
  std::string action;
  Json value;  // null: absent
};

struct Activity {
  std::string id;
  std::string name;
  std::string icon;
  std::string audio;
  std::string video;
  std::vector<Step> steps;
};

// The settings record. Lists that are empty are written as null.
struct Config {
  std::string name;
  int port = 8765;
  std::vector<std::string> allowed_origins;
  std::vector<Token> tokens;
  std::vector<DeviceConfig> devices;
  std::map<std::string, DeviceMeta> meta;
  RemoteLayout remote;
  SpotifyConfig spotify;
  std::map<std::string, std::vector<Preset>> presets;
  std::vector<Activity> activities;
  std::map<std::string, std::string> places;  // network in CIDR text -> name
  // The name of the file that a damaged "hub.json" was set aside as (in the
  // same folder), while the household has not dismissed that notice and the
  // home is still empty; "" otherwise. Written only when set.
  std::string reset_kept;
};

OrderedJson ToJson(const Token& t);
OrderedJson ToJson(const DeviceMeta& m);
OrderedJson ToJson(const RemoteLayout& r);
OrderedJson ToJson(const SpotifyConfig& s);
OrderedJson ToJson(const Preset& p);
OrderedJson ToJson(const Step& s);
OrderedJson ToJson(const Activity& a);
// The whole record in file order, with the secrets as they are in `c`.
OrderedJson ToJson(const Config& c);

// Reads a Config over `defaults`: keys that are absent or null keep their
// default, unknown keys are ignored. A value of the wrong type is an error.
Result<Config> ConfigFromJson(const OrderedJson& j, Config defaults);
Result<Activity> ActivityFromJson(const Json& j);
Result<Step> StepFromJson(const Json& j);

// The ID part made from a name or a host: lower-cased, runs of anything but
// a-z and 0-9 become one "-", no "-" at either end ("Living Room TV" gives
// "living-room-tv", "Café Bar" gives "caf-bar").
std::string Slug(std::string_view text);

// The default hub name: the computer's host name, or "Home" when that is
// empty or "localhost".
std::string DefaultHubName();

}  // namespace tx::core

#endif  // TX_CORE_CONFIG_H_
