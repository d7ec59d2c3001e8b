// The real LAN operations behind the seams. See lan_seams.h.
#include "netutil/lan_seams.h"

#include "netutil/mac.h"
#include "netutil/wol.h"

namespace tx::netutil {

void LANSeams::FillDefaults() {
  if (!dial) {
    dial = [c = clock](const std::string& url, Duration timeout) {
      return DialWS(url, timeout, c);
    };
  }
  if (!mac_of) mac_of = [](const std::string& host) { return MACOf(host); };
  if (!wake_on_lan) wake_on_lan = [](const std::string& mac) { return WakeOnLAN(mac); };
}

}  // namespace tx::netutil
