// Wake-on-LAN: the magic packet to every broadcast address, ports 9 and 7.
//
// Thread safety: WakeOnLAN may be called from any thread at once.
#ifndef TX_NETUTIL_WOL_H_
#define TX_NETUTIL_WOL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netutil/addr.h"

namespace tx::netutil {

// The 102-byte magic packet for a MAC address in any accepted form, or an
// error "that isn't a MAC address".
Result<std::string> MagicPacket(std::string_view mac);

// The wake-up targets: "255.255.255.255", then the directed broadcast of
// every LocalNets network.
std::vector<std::string> WakeTargets(const HostFacts& facts = SystemFacts());

// Sends the magic packet to every target of WakeTargets(facts) on port 9 and
// then port 7. Fails with "that isn't a MAC address" (nothing sent) or, when
// no write succeeded, "couldn't send the wake-up signal".
Status WakeOnLAN(std::string_view mac, const HostFacts& facts = SystemFacts());

// As WakeOnLAN, to the given dotted IPv4 targets and ports (each target on
// each port, in order; a failing one does not stop the others).
Status WakeOnLANTo(std::string_view mac, const std::vector<std::string>& targets,
                   const std::vector<int>& ports);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_WOL_H_
