// The Kodi driver (kind "kodi"): attaches Kodi media centers and finds
// them on the local network by a port scan and a JSON-RPC ping.
//
// Thread safety: a Driver holds only its options and its HTTP client;
// Attach and Discover may run on any thread at once.
#ifndef TX_DRIVERS_KODI_DRIVER_H_
#define TX_DRIVERS_KODI_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/kodi/jsonrpc.h"
#include "drivers/kodi/kodi.h"
#include "netutil/scan.h"

namespace tx::kodi {

// The note of a Kodi found that wants its web login.
inline constexpr char kLoginNote[] = "Needs Kodi's web server username and password";

struct DriverOptions {
  KodiOptions kodi;  // for every attached Kodi; its client is made when empty

  // The seam to the local network. Empty: netutil::ScanPort.
  netutil::PortScanner scan;

  int discovery_port = kPort;  // scanned and pinged
  Duration scan_dial = 600ms;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "kodi"; }
  std::string Label() const override { return "Kodi media center"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::kodi

#endif  // TX_DRIVERS_KODI_DRIVER_H_
