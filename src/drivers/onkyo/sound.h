// Speaker levels, speaker layout and tone as the receiver reports them
// ("SPI", "TCL", "CMT", "CTL", "SWL", "SPA", "SPB"; "TFR", "TSW", "ZTN",
// "LTN", "MOT"), the published "speakers" and "tone" keys, and the commands
// that change them.
//
// Thread safety: constants and pure functions; a SpeakerState is a plain
// value.
#ifndef TX_DRIVERS_ONKYO_SOUND_H_
#define TX_DRIVERS_ONKYO_SOUND_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"

namespace tx::onkyo {

inline constexpr int kChannels = 13;

// One channel of the level and mute messages, in message order.
struct Channel {
  const char* id;
  const char* name;
  int min_db;  // -12, or -15 for the subwoofers
};
const std::array<Channel, kChannels>& Channels();
// The index of channel `id`, -1 when there is none.
int ChannelIndex(std::string_view id);

// Level texts, in half-decibel steps: "000" is 0, else a sign and two
// hexadecimal digits ("+0A" is 10, "-18" is -24).
std::optional<int> ReadLevel(std::string_view text);
std::string LevelText(int steps);
// Tone texts, in tone steps: "00" is 0, else a sign and one hexadecimal
// digit ("+A" is 10, "-2" is -2).
std::optional<int> ReadTone(std::string_view text);
std::string ToneText(int steps);

// What the receiver said about its speakers.
struct SpeakerState {
  bool have_spi = false;
  std::array<bool, kChannels> exists{};
  bool have_tcl = false;
  std::array<int, kChannels> levels{};
  bool have_cmt = false;
  std::array<bool, kChannels> muted{};
  std::optional<int> ctl;
  std::optional<int> swl;
  std::string spa;
  std::string spb;
};

// Takes one speaker message into `state`; payloads that are too short or
// fields that do not read change nothing. Returns false for other codes.
bool ApplySpeakerMessage(SpeakerState& state, std::string_view code, std::string_view payload);
// The "speakers" keys: "channels", "levels", "limited", "mute", "a", "b".
Json SpeakersCap(const SpeakerState& state);
// The commands of a "speakers" action, built from `state`. Fails with the
// refusal texts of each action, or ErrUnsupported for an unknown action.
Result<std::vector<std::string>> SpeakerCommands(const SpeakerState& state,
                                                 const core::Command& cmd);

// The "tone" keys that a tone message sets ("bass", "treble", "min", "max";
// "sub"; "lateNight"; "optimizer"), nullopt when it sets none. Zone 2's
// "ZTN" reads as "TFR".
std::optional<Json> ToneKeys(std::string_view code, std::string_view payload);
// The commands of a "tone" action for the main zone or zone 2. Fails with
// the refusal texts, or ErrUnsupported for what the zone lacks.
Result<std::vector<std::string>> ToneCommands(bool zone2, const core::Command& cmd);

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_SOUND_H_
