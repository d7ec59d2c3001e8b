// What the receiver's messages mean: the fixed tables (inputs, sound modes,
// network services), the receiver-information record and the network
// player's time line.
//
// Thread safety: constants and pure functions.
#ifndef TX_DRIVERS_ONKYO_STATE_H_
#define TX_DRIVERS_ONKYO_STATE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/model.h"

namespace tx::onkyo {

// The main zone's inputs until the receiver names its own.
const std::vector<core::Option>& DefaultInputs();
// The sound modes offered ("soundmode" "options").
const std::vector<core::Option>& SoundModes();
// The network services offered for switching ("browse" "services").
const std::vector<core::Option>& BrowseServices();
// Zone 2's first input: the main room's source.
const core::Option& SameAsMainRoom();

// True for the inputs that make the receiver's own player the source.
bool IsNetworkSource(std::string_view upper_code);

// The name of the option whose ID equals `id` ignoring case, or nullopt.
std::optional<std::string> FindName(const std::vector<core::Option>& options, std::string_view id);

// The highest volume level a receiver's information may set.
inline constexpr double kMaxVolume = 200;

// The receiver-information record ("NRI" payload), as far as the hub uses it.
struct ReceiverInfo {
  std::string brand;
  std::string model;
  std::optional<int> divisor;     // from the main zone's volume step
  std::optional<double> max_vol;  // the main zone's highest level, at most kMaxVolume
  bool zone2 = false;             // zone 2 is switched on
  std::vector<core::Option> main_inputs;
  std::vector<core::Option> zone2_inputs;
};

// Reads the record; the XML starts at the first "<" when text precedes it.
// Fails for unreadable XML, for a record without a model and for one over
// 256 KiB (a real one is some tens of KB).
Result<ReceiverInfo> ParseReceiverInfo(std::string_view payload);

// "01:23" or "00:01:23" as seconds; nullopt for anything else.
std::optional<int64_t> ClockSecs(std::string_view text);

// The network player's "elapsed/total" line; nullopt when the elapsed part
// does not read. A total that does not read gives 0 (a live stream).
struct TimeLine {
  int64_t position = 0;
  int64_t duration = 0;
};
std::optional<TimeLine> ParseNTM(std::string_view payload);

// Each word with its first letter in upper case and the rest in lower case.
std::string TitleWords(std::string_view s);

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_STATE_H_
