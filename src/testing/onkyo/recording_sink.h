// A Sink for receiver tests: keeps the published records the way the hub
// does (SetCap merges keys, Update edits in place) and remembers every
// online change, so tests can look at what the receiver told the hub.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_ONKYO_RECORDING_SINK_H_
#define TX_TESTING_ONKYO_RECORDING_SINK_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/onkyo/receiver.h"

namespace tx::testing {

class RecordingSink : public onkyo::Sink {
 public:
  struct OnlineChange {
    std::string id;
    bool online;
    std::string error;
  };

  void Publish(const std::string& owner, core::Device d) override {
    std::lock_guard lock(mu_);
    owners_[d.id] = owner;
    devices_[d.id] = std::move(d);
    ++calls_;
  }
  void Update(const std::string& id, const std::function<void(core::Device&)>& change) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (auto it = devices_.find(id); it != devices_.end()) change(it->second);
  }
  void SetCap(const std::string& id, const std::string& cap, const Json& keys) override {
    std::lock_guard lock(mu_);
    ++calls_;
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    Json& m = it->second.caps[cap];
    if (!m.is_object()) m = Json::object();
    for (const auto& [k, v] : keys.items()) m[k] = v;
  }
  void SetOnline(const std::string& id, bool online, const std::string& error) override {
    std::lock_guard lock(mu_);
    ++calls_;
    online_.push_back({id, online, error});
    if (auto it = devices_.find(id); it != devices_.end()) {
      it->second.online = online;
      it->second.error = error;
    }
  }
  std::optional<core::Device> Device(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
  }

  std::string Owner(const std::string& id) {
    std::lock_guard lock(mu_);
    return owners_[id];
  }
  std::vector<OnlineChange> online_changes() {
    std::lock_guard lock(mu_);
    return online_;
  }
  // Every call made so far (publishing, updates, caps, online changes).
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits in real time (bounded) until the record exists and `pred` holds.
  bool Await(const std::string& id, const std::function<bool(const core::Device&)>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto d = Device(id); d && pred(*d)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits until caps[cap][key] equals `want`.
  bool AwaitCap(const std::string& id, const std::string& cap, const std::string& key,
                const Json& want) {
    return Await(id, [&](const core::Device& d) {
      return d.caps.contains(cap) && d.caps[cap].is_object() && d.caps[cap].contains(key) &&
             d.caps[cap][key] == want;
    });
  }

 private:
  std::mutex mu_;
  std::map<std::string, core::Device> devices_;
  std::map<std::string, std::string> owners_;
  std::vector<OnlineChange> online_;
  int calls_ = 0;
};

}  // namespace tx::testing

#endif  // TX_TESTING_ONKYO_RECORDING_SINK_H_
