// The Shelly driver (kind "shelly"): attaches Shelly relays, plugs, dimmers
// and bulbs and finds them on the local network by a port scan.
//
// Thread safety: a Driver holds only its options and its HTTP client;
// Attach and Discover may run on any thread at once.
#ifndef TX_DRIVERS_SHELLY_DRIVER_H_
#define TX_DRIVERS_SHELLY_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/shelly/protocol.h"
#include "drivers/shelly/shelly.h"
#include "netutil/scan.h"

namespace tx::shelly {

struct DriverOptions {
  ShellyOptions shelly;  // for every attached Shelly and for discovery

  // The seam to the local network. Empty: netutil::ScanPort.
  netutil::PortScanner scan;

  int discovery_port = kPort;  // scanned and asked for "/shelly"
  Duration scan_dial = 400ms;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  // Scans the port, then probes the answering addresses one after another;
  // no probe starts once `ctx` ends, and a running one ends with it.
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "shelly"; }
  std::string Label() const override { return "Shelly plug, switch or dimmer"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::shelly

#endif  // TX_DRIVERS_SHELLY_DRIVER_H_
