// The hub calls of one driver instance, dropped once the instance closes:
// after Close nothing more is published, changed or stored for it,
// whichever of its tasks still runs. Reads still answer.
//
// Calls without an ID are for the instance's own record (its stored
// device's ID); an instance with a second record (a receiver's zone 2)
// names that record's ID per call.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_CORE_GATED_SINK_H_
#define TX_CORE_GATED_SINK_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/model.h"
#include "core/sink.h"

namespace tx::core {

class GatedSink {
 public:
  // Calls go to `sink` for the device and stored device `id`.
  GatedSink(std::unique_ptr<Sink> sink, std::string id);

  // Drops every later change and store.
  void Close() { closed_ = true; }
  bool closed() const { return closed_; }

  // The stored device's ID: the own record's, and the owner of every record.
  const std::string& id() const { return id_; }

  // Sink calls, while open; each record published is owned by id().
  void Publish(Device d);
  void Update(const std::function<void(Device&)>& change) { Update(id_, change); }
  void Update(const std::string& record, const std::function<void(Device&)>& change);
  void SetCap(const std::string& cap, const Json& keys) { SetCap(id_, cap, keys); }
  void SetCap(const std::string& record, const std::string& cap, const Json& keys);
  void SetOnline(bool online, const std::string& error) { SetOnline(id_, online, error); }
  void SetOnline(const std::string& record, bool online, const std::string& error);
  void SetExtra(const std::string& key, const std::string& value);
  void DeleteExtra(const std::string& key);
  // Moves the stored device to `host` (see Sink::SetHost); fails with
  // "closed" once closed.
  Status SetHost(const std::string& host);

  // Reads, also once closed: a record as it is now (the own one when no ID
  // is given), one capability of it, the stored extra map, its "mac" value
  // normalised (the first kept MAC, the one to wake; "" when none is
  // stored), and that value as stored (every kept MAC, netutil::KeptMACs).
  std::optional<Device> Read() { return Read(id_); }
  std::optional<Device> Read(const std::string& record);
  std::optional<Json> Cap(const std::string& cap) { return Cap(id_, cap); }
  std::optional<Json> Cap(const std::string& record, const std::string& cap);
  std::map<std::string, std::string> Extras();
  std::string StoredMAC();
  std::string StoredMACs();

  // The device was confirmed at its address where the neighbour table gives
  // `mac`: the MAC goes first among the kept ones (the card to wake now). It
  // is added when `add` (a pairing) or when none is kept yet, else only
  // moved up when already kept. Stores only a change; nothing for an empty
  // `mac`.
  void ConfirmMAC(const std::string& mac, bool add);

 private:
  const std::unique_ptr<Sink> sink_;
  const std::string id_;
  std::atomic<bool> closed_{false};
};

}  // namespace tx::core

#endif  // TX_CORE_GATED_SINK_H_
