// The real LAN operations behind the seams. See lan_seams.h.
#include "netutil/lan_seams.h"

#include "netutil/mac.h"
#include "netutil/wol.h"

namespace tx::netutil {

void LANSeams::FillDefaults() {
  // This is checked before `dial` is filled, so only a caller-set `dial` gets wrapped. If `dial`
  // were filled first, the wrapper would always surround DialWS with no check of its own.
  if (!dial_checked && dial) {
    dial_checked = [d = dial](const Context& ctx, const std::string& url, Duration timeout,
                              const PeerCheck& check) -> Result<std::unique_ptr<WS>> {
      Result<std::unique_ptr<WS>> ws = d(ctx, url, timeout);
      // A failed dial, an absent check, or a URL other than wss: returns the dial's result
      // unchanged.
      if (!ws || !check || !url.starts_with("wss:")) return ws;
      // When the check rejects the certificate print, the socket is closed, the close's result is
      // dropped, and the check's error is returned.
      if (Status s = check((*ws)->PeerCertPrint()); !s) {
        (void)(*ws)->Close();
        return Fail(s.error());
      }
      return ws;
    };
  }
  if (!dial_checked) {
    dial_checked = [c = clock](const Context& ctx, const std::string& url, Duration timeout,
                               const PeerCheck& check) {
      return DialWS(ctx, url, timeout, c, check);
    };
  }
  if (!dial) {
    dial = [c = clock](const Context& ctx, const std::string& url, Duration timeout) {
      return DialWS(ctx, url, timeout, c, nullptr);
    };
  }
  if (!mac_of) mac_of = [](const std::string& host) { return MACOf(host); };
  if (!neighbour_mac) neighbour_mac = SystemNeighbourMAC;
  if (!wake_on_lan) wake_on_lan = [](const std::string& mac) { return WakeOnLAN(mac); };
}

}  // namespace tx::netutil
