/*
 * Converts the hub's records (live device, stored device, command, choice entry, discovery find)
 * to and from JSON, and keeps the process-wide driver registry. Each reader starts from a
 * default-constructed record and fills only the keys that are present and not null, stopping at
 * the first key of the wrong type; the caller gets only the error. Writers emit keys in a fixed
 * order and leave out empty optional fields. Numbers in caps and in command values are turned into
 * floats on read and in DeepCopy. The registry holds drivers by kind, plus a list that keeps the
 * order in which kinds first arrived.
 */
#include "core/model.h"

#include <cmath>

namespace tx::core {

namespace {

// Reads an optional text field; a null or absent key leaves `out` alone.
Status ReadString(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(Errorf("{}: want text", key));
  *out = it->get<std::string>();
  return {};
}

// Same contract as ReadString, for booleans: a number such as 0 or 1 is refused, not converted.
Status ReadBool(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_boolean()) return Fail(Errorf("{}: want true or false", key));
  *out = it->get<bool>();
  return {};
}

// The old list is cleared only once the value is known to be a list; after a non-text element the
// earlier ones are already appended, but the caller then drops the whole record.
Status ReadStrings(const Json& j, const char* key, std::vector<std::string>* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(Errorf("{}: want a list", key));
  out->clear();
  for (const Json& v : *it) {
    if (!v.is_string()) return Fail(Errorf("{}: want a list of text", key));
    out->push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace

// "room", "host" and "online" are always written, even when empty or false; the other optional
// fields appear only when set.
OrderedJson ToJson(const Device& d) {
  OrderedJson j;
  j["id"] = d.id;
  j["driver"] = d.driver;
  j["kind"] = d.kind;
  j["name"] = d.name;
  j["room"] = d.room;
  if (!d.model.empty()) j["model"] = d.model;
  j["host"] = d.host;
  if (!d.parent.empty()) j["parent"] = d.parent;
  j["online"] = d.online;
  if (!d.error.empty()) j["error"] = d.error;
  if (!d.unsaved.empty()) j["unsaved"] = d.unsaved;
  if (d.hidden) j["hidden"] = true;
  if (!d.hidden_apps.empty()) j["hiddenApps"] = d.hidden_apps;
  j["caps"] = d.caps.is_object() ? OrderedJson(d.caps) : OrderedJson::object();
  return j;
}

Result<Device> DeviceFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("device: want an object"));
  Device d;
  // Each pair ties a JSON key to the field it fills, so every text field goes through the same
  // null and type rules.
  for (auto [key, field] : {std::pair{"id", &d.id},
                            {"driver", &d.driver},
                            {"kind", &d.kind},
                            {"name", &d.name},
                            {"room", &d.room},
                            {"model", &d.model},
                            {"host", &d.host},
                            {"parent", &d.parent},
                            {"error", &d.error},
                            {"unsaved", &d.unsaved}}) {
    if (Status st = ReadString(j, key, field); !st) return Fail(st.error());
  }
  if (Status st = ReadBool(j, "online", &d.online); !st) return Fail(st.error());
  if (Status st = ReadBool(j, "hidden", &d.hidden); !st) return Fail(st.error());
  if (Status st = ReadStrings(j, "hiddenApps", &d.hidden_apps); !st) return Fail(st.error());
  auto caps = j.find("caps");
  // A "caps" that is present but not an object is passed over without error and leaves the default
  // {}, unlike the other fields, which fail on a wrong type.
  if (caps != j.end() && caps->is_object()) d.caps = *caps;
  // An integer such as 20 under caps.volume.level becomes 20.0, the same form DeepCopy produces.
  json::NumbersToFloat(&d.caps);
  return d;
}

Device DeepCopy(const Device& d) {
  Device c = d;
  // A caps that was set to a non-object, such as null, is replaced by {} so that callers can
  // always index into it.
  if (!c.caps.is_object()) c.caps = Json::object();
  json::NumbersToFloat(&c.caps);
  return c;
}

std::string Encode(const Device& d) { return json::Write(ToJson(d)); }

std::string ExtraOf(const DeviceConfig& c, const std::string& key) {
  auto it = c.extra.find(key);
  return it == c.extra.end() ? std::string() : it->second;
}

Device NewRecord(const DeviceConfig& c, const std::string& driver, const std::string& kind,
                 const std::string& fallback_name) {
  Device d;
  d.id = c.id;
  d.driver = driver;
  d.kind = kind;
  // The fallback is used only when the stored name is empty, not when it is absent from some other
  // source.
  d.name = c.name.empty() ? fallback_name : c.name;
  d.host = c.host;
  d.online = false;
  return d;
}

OrderedJson ToJson(const DeviceConfig& c) {
  OrderedJson j;
  j["id"] = c.id;
  j["driver"] = c.driver;
  j["host"] = c.host;
  // Port 0 is left out because it means the driver's default port; an empty name and an empty
  // extra map are also left out.
  if (c.port != 0) j["port"] = c.port;
  if (!c.name.empty()) j["name"] = c.name;
  if (!c.extra.empty()) j["extra"] = c.extra;
  return j;
}

Result<DeviceConfig> DeviceConfigFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("device config: want an object"));
  DeviceConfig c;
  for (auto [key, field] :
       {std::pair{"id", &c.id}, {"driver", &c.driver}, {"host", &c.host}, {"name", &c.name}}) {
    if (Status st = ReadString(j, key, field); !st) return Fail(st.error());
  }
  auto port = j.find("port");
  if (port != j.end() && !port->is_null()) {
    if (!port->is_number()) return Fail(Error("port: want a number"));
    double p = port->get<double>();
    // The value is read as a double, so 8081.0 becomes 8081 while 8081.5 and 3e9 are refused.
    // Negative whole numbers within int range pass this check.
    if (p != std::floor(p) || p < -2147483648.0 || p > 2147483647.0) {
      return Fail(Error("port: want a whole number"));
    }
    c.port = static_cast<int>(p);
  }
  auto extra = j.find("extra");
  if (extra != j.end() && !extra->is_null()) {
    if (!extra->is_object()) return Fail(Error("extra: want an object"));
    for (auto it = extra->begin(); it != extra->end(); ++it) {
      // One non-text value, such as {"mac": 5}, rejects the whole config.
      if (!it.value().is_string()) return Fail(Error("extra: want text values"));
      c.extra[it.key()] = it.value().get<std::string>();
    }
  }
  return c;
}

