// The capability vocabulary: the names of capabilities, state keys and
// actions that drivers publish and accept, NeedsPairing, OptionName,
// MergeCap and BrightnessLevel.
//
// Thread safety: constants and pure functions.
#ifndef TX_CORE_CAPS_H_
#define TX_CORE_CAPS_H_

#include <initializer_list>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"

namespace tx::core {

// Capability names.
inline constexpr char kCapPower[] = "power";
inline constexpr char kCapVolume[] = "volume";
inline constexpr char kCapInput[] = "input";
inline constexpr char kCapSoundMode[] = "soundmode";
inline constexpr char kCapNav[] = "nav";
inline constexpr char kCapMedia[] = "media";
inline constexpr char kCapApps[] = "apps";
inline constexpr char kCapText[] = "text";
inline constexpr char kCapPair[] = "pair";
inline constexpr char kCapBrightness[] = "brightness";
inline constexpr char kCapTone[] = "tone";
inline constexpr char kCapSpeakers[] = "speakers";
inline constexpr char kCapBrowse[] = "browse";
inline constexpr char kCapRaw[] = "raw";

// Device families (Device::kind).
inline constexpr char kKindTV[] = "tv";
inline constexpr char kKindProjector[] = "projector";
inline constexpr char kKindReceiver[] = "receiver";
inline constexpr char kKindSpeaker[] = "speaker";
inline constexpr char kKindPlayer[] = "player";
inline constexpr char kKindLight[] = "light";
inline constexpr char kKindPlug[] = "plug";
inline constexpr char kKindOther[] = "other";

// The receiver's network input code, and zone 2's "same as main room" input.
inline constexpr char kNetworkInput[] = "2B";
inline constexpr char kZoneSameAsMain[] = "80";

// The status text of a TV whose own interface does not answer and whose
// MAC address (for waking it) is not known.
inline constexpr char kTVOffText[] =
    "The TV is off or not on this Wi-Fi. To turn it on from here, add its MAC address in Setup.";

// A TV's status when another device answers at its address (its MAC in the
// neighbour table is none of the TV's): nothing stored is sent to it.
inline constexpr char kOtherDeviceTVText[] =
    "another device now has this address: enter the TV's new IP address in its settings, or "
    "pair again";
// A device's status when this computer's neighbour table cannot be read
// (`why`, an error that Is netutil::ErrNoNeighbourTable): nothing shows that
// the device at its address is the one whose key or login is stored, so
// none is sent.
std::string NoNeighbourTableText(const Error& why);
// The status text of an LG or Samsung TV whose address answered with a
// certificate other than the one kept from the first good connection:
// nothing is sent to it until the user pairs again.
inline constexpr char kTVReplacedText[] =
    "A different TV answered at this address, so the hub left it alone: if you replaced the TV, "
    "tap Ask the TV";
// Shows `d` as such a TV: offline, off, pairing needed, kTVReplacedText.
void ShowTVReplaced(Device& d);

// Whether `why`, the error of a failed MAC check (netutil::CheckDeviceMAC),
// leaves the device at the TV's address unproven: another device holds it,
// or this computer's neighbour table cannot be read.
bool MACCheckRefused(const Error& why);
// Shows `d`, a TV whose MAC check failed with such an error, off and
// offline with kOtherDeviceTVText or NoNeighbourTableText, and names
// `seen` (the table's MAC) as the other device's only when another device
// holds the address.
void ShowMACCheckRefused(Device& d, const Error& why, const std::string& seen);

// The "pair" key of a TV that names the MAC of the device now at the TV's
// address while that is none of the MACs the TV was confirmed with (absent
// otherwise), so that its page can say so beside Ask the TV.
inline constexpr char kOtherMACKey[] = "otherMac";
// Sets that key of `d` to `mac`, or removes it for "".
void SetOtherMAC(Device& d, const std::string& mac);

// Shows `d` offline with `error`, its media capability without the keys
// `media_keys`: what played is no longer known.
void ShowOffline(Device& d, const std::string& error,
                 std::initializer_list<const char*> media_keys);

// Whether the record's "pair" capability says the device must be paired
// first: until then its other capabilities are placeholders, not its state.
bool NeedsPairing(const Device& d);

// The shown name of option `id` in a capability map: the "name" of the first
// entry of its "options" list whose "id" equals `id` ignoring case; the ID
// itself when the map, the list or a match is missing.
std::string OptionName(const Json& cap, const std::string& id);

// Merges the keys of the object `keys` into caps[cap], as the hub's SetCap
// does: the capability map is made when absent or not an object, and keys
// not named are kept. For drivers that change several parts of a record in
// one update.
void MergeCap(Json& caps, const std::string& cap, const Json& keys);

// The level a brightness command asks for, from the record's current level:
// "up" adds 10, "down" takes 10, any other action uses the command's number
// (a value that is not a number counts as 0); the result is clamped to
// min..max and cut toward zero.
int BrightnessLevel(const Command& cmd, double current, int min, int max);

}  // namespace tx::core

#endif  // TX_CORE_CAPS_H_
