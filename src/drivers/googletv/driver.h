// The Google TV driver (kind "googletv"): attaches Android TV and Google TV
// sets through their remote-control service and finds them on the local
// network, by an mDNS browse for the remote service and by a port scan of
// its port.
//
// Thread safety: a Driver holds only its options; Attach and Discover may
// run on any thread at once.
#ifndef TX_DRIVERS_GOOGLETV_DRIVER_H_
#define TX_DRIVERS_GOOGLETV_DRIVER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/model.h"
#include "drivers/googletv/mdns.h"
#include "drivers/googletv/tv.h"
#include "drivers/googletv/wire.h"
#include "netutil/scan.h"

namespace tx::googletv {

// The note every find carries.
inline constexpr char kFoundNote[] = "you'll type a code the TV shows";

struct DriverOptions {
  // The seams to the local network. Empty: MdnsBrowse to the mDNS group,
  // and netutil::ScanPort.
  Browser browse;
  netutil::PortScanner scan;

  Duration browse_wait = 2s;
  Duration scan_dial = 600ms;  // per host

  // What attached TVs use; their empty browse and scan seams take the two
  // above.
  TVOptions tv;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  // Publishes the TV's offline record and starts its connection; never
  // fails.
  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kRemotePort; }
  // Browses, then scans port 6466; one find per address, port 6466, named
  // by mDNS or "Android TV", with kFoundNote.
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "googletv"; }
  std::string Label() const override { return "Android TV / Google TV"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_DRIVER_H_
