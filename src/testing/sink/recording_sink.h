// A Sink for driver tests: keeps the published records the way the hub
// does (SetCap merges keys, Update edits in place), keeps the stored extra
// maps, and remembers every record state, online change and host move, so
// tests can look at what a driver told the hub.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_SINK_RECORDING_SINK_H_
#define TX_TESTING_SINK_RECORDING_SINK_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sink.h"
#include "testing/wait_limit.h"

namespace tx::testing {

class RecordingSink : public core::Sink {
 public:
  struct OnlineChange {
    std::string id;
    bool online;
    std::string error;
  };
  struct HostChange {
    std::string id;
    std::string host;
  };

  RecordingSink() = default;
  // Starts with `extras` stored for the config `config_id`, as the store
  // holds them before the driver attaches.
  RecordingSink(const std::string& config_id, std::map<std::string, std::string> extras);

  void Publish(const std::string& owner, core::Device d) override;
  void Update(const std::string& id, const std::function<void(core::Device&)>& change) override;
  void SetCap(const std::string& id, const std::string& cap, const Json& keys) override;
  void SetOnline(const std::string& id, bool online, const std::string& error) override;
  std::optional<core::Device> Device(const std::string& id) override;
  void SetExtra(const std::string& config_id, const std::string& key,
                const std::string& value) override;
  void ChangeExtra(const std::string& config_id, const std::string& key,
                   const std::function<std::string(const std::string&)>& change) override;
  void DeleteExtra(const std::string& config_id, const std::string& key) override;
  std::map<std::string, std::string> Extras(const std::string& config_id) override;
  // Records the move and sets the record's host; always succeeds.
  Status SetHost(const std::string& id, const std::string& host) override;

  // Stores extra[key] of the config from outside the driver, as the API
  // does when the user edits a device.
  void Store(const std::string& config_id, const std::string& key, const std::string& value);
  // The config's stored extra[key], or nothing when it is absent.
  std::optional<std::string> Extra(const std::string& config_id, const std::string& key);

  std::string Owner(const std::string& id);
  std::vector<OnlineChange> online_changes();
  std::vector<HostChange> host_changes();
  // Every call made so far (publishing, updates, caps, online changes).
  int calls();
  // Each record as it stood after each change to it (publishing, update,
  // cap or online change), in order, over all records of this sink.
  std::vector<core::Device> history();
  // Waits in real time (bounded) until the record exists and `pred` holds.
  bool Await(const std::string& id, const std::function<bool(const core::Device&)>& pred,
             std::chrono::milliseconds limit = kEventuallyLimit);
  // Waits until caps[cap][key] equals `want`.
  bool AwaitCap(const std::string& id, const std::string& cap, const std::string& key,
                const Json& want);

 private:
  std::mutex mu_;
  std::map<std::string, core::Device> devices_;                      // guarded by mu_
  std::map<std::string, std::string> owners_;                        // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> extra_;  // guarded by mu_
  std::vector<OnlineChange> online_;                                 // guarded by mu_
  std::vector<HostChange> hosts_;                                    // guarded by mu_
  std::vector<core::Device> history_;                                // guarded by mu_
  int calls_ = 0;                                                    // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_SINK_RECORDING_SINK_H_
