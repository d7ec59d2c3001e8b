// The LAN operations a device instance needs (opening a WebSocket, looking
// up a MAC address, sending a wake-up packet) and its clock, each
// replaceable so that tests reach fake peers and never the real network.
//
// Thread safety: a filled LANSeams is immutable; its functions may be
// called from any thread at once.
#ifndef TX_NETUTIL_LAN_SEAMS_H_
#define TX_NETUTIL_LAN_SEAMS_H_

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netutil/ws.h"

namespace tx::netutil {

// Opens a WebSocket to `url` within `timeout`; gives up once `ctx` ends.
using WSDialer = std::function<Result<std::unique_ptr<WS>>(
    const Context& ctx, const std::string& url, Duration timeout)>;
// As WSDialer, with the TLS peer judged by `check` (see DialWS).
using WSCheckedDialer = std::function<Result<std::unique_ptr<WS>>(
    const Context& ctx, const std::string& url, Duration timeout, const PeerCheck& check)>;

struct LANSeams {
  Clock* clock = &Clock::Real();
  WSDialer dial;  // empty: DialWS on `clock`
  // Empty: DialWS on `clock` with the check; when only `dial` is set (a
  // test's), `dial` with the check made on the open socket.
  WSCheckedDialer dial_checked;
  // The MAC address of an IPv4 host, or "". Empty: MACOf.
  std::function<std::string(const std::string& host)> mac_of;
  // What this computer's neighbour table lists for an IPv4 address, or ""
  // (never asks the host). Empty: SystemNeighbourMAC.
  std::function<std::string(const std::string& ip)> neighbour_mac;
  // Sends the wake-up packet. Empty: WakeOnLAN.
  std::function<Status(const std::string& mac)> wake_on_lan;

  // Fills the empty seams with the real operations.
  void FillDefaults();
};

}  // namespace tx::netutil

#endif  // TX_NETUTIL_LAN_SEAMS_H_
