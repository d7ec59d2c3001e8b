// The receiver's view of the hub: the few operations through which it
// publishes and changes its records and reads them back.
//
// Thread safety: implementations may be called from any thread.
#ifndef TX_DRIVERS_ONKYO_SINK_H_
#define TX_DRIVERS_ONKYO_SINK_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/model.h"

namespace tx::core {
class Hub;
}

namespace tx::onkyo {

// What a receiver needs of the hub: publishing its records, changing them
// and reading them back. HubSink forwards to a core::Hub; tests record.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Publish(const std::string& owner, core::Device d) = 0;
  virtual void Update(const std::string& id, const std::function<void(core::Device&)>& change) = 0;
  virtual void SetCap(const std::string& id, const std::string& cap, const Json& keys) = 0;
  virtual void SetOnline(const std::string& id, bool online, const std::string& error) = 0;
  virtual std::optional<core::Device> Device(const std::string& id) = 0;
};

// A Sink that forwards to `hub`, which must outlive it.
std::unique_ptr<Sink> HubSink(core::Hub& hub);

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_SINK_H_
