// The Sink that forwards to the hub. See sink.h.
#include "drivers/onkyo/sink.h"

#include "core/hub.h"

namespace tx::onkyo {
namespace {

// Holds only a reference to the hub and passes every call through with the same arguments, so the
// hub must outlive each forwarder.
class HubForwarder : public Sink {
 public:
  explicit HubForwarder(core::Hub& hub) : hub_(hub) {}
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
  // Returns whatever the hub returns, so a nullopt comes straight from the hub.
  std::optional<core::Device> Device(const std::string& id) override { return hub_.Device(id); }

 private:
  core::Hub& hub_;
};

}  // namespace

// The caller owns the returned forwarder; the hub it refers to stays owned elsewhere.
std::unique_ptr<Sink> HubSink(core::Hub& hub) { return std::make_unique<HubForwarder>(hub); }

}  // namespace tx::onkyo
