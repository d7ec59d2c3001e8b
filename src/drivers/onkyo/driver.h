// The receiver driver (kind "onkyo"): attaches Onkyo, Pioneer and Integra
// receivers and finds them on the local network, by the eISCP discovery
// broadcast and by a port scan.
//
// Thread safety: a Driver holds only its options; Attach and Discover may
// run on any thread at once.
#ifndef TX_DRIVERS_ONKYO_DRIVER_H_
#define TX_DRIVERS_ONKYO_DRIVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/model.h"
#include "drivers/onkyo/receiver.h"
#include "netutil/scan.h"

namespace tx::onkyo {

// The model text of a receiver that answered the port scan only.
inline constexpr char kUnknownModel[] = "Onkyo / Pioneer receiver";

struct DriverOptions {
  ReceiverOptions receiver;  // for every attached receiver; also the clock and dialer here

  // The seams to the local network. Empty: the netutil functions.
  std::function<std::vector<std::string>()> broadcasts;
  netutil::PortScanner scan;

  int discovery_port = 60128;     // where broadcasts and scans go
  Duration answer_wait = 1500ms;  // UDP answers are read this long after the last send
  Duration scan_dial = 700ms;     // per-host dial of the port scan
  Duration identify_dial = 1s;
  Duration identify_write = 1s;
  Duration identify_read = 1200ms;  // after the write
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return 60128; }
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "onkyo"; }
  std::string Label() const override { return "Onkyo / Pioneer / Integra receiver"; }

  // Asks `host` for its model over TCP; kUnknownModel when it does not say.
  std::string Identify(const Context& ctx, const std::string& host);

 private:
  std::vector<core::Found> DiscoverUDP(const Context& ctx);

  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_DRIVER_H_
