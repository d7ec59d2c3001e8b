// The Hub: the live device records, the driver instances attached to the
// stored devices, the road of every command, the event bus and polling.
//
// Thread safety: every operation may be called from any thread. The hub
// lock (a reader-writer lock) guards the records, the instance entries and
// the owner map; it is never held while the hub calls a driver (Attach,
// Command, Poll, Close, Discover, Debug), the store, or emits an event, and
// the store's lock is never held while it is taken. A change function given
// to Update runs under the write lock and may neither call the hub nor block.
#ifndef TX_CORE_HUB_H_
#define TX_CORE_HUB_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/activities.h"
#include "core/cec.h"
#include "core/config.h"
#include "core/events.h"
#include "core/model.h"
#include "core/netwatch.h"
#include "core/store.h"

namespace tx::core {

// Timings of the hub's own loops; tests shorten nothing, they use a
// FakeClock instead.
struct HubOptions {
  Clock* clock = &Clock::Real();
  Duration poll_interval = 5s;   // poll loop tick
  Duration watch_window = 30s;   // polling goes on this long after a sign of life
  Duration discover_limit = 6s;  // every driver's Discover ends by then
  Duration discover_grace = 1s;  // after the limit, for searches to hand back their finds
  // The network watch: its networks, probe and timings (its clock is the
  // hub's). Tests of the hub's own rules turn it off; every attach then
  // comes from AddDevice, SetHost or AttachConfig.
  bool watch_network = true;
  NetWatchOptions net_watch;
  ActivityTimings activity_timings;
  CecTimings cec_timings;
};

// AddDevice's refusal of a port outside 0..65535 (0 means the driver's own).
inline constexpr char kBadPort[] = "the port must be between 1 and 65535, or left out";

// "device" events of one record that the hub hands out within a second. A
// record that changes faster than any real device does has its further
// changes of that second coalesced: the latest one waits and goes out once
// the second is over, so every stream ends with the record's latest state
// without being flooded. Its removal drops what waits.
inline constexpr size_t kDeviceEventsPerSecond = 50;

// The refusal of an operation on a device ID that the hub does not know.
const Error& ErrNoSuchDevice();

// The note (Device::unsaved) of a device whose settings are not in
// "hub.json" (its driver's save failed, or a secret of it could not be
// sealed), with why.
std::string UnsavedText(const std::string& why);

// Which user overrides SetMeta changes; absent fields stay as they are.
struct MetaChange {
  std::optional<std::string> name;
  std::optional<std::string> room;
  std::optional<bool> hidden;
  std::optional<std::vector<std::string>> hidden_apps;
};

// A subscription to the bus. Cancel removes it (harmless to repeat).
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual EventQueue& queue() = 0;
  virtual void Cancel() = 0;
};

class Hub {
 public:
  // Publishes an offline placeholder for every stored device, runs the first
  // network check and starts the hub's loops. `store` must outlive the hub.
  static std::unique_ptr<Hub> New(Store* store, HubOptions options = {});

  // Stops every loop and task the hub started and joins them, then closes
  // every attached instance.
  ~Hub();

  Store& store() { return *store_; }
  Clock& clock() { return *options_.clock; }

  // ---- For drivers. Calls from an instance whose owner has no instance
  // entry (detached, removed) are ignored.

  // Adds or replaces the record under d.id, owned by config `owner`, with the
  // user's overrides applied; emits "device" (paced like Update).
  void Publish(const std::string& owner, Device d);
  // Edits one record in place under the write lock; emits "device" only when
  // the record changed (paced: kDeviceEventsPerSecond). Nothing happens for
  // an unknown ID.
  void Update(const std::string& id, const std::function<void(Device&)>& change);
  // Merges `keys` (an object) into caps[cap]; never deletes. A non-finite
  // number is stored as null.
  void SetCap(const std::string& id, const std::string& cap, const Json& keys);
  // Sets online and error ("" clears it).
  void SetOnline(const std::string& id, bool online, const std::string& error);
  // Sets extra[key] of the stored config(s) with this ID. A save error is
  // logged and returned (the change stays in memory), and the device's
  // record tells it (Device::unsaved) until a save works. When every such
  // config holds that value already, nothing is changed or saved.
  Status SetExtra(const std::string& config_id, const std::string& key, const std::string& value);
  // Sets extra[key] of the stored config(s) with this ID to what `change`
  // makes of its value ("" when absent), read and written in one store
  // update; when it changes no value, nothing is saved. `change` may run
  // more than once and must neither call the hub nor block. A save error is
  // handled as by SetExtra.
  Status ChangeExtra(const std::string& config_id, const std::string& key,
                     const std::function<std::string(const std::string& now)>& change);
  // Removes extra[key] from the stored config(s) with this ID, so the key is
  // absent rather than "". A save error is handled as by SetExtra.
  Status DeleteExtra(const std::string& config_id, const std::string& key);
  // A copy of the extra map of the stored config with this ID (the last one,
  // should there be several) as the store holds it now, so a running
  // instance sees its own and the user's later changes; empty when none.
  std::map<std::string, std::string> Extras(const std::string& config_id) const;
  // A deep copy of the record, or nothing.
  std::optional<core::Device> Device(const std::string& id) const;
  // A copy of caps[cap] of the record, numbers as floats as in Device();
  // nothing when the record or the capability is absent. Copies only that
  // capability, not the record.
  std::optional<Json> Cap(const std::string& id, const std::string& cap) const;

