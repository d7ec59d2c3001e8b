// One attached WiZ light or plug: the module-name question at attach (asked
// again by polls until answered, and kept in the stored settings once
// learned), its state reads and its switch and brightness commands, each a
// request of its own over UDP. Also the request function itself.
//
// Thread safety: Command, Poll and Close may be called from any thread at
// once; each request opens its own socket, and every record change goes
// through the sink. Once Close has been called no record changes, and when
// it returns the first poll has ended.
#ifndef TX_DRIVERS_WIZ_WIZ_H_
#define TX_DRIVERS_WIZ_WIZ_H_

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/wiz/protocol.h"

namespace tx::wiz {

// Asks the device at `host` (port kPort) one question from a socket of its
// own, connected to it, so that only the device's own datagrams count. Up
// to three attempts, each sending the request and waiting `attempt` (on
// ctx's clock) for a reply that decodes; returns the reply's "result".
// Fails with "the light said: <message>" for a refusal, with kNoAnswer
// after three attempts, with the socket's error when it cannot be opened,
// and with ctx's error once ctx ends.
Result<Json> Ask(const Context& ctx, const std::string& host, const std::string& method,
                 const Json& params, Duration attempt);

struct WizOptions {
  Clock* clock = &Clock::Real();
  Duration attempt = 700ms;  // the wait for a reply to one datagram
};

class Wiz : public core::Instance {
 public:
  // Learns the module name (from the stored settings, else by asking, at
  // most three attempts), publishes the record through `sink` and starts the
  // first poll on a task of its own. Never fails.
  static std::shared_ptr<Wiz> Start(const core::DeviceConfig& config,
                                    std::unique_ptr<core::Sink> sink, WizOptions options);
  ~Wiz() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // Asks for the module name first while it is unknown; once learned it is
  // stored and the record takes the kind, name and capabilities it gives.
  void Poll() override;

 private:
  Wiz(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, WizOptions options);

  Result<Json> Ask(const std::string& method, const Json& params);
  // Takes a module name learned by a poll: stores it and fixes the record.
  void Learn(const std::string& module);

  const WizOptions opt_;
  const std::string host_;
  const bool named_;  // the user named the device

  std::mutex mu_;
  std::string module_;  // guarded by mu_; "" until learned

  core::Scaffold life_;  // the first poll runs on its tasks
};

}  // namespace tx::wiz

#endif  // TX_DRIVERS_WIZ_WIZ_H_
