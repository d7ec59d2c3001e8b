// Hub calls that end with the instance. See gated_sink.h.
#include "core/gated_sink.h"

#include "netutil/mac.h"

namespace tx::core {

// The gate owns the sink. `id` serves as the own record's ID and as the owner passed with every
// Publish.
GatedSink::GatedSink(std::unique_ptr<Sink> sink, std::string id)
    : sink_(std::move(sink)), id_(std::move(id)) {}

// Each change forwards only while closed_ is false; Publish always names id_ as the owner.
void GatedSink::Publish(Device d) {
  if (!closed_) sink_->Publish(id_, std::move(d));
}

void GatedSink::Update(const std::string& record, const std::function<void(Device&)>& change) {
  if (!closed_) sink_->Update(record, change);
}

void GatedSink::SetCap(const std::string& record, const std::string& cap, const Json& keys) {
  if (!closed_) sink_->SetCap(record, cap, keys);
}

void GatedSink::SetOnline(const std::string& record, bool online, const std::string& error) {
  if (!closed_) sink_->SetOnline(record, online, error);
}

// Extras are stored per stored device, so these always address id_, never a second record.
void GatedSink::SetExtra(const std::string& key, const std::string& value) {
  if (!closed_) sink_->SetExtra(id_, key, value);
}

void GatedSink::DeleteExtra(const std::string& key) {
  if (!closed_) sink_->DeleteExtra(id_, key);
}

// Unlike the void changes, which drop silently, SetHost reports the closed state as an error.
Status GatedSink::SetHost(const std::string& host) {
  if (closed_) return Fail(Error("closed"));
  return sink_->SetHost(id_, host);
}

// Reads ignore closed_ and still answer after Close.
std::optional<Device> GatedSink::Read(const std::string& record) { return sink_->Device(record); }

std::optional<Json> GatedSink::Cap(const std::string& record, const std::string& cap) {
  return sink_->Cap(record, cap);
}

std::map<std::string, std::string> GatedSink::Extras() { return sink_->Extras(id_); }

std::string GatedSink::StoredMAC() { return netutil::NormalizeMAC(StoredMACs()); }

// A missing "mac" key gives "".
std::string GatedSink::StoredMACs() {
  std::map<std::string, std::string> extra = Extras();
  auto it = extra.find("mac");
  return it == extra.end() ? std::string() : it->second;
}

void GatedSink::ConfirmMAC(const std::string& mac, bool add) {
  // A MAC that normalises to nothing changes nothing.
  if (netutil::NormalizeMAC(mac).empty()) return;
  const std::string stored = StoredMACs();
  const bool kept = netutil::KeepsMAC(stored, mac);
  // For example, if AA is stored, BB arrives and `add` is false, this returns with nothing stored.
  // If nothing is stored yet, it falls through and BB is added.
  if (!kept && !add && !netutil::KeptMACs(stored).empty()) return;
  const std::string now = netutil::WithMACFirst(stored, mac);
  // A value as the user typed it stays as typed while it keeps the same.
  if (netutil::KeptMACs(now) != netutil::KeptMACs(stored)) SetExtra("mac", now);
}

}  // namespace tx::core
