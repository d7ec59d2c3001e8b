// The recording Sink. See recording_sink.h.
#include "testing/sink/recording_sink.h"

#include <thread>

namespace tx::testing {

// The config's extras start as given, as if the driver had stored them before attaching.
RecordingSink::RecordingSink(const std::string& config_id,
                             std::map<std::string, std::string> extras) {
  extra_[config_id] = std::move(extras);
}

void RecordingSink::Publish(const std::string& owner, core::Device d) {
  std::lock_guard lock(mu_);
  // Records are keyed by id, so republishing the same id replaces both the record and its owner.
  owners_[d.id] = owner;
  // The id is copied first because d is moved into the map on the next line.
  const std::string id = d.id;
  devices_[id] = std::move(d);
  ++calls_;
  // History gets a copy of the stored record, taken after it is placed.
  history_.push_back(devices_[id]);
}

void RecordingSink::Update(const std::string& id,
                           const std::function<void(core::Device&)>& change) {
  std::lock_guard lock(mu_);
  // Calls are counted even for unknown ids, though nothing else is recorded for them.
  ++calls_;
  // For an unknown id the change callback is never run.
  if (auto it = devices_.find(id); it != devices_.end()) {
    change(it->second);
    history_.push_back(it->second);
  }
}

void RecordingSink::SetCap(const std::string& id, const std::string& cap, const Json& keys) {
  std::lock_guard lock(mu_);
  ++calls_;
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  // caps[cap] is created if absent, and a non-object value is replaced by an empty object. Keys
  // are then merged one at a time, and keys not named are kept. For example, {"on": true, "level":
  // 3} merged with {"level": 5} gives {"on": true, "level": 5}.
  Json& m = it->second.caps[cap];
  if (!m.is_object()) m = Json::object();
  for (const auto& [k, v] : keys.items()) m[k] = v;
  history_.push_back(it->second);
}

void RecordingSink::SetOnline(const std::string& id, bool online, const std::string& error) {
  std::lock_guard lock(mu_);
  ++calls_;
  // The online change is logged even for an unknown id; only known records are edited and added to
  // history.
  online_.push_back({id, online, error});
  if (auto it = devices_.find(id); it != devices_.end()) {
    it->second.online = online;
    it->second.error = error;
    history_.push_back(it->second);
  }
}

// Returns a copy, so callers read it without holding mu_.
std::optional<core::Device> RecordingSink::Device(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

void RecordingSink::SetExtra(const std::string& config_id, const std::string& key,
                             const std::string& value) {
  std::lock_guard lock(mu_);
  extra_[config_id][key] = value;
}

void RecordingSink::ChangeExtra(const std::string& config_id, const std::string& key,
                                const std::function<std::string(const std::string&)>& change) {
  std::lock_guard lock(mu_);
  // operator[] creates an empty map for the config even when nothing ends up written.
  std::map<std::string, std::string>& extra = extra_[config_id];
  auto it = extra.find(key);
  // An absent key passes "" to the callback. The value is written only when the result differs, so
  // returning "" for an absent key leaves it absent.
  const std::string now = it == extra.end() ? std::string() : it->second;
  if (std::string next = change(now); next != now) extra[key] = std::move(next);
}

void RecordingSink::DeleteExtra(const std::string& config_id, const std::string& key) {
  std::lock_guard lock(mu_);
  // A missing config or key is a no-op.
  if (auto it = extra_.find(config_id); it != extra_.end()) it->second.erase(key);
}

std::map<std::string, std::string> RecordingSink::Extras(const std::string& config_id) {
  std::lock_guard lock(mu_);
  auto it = extra_.find(config_id);
  return it == extra_.end() ? std::map<std::string, std::string>{} : it->second;
}

Status RecordingSink::SetHost(const std::string& id, const std::string& host) {
  std::lock_guard lock(mu_);
  // Any id is logged, known or not. SetHost neither counts as a call nor adds to history.
  hosts_.push_back({id, host});
  if (auto it = devices_.find(id); it != devices_.end()) it->second.host = host;
  return {};
}

void RecordingSink::Store(const std::string& config_id, const std::string& key,
                          const std::string& value) {
  // Shares SetExtra's path, so a driver's writes and outside edits land in the same maps.
  SetExtra(config_id, key, value);
}

std::optional<std::string> RecordingSink::Extra(const std::string& config_id,
                                                const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = extra_.find(config_id);
  if (it == extra_.end()) return std::nullopt;
  auto kv = it->second.find(key);
  if (kv == it->second.end()) return std::nullopt;
  return kv->second;
}

std::string RecordingSink::Owner(const std::string& id) {
  std::lock_guard lock(mu_);
  // operator[] inserts an empty owner for an unknown id, so it answers "".
  return owners_[id];
}

std::vector<RecordingSink::OnlineChange> RecordingSink::online_changes() {
  std::lock_guard lock(mu_);
  return online_;
}

std::vector<RecordingSink::HostChange> RecordingSink::host_changes() {
  std::lock_guard lock(mu_);
  return hosts_;
}

int RecordingSink::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<core::Device> RecordingSink::history() {
  std::lock_guard lock(mu_);
  return history_;
}

// Polls every millisecond on a copy from Device, so pred runs without mu_ held. It returns false
// without a final check once the limit passes.
bool RecordingSink::Await(const std::string& id,
                          const std::function<bool(const core::Device&)>& pred,
                          std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto d = Device(id); d && pred(*d)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool RecordingSink::AwaitCap(const std::string& id, const std::string& cap, const std::string& key,
                             const Json& want) {
  // The cap must be an object holding key with exactly the wanted JSON value.
  return Await(id, [&](const core::Device& d) {
    return d.caps.contains(cap) && d.caps[cap].is_object() && d.caps[cap].contains(key) &&
           d.caps[cap][key] == want;
  });
}

}  // namespace tx::testing
