// The device routes of the API: listing, adding, changing and removing
// devices, their debug dump, commands, the network search for new devices,
// the list of drivers, the remote screen's layout and each device's
// presets.
//
// Every handler reads its request, calls the hub or the settings store and
// writes one JSON answer; the presets' rules live here and nowhere else.
//
// Thread safety: the handlers run on the request's thread, any number at
// once; they keep no state of their own and hold no lock while they call
// the hub or the store.
#ifndef TX_API_DEVICES_H_
#define TX_API_DEVICES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "netutil/addr.h"

namespace tx::api {

// The limits of one device's presets.
inline constexpr size_t kMaxPresets = 30;
inline constexpr size_t kMaxPresetName = 40;      // characters, after trimming
inline constexpr size_t kMaxPresetValues = 4096;  // bytes of JSON text

// Fills the device, command, preset, discovery, driver-list and remote
// slots of server.handlers. The handlers use the server's hub, store and
// version as they are when a request comes; `facts` gives the computer's
// interfaces for the subnets that a discovery answer lists.
void InstallDeviceHandlers(Server& server,
                           const netutil::HostFacts& facts = netutil::SystemFacts());

// The exact JSON texts of the "values" of each entry of the "presets" list
// in the first JSON value of `body` (which must have been decoded already):
// one item per list entry, nullopt for an entry without "values". Returns
// nullopt when the body has no "presets" list. Where a key repeats, the
// last one counts, as in the decoded value.
std::optional<std::vector<std::optional<std::string>>> PresetValueTexts(std::string_view body);

}  // namespace tx::api

#endif  // TX_API_DEVICES_H_