std::string Command::StringValue() const {
  if (value.is_string()) return value.get<std::string>();
  // Numbers are read as doubles, so an integer 5 and a float 5.0 both give "5".
  if (value.is_number()) return json::FormatPlain(value.get<double>());
  return "";
}

std::pair<double, bool> Command::FloatValue() const {
  if (value.is_number()) return {value.get<double>(), true};
  // Numeric text is not parsed: "5" gives (0, false).
  return {0, false};
}

OrderedJson ToJson(const Command& c) {
  OrderedJson j;
  j["action"] = c.action;
  // An explicit JSON null is left out as well, so it reads back as absent.
  if (!c.value.is_null()) j["value"] = c.value;
  return j;
}

Result<Command> CommandFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("want a JSON object"));
  Command c;
  // A missing action is accepted and leaves the action empty; only a non-text action fails.
  if (Status st = ReadString(j, "action", &c.action); !st) return Fail(st.error());
  auto v = j.find("value");
  // A "value" of any JSON type is kept; a null stays null, which is the same as absent.
  if (v != j.end()) {
    c.value = *v;
    json::NumbersToFloat(&c.value);
  }
  return c;
}

OrderedJson ToJson(const Option& o) {
  OrderedJson j;
  j["id"] = o.id;
  j["name"] = o.name;
  return j;
}

Json OptionsJson(const std::vector<Option>& options) {
  Json list = Json::array();
  // Unlike ToJson(Option), this builds plain Json objects, with no ordered-key form.
  for (const Option& o : options) list.push_back(Json{{"id", o.id}, {"name", o.name}});
  return list;
}

OrderedJson ToJson(const Found& f) {
  OrderedJson j;
  j["driver"] = f.driver;
  j["host"] = f.host;
  j["port"] = f.port;
  j["name"] = f.name;
  if (!f.model.empty()) j["model"] = f.model;
  // "port" and "added" are always written, even when they are 0 and false.
  j["added"] = f.added;
  if (!f.note.empty()) j["note"] = f.note;
  return j;
}

const Error& ErrUnsupported() {
  // The object is created once and never deleted, so every call returns the same reference, and it
  // stays valid while other statics are being destroyed.
  static const Error* e = new Error(Error::Sentinel("this device doesn't support that"));
  return *e;
}

namespace {

// Every kind in `order` is a key of `by_kind` exactly once, and `placeholder_kinds` has an entry
// for the same kinds.
struct Registry {
  std::map<std::string, std::shared_ptr<Driver>> by_kind;
  std::map<std::string, std::string> placeholder_kinds;
  std::vector<std::string> order;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

void Register(std::shared_ptr<Driver> driver, std::string placeholder_kind) {
  Registry& r = TheRegistry();
  std::string kind = driver->Kind();
  // The check comes before the assignment, so re-registering a kind keeps its original position in
  // `order`.
  if (!r.by_kind.contains(kind)) r.order.push_back(kind);
  r.by_kind[kind] = std::move(driver);
  r.placeholder_kinds[kind] = std::move(placeholder_kind);
}

std::vector<std::shared_ptr<Driver>> Drivers() {
  Registry& r = TheRegistry();
  std::vector<std::shared_ptr<Driver>> out;
  out.reserve(r.order.size());
  // Each kind in `order` is always in `by_kind`, so operator[] here never inserts an entry.
  for (const std::string& kind : r.order) out.push_back(r.by_kind[kind]);
  return out;
}

std::shared_ptr<Driver> DriverByKind(const std::string& kind) {
  Registry& r = TheRegistry();
  auto it = r.by_kind.find(kind);
  return it == r.by_kind.end() ? nullptr : it->second;
}

std::string PlaceholderKind(const std::string& kind) {
  Registry& r = TheRegistry();
  auto it = r.placeholder_kinds.find(kind);
  return it == r.placeholder_kinds.end() ? "other" : it->second;
}

// Takes no lock; it relies on nothing else touching the registry while it runs.
void ResetRegistryForTest() {
  Registry& r = TheRegistry();
  r.by_kind.clear();
  r.placeholder_kinds.clear();
  r.order.clear();
}

}  // namespace tx::core
