// A driver's view of the hub: the operations through which a driver
// instance publishes and changes its records, reads them back, keeps its
// own settings in the stored device's "extra" map and moves its device to
// another address. HubSink forwards to a Hub; tests use a recording one, so
// a driver can be tested without a hub.
//
// Thread safety: implementations may be called from any thread, never from
// inside a change function given to Update.
#ifndef TX_CORE_SINK_H_
#define TX_CORE_SINK_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"

namespace tx::core {

class Hub;

class Sink {
 public:
  virtual ~Sink() = default;
  // Adds or replaces the record under d.id, owned by config `owner`.
  virtual void Publish(const std::string& owner, core::Device d) = 0;
  // Edits one record in place; `change` may neither call the sink nor block.
  virtual void Update(const std::string& id, const std::function<void(core::Device&)>& change) = 0;
  // Merges `keys` (an object) into caps[cap]; never deletes.
  virtual void SetCap(const std::string& id, const std::string& cap, const Json& keys) = 0;
  // Sets online and error ("" clears it).
  virtual void SetOnline(const std::string& id, bool online, const std::string& error) = 0;
  // A copy of the record, or nothing.
  virtual std::optional<core::Device> Device(const std::string& id) = 0;
  // A copy of caps[cap] of the record, or nothing when the record or the
  // capability is absent. This default copies the whole record first.
  virtual std::optional<Json> Cap(const std::string& id, const std::string& cap);

  // Stores extra[key] = value for the config. A failed save is not returned:
  // the device's record tells the household (Device::unsaved, Hub::SetExtra).
  virtual void SetExtra(const std::string& config_id, const std::string& key,
                        const std::string& value) = 0;
  // Stores extra[key] = change(the value now, "" when absent) for the config
  // in one store update, so that no other change comes between the read
  // and the write; nothing is stored when `change` gives the value back.
  // `change` may run more than once, and neither calls the sink nor blocks.
  // A failed save is not returned (as SetExtra).
  virtual void ChangeExtra(const std::string& config_id, const std::string& key,
                           const std::function<std::string(const std::string& now)>& change) = 0;
  // Removes extra[key] of the config (nothing happens when it is absent).
  virtual void DeleteExtra(const std::string& config_id, const std::string& key) = 0;
  // A copy of the config's stored extra map as it is now (later changes, a
  // user's included, show here); empty for an unknown config.
  virtual std::map<std::string, std::string> Extras(const std::string& config_id) = 0;
  // Moves the stored device to `host` and attaches it anew there, which
  // closes the calling instance (safe from the instance's own tasks).
  virtual Status SetHost(const std::string& id, const std::string& host) = 0;
};

// A Sink that forwards to `hub`, which must outlive it.
std::unique_ptr<Sink> HubSink(Hub& hub);

}  // namespace tx::core

#endif  // TX_CORE_SINK_H_
