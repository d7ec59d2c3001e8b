// The WiZ driver (kind "wiz"): attaches WiZ lights and plugs and finds them
// on the local network by a broadcast of the system-configuration question.
//
// Thread safety: a Driver holds only its options; Attach and Discover may
// run on any thread at once.
#ifndef TX_DRIVERS_WIZ_DRIVER_H_
#define TX_DRIVERS_WIZ_DRIVER_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model.h"
#include "drivers/wiz/protocol.h"
#include "drivers/wiz/wiz.h"
#include "netutil/udp.h"

namespace tx::wiz {

// The most devices one discovery lists; it stops reading once it has them.
inline constexpr size_t kMaxDiscovered = 256;

struct DriverOptions {
  WizOptions wiz;  // for every attached device; its clock also times discovery

  // The seam to the local network. Empty: netutil::Broadcasts.
  std::function<std::vector<std::string>()> broadcasts;

  Duration discovery_read = 2s;  // answers are read this long after the sends
  // Sees every datagram discovery reads, in order (for tests).
  std::function<void(const netutil::Datagram&)> on_answer;
};

class Driver : public core::Driver {
 public:
  explicit Driver(DriverOptions options = {});

  Result<std::shared_ptr<core::Instance>> Attach(const core::DeviceConfig& config,
                                                 core::Hub& hub) override;
  int DefaultPort() const override { return kPort; }
  // Sends the question to every broadcast address and reads the answers for
  // the whole read time, which the context does not shorten, or until
  // kMaxDiscovered devices answered. Each answer is decided as it arrives
  // (see Finds) and not kept.
  std::vector<core::Found> Discover(const Context& ctx) override;
  std::string Kind() const override { return "wiz"; }
  std::string Label() const override { return "WiZ light or plug"; }

 private:
  DriverOptions opt_;
};

// The driver with its production settings, for the registry.
std::shared_ptr<core::Driver> NewDriver();

}  // namespace tx::wiz

#endif  // TX_DRIVERS_WIZ_DRIVER_H_
