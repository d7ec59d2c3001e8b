// TCP port scans of the local /24 networks.
//
// A scan dials every host 1..254 of each prefix, at most 96 dials in flight
// from the calling thread, and returns the hosts that accepted. Nothing is
// sent or read; each accepted connection is closed at once.
//
// Thread safety: every function may be called from any thread at once.
#ifndef TX_NETUTIL_SCAN_H_
#define TX_NETUTIL_SCAN_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "netutil/addr.h"

namespace tx::netutil {

// The signature of ScanPort, for callers that take the scan as a seam.
using PortScanner =
    std::function<std::vector<std::string>(const Context& ctx, int port, Duration timeout)>;

// Scans the prefixes of LocalSubnets(facts) on `port`; returns the hosts (no
// port) that accepted, sorted with ipLess. Never fails; a cancelled context
// stops new dials and the hosts found so far are returned.
std::vector<std::string> ScanPort(const Context& ctx, int port, Duration timeout,
                                  const HostFacts& facts = SystemFacts());

// As ScanPort, over the given prefixes ("192.168.1." -> hosts .1 to .254).
std::vector<std::string> ScanPrefixes(const Context& ctx, const std::vector<std::string>& prefixes,
                                      int port, Duration timeout);

// The sort order of scan results: numeric when both are IPv4 text, plain
// text order otherwise.
bool ipLess(std::string_view a, std::string_view b);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_SCAN_H_
