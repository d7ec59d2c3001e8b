// Receiver tables and message parsing. See state.h.
#include "drivers/onkyo/state.h"

#include <algorithm>
#include <cmath>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/xml.h"

namespace tx::onkyo {
// A function-local static, built once on the first call and shared by every caller for the life of
// the program; the other tables below work the same way.
const std::vector<core::Option>& DefaultInputs() {
  static const std::vector<core::Option> kInputs = {
      {"10", "BD/DVD"}, {"01", "CBL/SAT"}, {"11", "STRM BOX"},  {"05", "PC"},    {"02", "GAME"},
      {"03", "AUX"},    {"12", "TV"},      {"23", "CD"},        {"22", "PHONO"}, {"24", "FM"},
      {"25", "AM"},     {"2B", "NET"},     {"2E", "BLUETOOTH"},
  };
  return kInputs;
}

// Codes are upper-case hex, but FindName matches them ignoring case, so "0c" still finds "All Ch
// Stereo".
const std::vector<core::Option>& SoundModes() {
  static const std::vector<core::Option> kModes = {
      {"01", "Direct"},          {"11", "Pure Audio"},     {"00", "Stereo"},
      {"40", "Straight Decode"}, {"80", "Dolby Surround"}, {"82", "DTS Neural:X"},
      {"17", "DTS Virtual:X"},   {"0C", "All Ch Stereo"},  {"0D", "Theater-Dimensional"},
      {"1F", "Whole House"},     {"0F", "Mono"},           {"13", "Full Mono"},
      {"08", "Orchestra"},       {"09", "Unplugged"},      {"0A", "Studio-Mix"},
      {"0B", "TV Logic"},        {"03", "Game-RPG"},       {"05", "Game-Action"},
      {"06", "Game-Rock"},       {"0E", "Game-Sports"},
  };
  return kModes;
}

const std::vector<core::Option>& BrowseServices() {
  static const std::vector<core::Option> kServices = {
      {"0E", "TuneIn"},      {"01", "Favorites"}, {"00", "Music Server"}, {"F0", "USB"},
      {"13", "iHeartRadio"}, {"12", "Deezer"},    {"19", "TIDAL"},        {"04", "Pandora"},
  };
  return kServices;
}

// A single option that belongs to none of the tables above; its code "80" appears in none of them.
const core::Option& SameAsMainRoom() {
  static const core::Option kSame = {"80", "Same as main room"};
  return kSame;
}

// The comparison is exact, so a lower-case "2b" returns false and callers must pass the code
// upper-cased. Only the six codes 29 through 2E return true.
bool IsNetworkSource(std::string_view code) {
  return code == "29" || code == "2A" || code == "2B" || code == "2C" || code == "2D" ||
         code == "2E";
}

// A linear scan that returns the first match, so a later duplicate ID is never reached.
std::optional<std::string> FindName(const std::vector<core::Option>& options, std::string_view id) {
  for (const core::Option& o : options) {
    if (EqualFold(o.id, id)) return o.name;
  }
  return std::nullopt;
}

Result<ReceiverInfo> ParseReceiverInfo(std::string_view payload) {
  // The cap is 262,144 bytes and is checked on the whole payload before the prefix is dropped, so
  // a payload of exactly that size is still read.
  constexpr size_t kMaxReceiverInfo = 256 << 10;
  if (payload.size() > kMaxReceiverInfo) return Fail(Error("receiver information over 256 KiB"));
  // Text before the first "<" is dropped. With no "<" at all, the payload goes to ParseXml
  // unchanged, and input such as "N/A" fails there.
  size_t lt = payload.find('<');
  if (lt != std::string_view::npos && lt > 0) payload.remove_prefix(lt);
  Result<XmlNode> root = ParseXml(payload);
  if (!root) return Fail(root.error());
  // The device element must be a direct child of the outer element.
  const XmlNode* device = root->Child("device");
  if (device == nullptr) return Fail(Error("receiver information without a device"));
  ReceiverInfo info;
  info.brand = std::string(TrimSpace(device->ChildText("brand")));
  info.model = std::string(TrimSpace(device->ChildText("model")));
  // A model of only spaces trims to empty and fails too. An empty brand is accepted.
  if (info.model.empty()) return Fail(Error("receiver information without a model"));
  if (const XmlNode* zones = device->Child("zonelist")) {
    for (const XmlNode* z : zones->Children("zone")) {
      std::string id = z->Attr("id");
      // Zone elements are read in order, so a repeated id overwrites the values set by an earlier
      // one.
      if (id == "1") {
        std::string step = z->Attr("volstep");
        // volstep "0" gives divisor 1 and any other non-empty value gives 2. A missing or empty
        // attribute leaves divisor unset.
        if (step == "0") {
          info.divisor = 1;
        } else if (!step.empty()) {
          info.divisor = 2;
        }
        std::string max_text = z->Attr("volmax");
        // Zero, negative values and NaN fail the > 0 test and leave max_vol unset. Values such as
        // 200.5 or 1e300 are cut to 200.
        std::optional<double> max = ParseFloat(max_text, true);
        // No receiver goes past 200; a wild value must not reach the volume arithmetic.
        if (max && *max > 0) info.max_vol = std::min(*max, kMaxVolume);
      } else if (id == "2") {
        info.zone2 = z->Attr("value") == "1";
      }
    }
  }
  if (const XmlNode* selectors = device->Child("selectorlist")) {
    for (const XmlNode* s : selectors->Children("selector")) {
      std::string name = s->Attr("name");
      // Only enabled selectors (value "1") that have a name are kept.
      if (s->Attr("value") != "1" || name.empty()) continue;
      std::string zone = s->Attr("zone");
      int64_t bits = 0;
      // zone is a hex bit mask of at most two digits: bit 1 is the main zone and bit 2 is zone 2.
      // "03" sets both and "02" only zone 2. "zz", or three or more characters, gives 0.
      if (zone.size() <= 2) bits = ParseInt<uint8_t>(zone, 16).value_or(0);
      // IDs are upper-cased, so "2b" is stored as "2B".
      core::Option o{AsciiUpper(s->Attr("id")), name};
      // An empty or absent zone attribute counts as main zone only. A non-empty zone that parsed
      // to 0 puts the input in neither list.
      if ((bits & 1) != 0 || zone.empty()) info.main_inputs.push_back(o);
      if ((bits & 2) != 0) info.zone2_inputs.push_back(o);
    }
  }
  return info;
}

std::optional<int64_t> ClockSecs(std::string_view text) {
  // Fields are not range-checked, so "00:99" gives 99 seconds. Each field has at most nine digits,
  // so even three of them (about 3.6e12) stay within int64.
  std::vector<std::string> fields = Split(TrimSpace(text), ":");
  if (fields.size() != 2 && fields.size() != 3) return std::nullopt;
  int64_t total = 0;
  for (const std::string& f : fields) {
    std::optional<uint32_t> n = f.size() <= 9 ? ParseInt<uint32_t>(f) : std::nullopt;
    if (!n) return std::nullopt;
    // Each new field shifts the earlier ones by 60: "1:02:03" gives (1*60+2)*60+3 = 3723.
    total = total * 60 + *n;
  }
  return total;
}

std::optional<TimeLine> ParseNTM(std::string_view payload) {
  std::string_view p = TrimSpace(payload);
  // Only the first "/" splits the line. With none, substr(0, npos) makes the whole line the
  // elapsed part and the total empty.
  size_t slash = p.find('/');
  std::string_view elapsed = p.substr(0, slash);
  std::string_view total = slash == std::string_view::npos ? "" : p.substr(slash + 1);
  std::optional<int64_t> pos = ClockSecs(elapsed);
  if (!pos) return std::nullopt;
  return TimeLine{*pos, ClockSecs(total).value_or(0)};
}

std::string TitleWords(std::string_view s) {
  std::string out = AsciiLower(s);
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only a space starts a new word, and runs of spaces keep start set. "tx-nr676" becomes
    // "Tx-nr676", and a word that begins with a digit keeps the rest of it lower case.
    start = c == ' ';
  }
  return out;
}

}  // namespace tx::onkyo
