// The Samsung TV driver (kind "samsungtv"): attaches Tizen TVs and finds
// them on the local network by SSDP, keeping the answers whose REST
// endpoint shows a Samsung TV.
//
// Thread safety: a Driver holds only its options; Attach and Discover may
// run on any thread at once.
#ifndef TX_DRIVERS_SAMSUNGTV_DRIVER_H_
#define TX_DRIVERS_SAMSUNGTV_DRIVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/model.h"
#include "drivers/samsungtv/tv.h"
#include "netutil/ssdp.h"

namespace tx::samsungtv {

// Runs one SSDP search for `st` for `wait` under the context.
using SSDPSearcher = std::function<std::vector<netutil::SSDPResponse>(
    const Context& ctx, const std::string& st, Duration wait)>;

struct DriverOptions {
  TVOptions tv;           // for every attached TV
  SSDPSearcher ssdp;      // empty: netutil::SSDPSearch
  int rest_port = kPort;  // where each answer's REST endpoint is asked
  Duration search_wait = 2s;
  Duration rest_timeout = 3s;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kTLSPort; }
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "samsungtv"; }
  std::string Label() const override { return "Samsung TV (Tizen, 2016+)"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::samsungtv

#endif  // TX_DRIVERS_SAMSUNGTV_DRIVER_H_
