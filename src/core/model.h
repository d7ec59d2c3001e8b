// The records and interfaces through which the hub core and the device
// drivers meet: the live device record, the stored device record, commands,
// choice entries, discovery finds, the Driver / Instance / Debugger
// interfaces, the shared refusal ErrUnsupported and the driver registry.
//
// Thread safety: the records are plain values. The registry is filled during
// start-up, before other threads exist, and only read afterwards.
#ifndef TX_CORE_MODEL_H_
#define TX_CORE_MODEL_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace tx::core {

class Hub;

// The live record of one controllable device.
struct Device {
  std::string id;
  std::string driver;  // kind of the owning driver
  std::string kind;  // "tv", "projector", "receiver", "speaker", "player", "light", "plug", "other"
  std::string name;
  std::string room;
  std::string model;
  std::string host;
  std::string parent;  // set on a receiver's zone 2
  bool online = false;
  std::string error;  // trouble text for the user
  // Set by the hub while "hub.json" lacks this device's settings: what the
  // household is told (UnsavedText). Apart from `error`, which is the
  // driver's own.
  std::string unsaved;
  bool hidden = false;
  std::vector<std::string> hidden_apps;
  // Capability name to an object of state keys (see caps.h).
  Json caps = Json::object();
};

// The record as JSON, keys in field order; "caps" is {} when empty.
OrderedJson ToJson(const Device& d);
// Reads a record from JSON; numbers inside caps become floats.
Result<Device> DeviceFromJson(const Json& j);
// A copy that shares nothing with `d` and in which every number in caps is
// a float (the form every record that leaves the hub takes).
Device DeepCopy(const Device& d);
// The compact JSON encoding, used to tell whether a record changed.
std::string Encode(const Device& d);

// One stored device, as kept in "hub.json" and handed to Attach.
struct DeviceConfig {
  std::string id;
  std::string driver;
  std::string host;
  int port = 0;  // 0: the driver's DefaultPort
  std::string name;
  std::map<std::string, std::string> extra;  // "mac", "key", "token", "user", "password", ...
};

OrderedJson ToJson(const DeviceConfig& c);

// The stored extra[key], or "" when it is absent.
std::string ExtraOf(const DeviceConfig& c, const std::string& key);
// The record a driver publishes when it attaches `c`: the stored ID and
// host, the stored name or `fallback_name` when that is empty, the driver
// kind and device family given, offline and with no capabilities yet.
Device NewRecord(const DeviceConfig& c, const std::string& driver, const std::string& kind,
                 const std::string& fallback_name);
Result<DeviceConfig> DeviceConfigFromJson(const Json& j);

// One command to one device. `cap` comes from the route, never from JSON.
struct Command {
  std::string cap;
  std::string action;
  Json value;  // null: absent

  // The value as text: numbers in shortest plain decimal (20, 0.5, -3, and
  // 1e21 as a 1 with 21 zeros), text unchanged, "" for anything else.
  std::string StringValue() const;
  // The value as a number: (value, true) for numbers, (0, false) otherwise,
  // numeric text included.
  std::pair<double, bool> FloatValue() const;
  // "cap.action", what drivers dispatch on.
  std::string Joined() const { return cap + "." + action; }
};

// {"action": ..., "value": ...}; "value" is left out when absent.
OrderedJson ToJson(const Command& c);
// Reads "action" and "value" (numbers as floats); cap stays empty.
Result<Command> CommandFromJson(const Json& j);

// One entry of a choice list inside a capability map.
struct Option {
  std::string id;
  std::string name;
};
OrderedJson ToJson(const Option& o);
// A list of options as the JSON list of {"id","name"} objects.
Json OptionsJson(const std::vector<Option>& options);

// One device found by discovery.
struct Found {
  std::string driver;
  std::string host;
  int port = 0;
  std::string name;
  std::string model;
  bool added = false;  // set by the hub, never by a driver
  std::string note;
};
OrderedJson ToJson(const Found& f);

// The one shared refusal: "this device doesn't support that". Drivers return
// it (bare or wrapped) for anything they do not handle; the API answers 400.
const Error& ErrUnsupported();

// The running driver instance of one stored device.
class Instance {
 public:
  virtual ~Instance() = default;
  // Stops the instance's tasks and connections.
  virtual void Close() = 0;
  // Carries out one command for one of the instance's records. Returns
  // nothing on success, ErrUnsupported for what it lacks, another error on
  // failure.
  virtual Status Command(const std::string& device_id, const core::Command& cmd) = 0;
  // Refreshes the device's state. Never called twice at once for one instance.
  virtual void Poll() = 0;
};

// Optional second interface of an Instance: text for the debug dump.
class Debugger {
 public:
  virtual ~Debugger() = default;
  virtual std::string Debug() = 0;
};

// Optional interface of an Instance whose device the user vouches for by
// entering its stored address again: Recheck asks the device at the address
// once more, and keeps it as this device when it proves to be one (a Kodi
// that takes its login, on whichever network card). The error says why not.
class Rechecker {
 public:
  virtual ~Rechecker() = default;
  virtual Status Recheck() = 0;
};

// A stateless device driver, registered once under its kind.
class Driver {
 public:
  virtual ~Driver() = default;
  // Makes the running instance for one stored device; before returning
  // successfully it has published the config's record through hub.Publish.
  virtual Result<std::shared_ptr<Instance>> Attach(const DeviceConfig& config, Hub& hub) = 0;
  // The port used when a config's port is 0.
  virtual int DefaultPort() const = 0;
  // Searches the local network; returns as soon as ctx ends.
  virtual std::vector<Found> Discover(const Context& ctx) = 0;
  // The kind: a lower-case word that never changes ("onkyo").
  virtual std::string Kind() const = 0;
  // The name for people, shown in the add-device list.
  virtual std::string Label() const = 0;
};

// Files the driver under its kind with `placeholder_kind`, the family its
// stored devices show until an instance publishes them ("tv"; "other" for
// a driver whose devices are of several families): a new kind is appended
// to the order, a known kind keeps its place and its driver and family are
// replaced. Start-up only.
void Register(std::shared_ptr<Driver> driver, std::string placeholder_kind = "other");
// The registered drivers in registration order.
std::vector<std::shared_ptr<Driver>> Drivers();
// The driver of a kind, or null.
std::shared_ptr<Driver> DriverByKind(const std::string& kind);
// The family registered with the driver of `kind`; "other" for a kind not
// registered.
std::string PlaceholderKind(const std::string& kind);
// Empties the registry. Tests only.
void ResetRegistryForTest();

}  // namespace tx::core

#endif  // TX_CORE_MODEL_H_
