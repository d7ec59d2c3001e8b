// Placeholders until the scan, SSDP, MAC, wake-up and WebSocket code lands.
#include "netutil/conn.h"
#include "netutil/mac.h"
#include "netutil/scan.h"
#include "netutil/ssdp.h"
#include "netutil/wol.h"
#include "netutil/ws.h"

namespace tx::netutil {

// Every function here returns a fixed result without touching the network or the system: empty
// lists and strings, or a failure.
std::vector<std::string> ScanPort(const Context&, int, Duration, const HostFacts&) { return {}; }
std::vector<std::string> ScanPrefixes(const Context&, const std::vector<std::string>&, int,
                                      Duration) {
  return {};
}
bool ipLess(std::string_view a, std::string_view b) { return a < b; }
std::vector<SSDPResponse> SSDPSearch(const Context&, const std::string&, Duration,
                                     const SSDPTarget&) {
  return {};
}
std::string NormalizeMAC(std::string_view) { return ""; }
// One default-made set, built on first use and shared by every caller.
const MACSources& SystemMACSources() {
  static const MACSources s;
  return s;
}
MACTraceResult MACTrace(std::string_view, const MACSources&) { return {}; }
std::string MACOf(std::string_view, const MACSources&) { return ""; }
Result<std::string> RunCommand(const std::vector<std::string>&, Duration) {
  return Fail(Error("not built yet"));
}
std::string arpLookup(std::string_view, const MACSources&) { return ""; }
// Built from an empty string and the text "no answer".
CastMAC castMACWhy(std::string_view, const MACSources&) { return {"", "no answer"}; }
// Fails for any input, including a well-formed address.
Result<std::string> MagicPacket(std::string_view) {
  return Fail(Error("that isn't a MAC address"));
}
// Always the one limited-broadcast address, whatever the host facts say.
std::vector<std::string> WakeTargets(const HostFacts&) { return {"255.255.255.255"}; }
// Fails regardless of the address given.
Status WakeOnLAN(std::string_view, const HostFacts&) {
  return Fail(Error("couldn't send the wake-up signal"));
}
Result<std::unique_ptr<WS>> DialWS(std::string_view, Duration, Clock*) {
  return Fail(Error("not built yet"));
}

}  // namespace tx::netutil
