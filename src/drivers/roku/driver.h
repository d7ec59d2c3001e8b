// The Roku driver (kind "roku"): attaches Roku players and TVs and finds
// them on the local network, by SSDP and by a port scan.
//
// Thread safety: a Driver holds only its options and its HTTP client;
// Attach and Discover may run on any thread at once.
#ifndef TX_DRIVERS_ROKU_DRIVER_H_
#define TX_DRIVERS_ROKU_DRIVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/roku/ecp.h"
#include "drivers/roku/roku.h"
#include "netutil/scan.h"
#include "netutil/ssdp.h"

namespace tx::roku {

// The signature of netutil::SSDPSearch without its target.
using SSDPSearcher = std::function<std::vector<netutil::SSDPResponse>(
    const Context& ctx, const std::string& st, Duration wait)>;

struct DriverOptions {
  RokuOptions roku;  // for every attached Roku; its client is made when empty

  // The seams to the local network. Empty: the netutil functions.
  SSDPSearcher ssdp;
  netutil::PortScanner scan;

  int discovery_port = kPort;  // scanned and asked for device-info
  Duration ssdp_wait = 2s;
  Duration scan_dial = 600ms;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "roku"; }
  std::string Label() const override { return "Roku player / Roku TV"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::roku

#endif  // TX_DRIVERS_ROKU_DRIVER_H_
