// The Sink that forwards to the hub. See sink.h.
#include "core/sink.h"

#include "core/hub.h"

namespace tx::core {
namespace {

// Passes each Sink call straight to the Hub it refers to and keeps no other state, so the hub must
// outlive every forwarder.
class HubForwarder : public Sink {
 public:
  explicit HubForwarder(Hub& hub) : hub_(hub) {}
  void Publish(const std::string& owner, core::Device d) override {
    hub_.Publish(owner, std::move(d));
  }
  void Update(const std::string& id, const std::function<void(core::Device&)>& change) override {
    hub_.Update(id, change);
  }
  void SetCap(const std::string& id, const std::string& cap, const Json& keys) override {
    hub_.SetCap(id, cap, keys);
  }
  void SetOnline(const std::string& id, bool online, const std::string& error) override {
    hub_.SetOnline(id, online, error);
  }
  // Cap is overridden as well, so lookups go to Hub::Cap instead of the base version, which copies
  // the whole record.
  std::optional<core::Device> Device(const std::string& id) override { return hub_.Device(id); }
  std::optional<Json> Cap(const std::string& id, const std::string& cap) override {
    return hub_.Cap(id, cap);
  }
  void SetExtra(const std::string& config_id, const std::string& key,
                const std::string& value) override {
    hub_.SetExtra(config_id, key, value);
  }
  void ChangeExtra(const std::string& config_id, const std::string& key,
                   const std::function<std::string(const std::string&)>& change) override {
    hub_.ChangeExtra(config_id, key, change);
  }
  void DeleteExtra(const std::string& config_id, const std::string& key) override {
    hub_.DeleteExtra(config_id, key);
  }
  std::map<std::string, std::string> Extras(const std::string& config_id) override {
    return hub_.Extras(config_id);
  }
  Status SetHost(const std::string& id, const std::string& host) override {
    return hub_.SetHost(id, host);
  }

 private:
  Hub& hub_;
};

}  // namespace

// Copies the record through Device and returns nothing when the record is missing, when caps is
// not a JSON object, or when the key is absent; otherwise it returns only that one entry.
std::optional<Json> Sink::Cap(const std::string& id, const std::string& cap) {
  std::optional<core::Device> d = Device(id);
  if (!d || !d->caps.is_object()) return std::nullopt;
  auto it = d->caps.find(cap);
  if (it == d->caps.end()) return std::nullopt;
  return *it;
}

// Each call makes a new forwarder; several may share one hub.
std::unique_ptr<Sink> HubSink(Hub& hub) { return std::make_unique<HubForwarder>(hub); }

}  // namespace tx::core
