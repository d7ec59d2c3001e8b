// Attach of Android TVs. See driver.h.
#include "drivers/androidtv/driver.h"

namespace tx::androidtv {

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(TV::Start(config, core::HubSink(hub), opt_));
}

std::vector<core::Found> Driver::Discover(const Context& ctx) {
  (void)ctx;
  return {};
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::androidtv
