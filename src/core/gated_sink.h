// The hub calls of one driver instance, dropped once the instance closes:
// after Close nothing more is published or stored for it, whichever of its
// tasks still runs.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_CORE_GATED_SINK_H_
#define TX_CORE_GATED_SINK_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/model.h"
#include "core/sink.h"

namespace tx::core {

class GatedSink {
 public:
  // Calls go to `sink` for the device and stored device `id`.
  GatedSink(std::unique_ptr<Sink> sink, std::string id);

  // Drops every later change and store.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

  // Sink calls for the instance's device, while open.
  void Publish(Device d);
  void Update(const std::function<void(Device&)>& change);
  void SetCap(const std::string& cap, const Json& keys);
  void SetExtra(const std::string& key, const std::string& value);

  // Reads, also once closed: the published record and the stored "mac"
  // extra as it is now, normalised ("" when none is stored).
  std::optional<Device> Read();
  std::string StoredMAC();

 private:
  const std::unique_ptr<Sink> sink_;
  const std::string id_;
  std::atomic<bool> closed_{false};
};

}  // namespace tx::core

#endif  // TX_CORE_GATED_SINK_H_
