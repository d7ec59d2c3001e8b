// The Android TV driver (kind "androidtv"): attaches Android TV and Google
// TV sets, and Android projectors, whose network debugging is on. They are
// added by address; the driver finds none by itself.
//
// Thread safety: a Driver holds only its options; Attach may run on any
// thread at once.
#ifndef TX_DRIVERS_ANDROIDTV_DRIVER_H_
#define TX_DRIVERS_ANDROIDTV_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/androidtv/tv.h"

namespace tx::androidtv {

class Driver : public core::Driver {
 public:
  explicit Driver(TVOptions options = {}) : opt_(std::move(options)) {}

  // Never fails; the stored extra values are not read.
  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  // Always empty.
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "androidtv"; }
  std::string Label() const override { return "Android TV (developer mode)"; }

 private:
  TVOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_DRIVER_H_
