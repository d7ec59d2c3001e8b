/*
 * Helpers that drivers use to read and change a device record's capability JSON: reading its
 * pairing flag and an option's shown name, merging keys into one capability map, and marking a
 * record offline, replaced or refused after a failed MAC check. Each Show function clears d.online
 * and sets d.error. ShowTVReplaced and ShowMACCheckRefused write through MergeCap, so other keys
 * in those maps survive. BrightnessLevel turns a command into a clamped whole-number level.
 */
#include "core/caps.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "netutil/mac.h"

namespace tx::core {

namespace {

// The value printed as plain text, the way an option's id or name is read
// when a driver stored it as a number.
std::string PlainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::FormatPlain(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  // Arrays and objects are written out as their JSON text.
  return json::Write(v);
}

}  // namespace

bool NeedsPairing(const Device& d) {
  auto pair = d.caps.find(kCapPair);
  if (pair == d.caps.end() || !pair->is_object()) return false;
  auto needed = pair->find("needed");
  return needed != pair->end() && needed->is_boolean() && needed->get<bool>();
}

std::string OptionName(const Json& cap, const std::string& id) {
  if (!cap.is_object()) return id;
  auto it = cap.find("options");
  if (it == cap.end() || !it->is_array()) return id;
  for (const Json& opt : *it) {
    if (!opt.is_object()) continue;
    auto oid = opt.find("id");
    if (oid == opt.end()) continue;
    // Numeric ids compare through their plain text, so an id of 7 matches "7". The first match
    // wins, even when a later entry has the same id.
    if (EqualFold(PlainText(*oid), id)) {
      auto name = opt.find("name");
      // A match with no name gives an empty string, not the id.
      return name == opt.end() ? "" : PlainText(*name);
    }
  }
  return id;
}

void MergeCap(Json& caps, const std::string& cap, const Json& keys) {
  Json& m = caps[cap];
  // A non-object value already under this capability, such as a bare true, is replaced, and that
  // value is lost.
  if (!m.is_object()) m = Json::object();
  for (const auto& [k, v] : keys.items()) m[k] = v;
}

void ShowOffline(Device& d, const std::string& error,
                 std::initializer_list<const char*> media_keys) {
  d.online = false;
  d.error = error;
  Json& media = d.caps[kCapMedia];
  // Keys are removed only from an object media map.
  if (!media.is_object()) return;
  for (const char* key : media_keys) media.erase(key);
}

void ShowTVReplaced(Device& d) {
  MergeCap(d.caps, kCapPower, {{"on", false}});
  MergeCap(d.caps, kCapPair, {{"needed", true}});
  d.online = false;
  d.error = kTVReplacedText;
}

std::string NoNeighbourTableText(const Error& why) {
  return "the hub can't check that the device at this address is this one, so it sends it "
         "nothing stored: " +
         why.message();
}

bool MACCheckRefused(const Error& why) {
  return why.Is(netutil::ErrOtherDevice()) || why.Is(netutil::ErrNoNeighbourTable());
}

void ShowMACCheckRefused(Device& d, const Error& why, const std::string& seen) {
  const bool other = why.Is(netutil::ErrOtherDevice());
  MergeCap(d.caps, kCapPower, {{"on", false}});
  d.online = false;
  d.error = other ? std::string(kOtherDeviceTVText) : NoNeighbourTableText(why);
  // otherMac is cleared when the address is only unproven, so a MAC left by an earlier refusal is
  // not shown.
  SetOtherMAC(d, other ? seen : "");
}

void SetOtherMAC(Device& d, const std::string& mac) {
  if (!mac.empty()) {
    MergeCap(d.caps, kCapPair, {{kOtherMACKey, mac}});
    return;
  }
  auto pair = d.caps.find(kCapPair);
  // Only that key goes; the rest of the pair map stays, and nothing is created when there is no
  // pair map.
  if (pair != d.caps.end() && pair->is_object()) pair->erase(kOtherMACKey);
}

int BrightnessLevel(const Command& cmd, double current, int min, int max) {
  double level = 0;
  if (cmd.action == "up") {
    level = current + 10;
  } else if (cmd.action == "down") {
    level = current - 10;
  } else {
    level = cmd.FloatValue().first;
  }
  // A NaN level never reaches the int cast: it becomes 0, which the clamp then raises to min.
  if (std::isnan(level)) level = 0;
  // Clamping before the cast keeps huge values in int range, so 1e300 becomes max. Example: 33.9
  // "up" gives 43.9, cut to 43; "set" 0.5 in 1..100 clamps to 1.
  return static_cast<int>(std::trunc(std::clamp(level, double(min), double(max))));
}

}  // namespace tx::core
