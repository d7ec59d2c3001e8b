// The Sonos driver (kind "sonos"): attaches Sonos speakers and finds them on
// the local network by an SSDP search, naming each from its device
// description.
//
// Thread safety: a Driver holds only its options and its client; Attach and
// Discover may run on any thread at once.
#ifndef TX_DRIVERS_SONOS_DRIVER_H_
#define TX_DRIVERS_SONOS_DRIVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/sonos/soap.h"
#include "drivers/sonos/speaker.h"
#include "netutil/ssdp.h"

namespace tx::sonos {

// The signature of netutil::SSDPSearch without its target.
using SSDPSearcher = std::function<std::vector<netutil::SSDPResponse>(
    const Context& ctx, const std::string& st, Duration wait)>;

struct DriverOptions {
  SpeakerOptions speaker;  // for every attached speaker; its client is made when empty
  ClientOptions client;    // for that client
  SSDPSearcher ssdp;       // empty: netutil::SSDPSearch
  Duration ssdp_wait = 2s;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  // One search, then the description of each answering address in turn;
  // when the context ends no further description starts, and the one under
  // way ends with it.
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "sonos"; }
  std::string Label() const override { return "Sonos speaker"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::sonos

#endif  // TX_DRIVERS_SONOS_DRIVER_H_
