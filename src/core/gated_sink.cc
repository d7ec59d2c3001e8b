// Hub calls that end with the instance. See gated_sink.h.
#include "core/gated_sink.h"

#include "netutil/mac.h"

namespace tx::core {

GatedSink::GatedSink(std::unique_ptr<Sink> sink, std::string id)
    : sink_(std::move(sink)), id_(std::move(id)) {}

void GatedSink::Publish(Device d) {
  if (!closed_) sink_->Publish(id_, std::move(d));
}

void GatedSink::Update(const std::function<void(Device&)>& change) {
  if (!closed_) sink_->Update(id_, change);
}

void GatedSink::SetCap(const std::string& cap, const Json& keys) {
  if (!closed_) sink_->SetCap(id_, cap, keys);
}

void GatedSink::SetExtra(const std::string& key, const std::string& value) {
  if (!closed_) sink_->SetExtra(id_, key, value);
}

std::optional<Device> GatedSink::Read() { return sink_->Device(id_); }

std::string GatedSink::StoredMAC() {
  std::map<std::string, std::string> extra = sink_->Extras(id_);
  auto it = extra.find("mac");
  return it == extra.end() ? std::string() : netutil::NormalizeMAC(it->second);
}

}  // namespace tx::core