  // ---- For the API and the rest of the core.

  // Deep copies of all records sorted by room, then lower-cased name, then ID.
  std::vector<core::Device> Devices() const;
  // The JSON array of ToJson of every record of Devices(), in its order, as
  // compact JSON text; built from texts kept per record, copying none.
  std::string DevicesJSON() const;
  // The compact JSON text of ToJson of the record as Device() would give
  // it (the text of its last "device" event); null for an unknown ID.
  std::shared_ptr<const std::string> DeviceJSON(const std::string& id) const;
  // A user's command. Errors: "no such device", the not-connected text, or
  // the instance's own error unchanged.
  Status Command(const std::string& id, const core::Command& cmd);
  // Stores and attaches a device; returns the stored config (an existing one
  // for the same driver and host), or the refusal, save or attach error.
  // The network view is sent again when the change altered it.
  Result<DeviceConfig> AddDevice(DeviceConfig config);
  // Removes the device's whole instance (all its records) and stored config.
  // Errors: ErrNoSuchDevice, or the save's error once the device is gone
  // from memory.
  Status RemoveDevice(const std::string& id);
  // Moves a stored device to a new host and re-attaches it; the network
  // view is sent again when that altered it. The device's own host again
  // moves nothing: an attached instance that is a Rechecker is asked to
  // check the device there again, and its error is returned.
  Status SetHost(const std::string& id, const std::string& host);
  // Changes the user's overrides and applies them to the live record. The
  // "device" event goes out first, then "network" when the view changed
  // (a hidden device leaves its place's count). Errors: ErrNoSuchDevice, or
  // the save's error after the change was applied in memory.
  Status SetMeta(const std::string& id, const MetaChange& change);
  // The debug dump: "Device state:\n", the record indented, "\n", and the
  // instance's Debug text after a blank line when it has one.
  Result<std::string> Debug(const std::string& id);
  // Runs every driver's Discover at once (at most 6 s) and returns the finds
  // sorted by driver and host, with "added" marked. Returns at most
  // discover_grace after the limit, or once `ctx` is cancelled, with what the
  // searches that ended by then found; the others are left to end on their
  // own.
  std::vector<Found> Discover(const Context& ctx);

  // ---- Event bus and polling.

  // A new queue that receives every event from now on; marks the hub watched.
  std::shared_ptr<Subscription> Subscribe();
  // Offers the event to every subscriber without waiting.
  void Emit(const std::string& type, OrderedJson data);
  // Notes a sign that somebody looks at the hub: polling runs for the next
  // 30 s.
  void Watching();
  // Asks every attached instance to poll now (skipping those still polling).
  void PollNow();

  // ---- Network view and places.

  // The current network view.
  NetState Network();
  // Runs one network search (on the calling thread) unless one runs.
  void SearchNetwork();
  // The user says the computer is at the place of this current network.
  void ConfirmNetwork(const std::string& cidr);
  // Stores, changes or (with an empty name) removes a place's name.
  Status NamePlace(const std::string& cidr, const std::string& name);

  // ---- Activities and the sleep timer.

  // Validates, normalises and stores the whole list of activities.
  Status SetActivities(std::vector<Activity> list);
  // The stored activities, never "all-off".
  std::vector<Activity> Activities();
  // Starts an activity on a task of its own; "no such activity" for an unknown ID.
  Status RunActivity(const std::string& id);
  // Progress of the running or the last activity.
  ActivityState ActivityStatus();
  // 1 to 600 minutes start the sleep timer, 0 stops it.
  Status SetTimer(int minutes, const std::string& activity);
  // The running timer's state, or the zero state.
  TimerState Timer();

  // ---- Internal to the core (network watch, activities, timer, CEC guard).

  // A command sent by the core itself; every look-up failure is "no such device".
  Status Run(const std::string& id, const core::Command& cmd);
  // Attaches a stored config unless an entry exists; returns the attach error.
  Status AttachConfig(const DeviceConfig& config);
  // Closes and forgets the instance of a config; its records show offline.
  void Detach(const std::string& config_id);
  // Whether the config has an entry (reserved or attached).
  bool Attached(const std::string& config_id) const;

  // Counters of the poll loop, so that tests stepping a FakeClock can tell
  // when a tick is over: ticks finished, Poll tasks started, Poll calls
  // returned. Each value only grows.
  struct PollStats {
    uint64_t ticks = 0;
    uint64_t started = 0;
    uint64_t finished = 0;
  };
  PollStats PollStatsForTest() const;
  // How many subscriptions are open.
  size_t SubscriberCount() const;

 private:
  explicit Hub(Store* store, HubOptions options);
  Status ChangeExtras(const std::string& config_id,
                      const std::function<void(std::map<std::string, std::string>&)>& change);
  struct Impl;
  friend struct Impl;

  Store* store_;
  HubOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tx::core

#endif  // TX_CORE_HUB_H_
