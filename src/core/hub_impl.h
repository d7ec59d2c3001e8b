// The Hub's insides, shared by the files of the hub (hub.cc): the checks
// of a change function's thread, the host rules, the event subscriptions,
// the network watch's view of the hub and Hub::Impl. Not for other code.
//
// Thread safety: see hub.h and hub.cc.
#ifndef TX_CORE_HUB_IMPL_H_
#define TX_CORE_HUB_IMPL_H_

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/hub.h"

namespace tx::core {

inline constexpr char kNotConnected[] =
    "this device isn't connected: it's not on the Wi-Fi you're on, or still being found";
inline constexpr char kNeedHost[] = "an IP address is needed";
inline constexpr char kBadHost[] = "enter an IP address like 192.168.1.20";

// Set while a change function given to Update runs on this thread; such a
// function must not call back into the hub (it would deadlock on the lock).
inline thread_local bool t_in_change = false;

// The reservation that this thread's Attach call fills, and its config ID.
// A driver that publishes from inside a stale Attach (its device was moved
// or detached and attached anew meanwhile) is ignored.
inline thread_local const void* t_attach_entry = nullptr;
inline thread_local const std::string* t_attach_owner = nullptr;

inline void AssertOutsideChange() {
  assert(!t_in_change && "a change function given to Hub::Update called the hub");
}

// Marks this thread as running a change function.
class InChange {
 public:
  InChange() { t_in_change = true; }
  ~InChange() { t_in_change = false; }
};

// Marks this thread as running the Attach that fills `entry`.
class AttachScope {
 public:
  AttachScope(const void* entry, const std::string* owner)
      : prev_entry_(t_attach_entry), prev_owner_(t_attach_owner) {
    t_attach_entry = entry;
    t_attach_owner = owner;
  }
  ~AttachScope() {
    t_attach_entry = prev_entry_;
    t_attach_owner = prev_owner_;
  }

 private:
  const void* prev_entry_;
  const std::string* prev_owner_;
};

inline bool IsDnsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A DNS host name (IPv4 literals included): labels of 1 to 63 letters,
// digits and "-", never starting or ending with "-", joined by "." with an
// optional final ".".
inline bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return false;
  for (const std::string& label : Split(s, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsDnsLabelChar(c)) return false;
    }
  }
  return true;
}

inline bool IsIPv6(std::string_view s) {
  unsigned char buf[16];
  std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The one gate for hosts that drivers splice into addresses and commands:
// an IPv4 or IPv6 literal (bare or in brackets) or a DNS host name.
inline bool ValidHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsIPv6(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return IsIPv6(host);
  return IsHostName(host);
}

// Replaces every non-finite number inside `v` with null.
inline void NullNonFinite(Json& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) v = nullptr;
  } else if (v.is_structured()) {
    for (Json& item : v) NullNonFinite(item);
  }
}

// A copy of the record with empty caps.
inline core::Device WithoutCaps(const core::Device& d) {
  core::Device c;
  c.id = d.id;
  c.driver = d.driver;
  c.kind = d.kind;
  c.name = d.name;
  c.room = d.room;
  c.model = d.model;
  c.host = d.host;
  c.parent = d.parent;
  c.online = d.online;
  c.error = d.error;
  c.hidden = d.hidden;
  c.hidden_apps = d.hidden_apps;
  return c;
}

// The set of subscriber queues, shared with the subscriptions so that one
// may be cancelled after the hub is gone.
struct Subscribers {
  std::mutex mu;
  std::set<EventQueue*> queues;  // guarded by mu
};

class QueueSubscription : public Subscription {
 public:
  QueueSubscription(Clock* clock, std::shared_ptr<Subscribers> set)
      : queue_(clock), set_(std::move(set)) {
    std::lock_guard<std::mutex> lock(set_->mu);
    set_->queues.insert(&queue_);
  }
  ~QueueSubscription() override { Cancel(); }

  EventQueue& queue() override { return queue_; }
  void Cancel() override {
    std::lock_guard<std::mutex> lock(set_->mu);
    set_->queues.erase(&queue_);
  }

 private:
  EventQueue queue_;
  std::shared_ptr<Subscribers> set_;
};

// The network watch's view of the hub.
class WatchHost : public NetWatchHost {
 public:
  // `records` gives the records as the watch reads them.
  WatchHost(Hub* hub, std::function<std::vector<core::Device>()> records)
      : hub_(hub), records_(std::move(records)) {}
  std::vector<core::Device> Devices() override { return records_(); }
  bool Attached(const std::string& config_id) override { return hub_->Attached(config_id); }
  Status Attach(const DeviceConfig& config) override { return hub_->AttachConfig(config); }
  void Detach(const std::string& config_id) override { hub_->Detach(config_id); }
  void Emit(const std::string& type, OrderedJson data) override {
    hub_->Emit(type, std::move(data));
  }
  void PollNow() override { hub_->PollNow(); }
  std::vector<Found> Discover(const Context& ctx) override { return hub_->Discover(ctx); }
  int DefaultPort(const std::string& driver) override {
    std::shared_ptr<Driver> d = DriverByKind(driver);
    return d ? d->DefaultPort() : 0;
  }

 private:
  Hub* hub_;
  std::function<std::vector<core::Device>()> records_;
};

struct Hub::Impl {
  // One instance entry: a reservation while `inst` is null (an Attach runs),
  // attached once it is set. Entries are compared by identity.
  struct Entry {
    std::shared_ptr<Instance> inst;    // guarded by the hub lock
    std::atomic<bool> polling{false};  // set while a Poll of inst runs
  };

  Impl(Hub* h, Store* s, const HubOptions& o)
      : hub(h), store(s), options(o), subscribers(std::make_shared<Subscribers>()) {}

  Clock& clock() const { return *options.clock; }

  // ---- The network watch and the CEC guard.

  // The network watch's first check, run on the caller's task in New.
  void FirstNetworkCheck() {
    if (!watch) return;
    watch->Start();
    watch_started.store(true, std::memory_order_release);
  }
  // Counts the network of `host` as confirmed (a device answered or came online there).
  void ConfirmNetwork(const std::string& host) {
    if (WatchRunning()) watch->Confirm(host);
  }
  // Recomputes the network view and emits "network" when it changed.
  // Before the first check (the placeholders published by New) there is no
  // view yet: an attachment sync started then would detach what the first
  // check's probes attach.
  void RecomputeNet() {
    if (WatchRunning()) watch->EmitNet();
  }
  bool WatchRunning() const { return watch && watch_started.load(std::memory_order_acquire); }
  // Reads another record while the hub lock is held.
  const core::Device* RecordLocked(const std::string& id) const {
    auto it = records.find(id);
    return it == records.end() ? nullptr : &it->second;
  }
  // The CEC guard's view of a record before a change; under the hub lock.
  CecView CecViewOf(const core::Device& d) const {
    return cec->Before(d, [this](const std::string& id) { return RecordLocked(id); });
  }
  // The CEC guard's check of a changed record; under the hub lock.
  void CecCheck(const CecView& before, const core::Device& after) {
    cec->After(
        after.id, after, before, [this](const std::string& id) { return RecordLocked(id); },
        [this] {
          std::vector<const core::Device*> all;
          for (const auto& [id, rec] : records) all.push_back(&rec);
          return all;
        });
  }
  // Notes a user's command to a device for the CEC guard.
  void NoteUserCommand(const std::string& id) { cec->UserCommand(id); }

  // ---- Records.

  // caps[cap] of the record, or null when the record or the capability is
  // absent. Hub lock held.
  const Json* CapLocked(const std::string& id, const std::string& cap) const {
    auto it = records.find(id);
    if (it == records.end() || !it->second.caps.is_object()) return nullptr;
    auto c = it->second.caps.find(cap);
    return c == it->second.caps.end() ? nullptr : &*c;
  }

  // Whether caps[cap] of the record already holds every key of `keys` with
  // an equal value, so that merging them would change nothing.
  bool CapHolds(const std::string& id, const std::string& cap, const Json& keys) const {
    std::shared_lock<std::shared_mutex> lock(mu);
    const Json* c = CapLocked(id, cap);
    if (c == nullptr || !c->is_object()) return false;
    for (auto k = keys.begin(); k != keys.end(); ++k) {
      auto have = c->find(k.key());
      if (have == c->end() || *have != k.value()) return false;
    }
    return true;
  }

  // Whether a driver call for records owned by `owner` is still welcome:
  // the owner has an entry, and a call from inside an Attach comes from the
  // Attach that fills that entry. Called with the hub lock held.
  bool AcceptsFrom(const std::string& owner) const {
    auto it = entries.find(owner);
    if (it == entries.end()) return false;
    if (t_attach_entry != nullptr && *t_attach_owner == owner &&
        it->second.get() != t_attach_entry) {
      return false;
    }
    return true;
  }

  void Publish(const std::string& owner, core::Device d, bool from_driver) {
    if (!d.caps.is_object()) d.caps = Json::object();
    Config cfg = store->Get();
    DeviceMeta meta;
    if (auto it = cfg.meta.find(d.id); it != cfg.meta.end()) meta = it->second;
    if (!meta.name.empty()) d.name = meta.name;
    d.room = meta.room;
    d.hidden = meta.hidden;
    d.hidden_apps = meta.hidden_apps;

    Pushed pushed;
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      if (from_driver && !AcceptsFrom(owner)) return;
      std::string id = d.id;
      core::Device& rec = records[id] = std::move(d);
      owners[id] = owner;
      ShowUnsavedLocked(rec);
      pushed = PushDeviceLocked(rec);
    }
    Flush();
    AfterPush(pushed);
    RecomputeNet();
  }

  // With `unless_entry` set, nothing happens while that config has an
  // instance entry (a newer attach owns the record by then).
  void Update(const std::string& id, const std::function<void(core::Device&)>& change,
              bool from_driver, const std::string* unless_entry = nullptr) {
    Pushed pushed;
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      auto it = records.find(id);
      if (it == records.end()) return;
      if (unless_entry != nullptr && entries.contains(*unless_entry)) return;
      if (from_driver) {
        auto owner = owners.find(id);
        if (owner == owners.end() || !AcceptsFrom(owner->second)) return;
      }
      core::Device& rec = it->second;
      CecView view = CecViewOf(rec);
      {
        InChange in_change;
        change(rec);
      }
      ShowUnsavedLocked(rec);
      // The record changed when the text it would be published with is not
      // the one it was last published with: one encoding, not two.
      Published now = PublishedForm(rec);
      auto kept = texts.find(id);
      if (kept != texts.end() && *kept->second == *now.text) return;
      CecCheck(view, rec);
      pushed = PushDeviceLocked(rec, std::move(now));
    }
    Flush();
    AfterPush(pushed);
  }

  void SetOnline(const std::string& id, bool online, const std::string& error, bool from_driver) {
    Update(
        id,
        [&](core::Device& d) {
          d.online = online;
          d.error = error;
        },
        from_driver);
  }

  // ---- Settings that "hub.json" lacks.

  // A device whose settings are not saved says why, beside whatever its
  // driver tells. Hub lock held.
  void ShowUnsavedLocked(core::Device& rec) const {
    auto it = unsaved_notes.find(rec.id);
    rec.unsaved = it != unsaved_notes.end() ? it->second : std::string();
  }

  // Brings the devices' unsaved notes in line with what the store lacks;
  // run after a save changed that, and (with `failed` set) after a save of
  // the driver of `config_id` failed. Takes no lock of the caller's.
  void ReconcileUnsaved(const std::string& config_id = "", const Error* failed = nullptr) {
    std::lock_guard<std::mutex> serial(unsaved_mu);
    Store::Unsaved lacking = store->Unwritten();
    std::vector<std::string> changed;  // the IDs whose note changed
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      if (failed != nullptr) driver_unsaved[config_id] = failed->message();
      // A save that worked since wrote the drivers' changes too.
      if (!lacking.failed) driver_unsaved.clear();
      std::map<std::string, std::string> notes;
      for (const auto& [id, why] : driver_unsaved) notes[id] = UnsavedText(why);
      for (const auto& [owner, why] : lacking.unsealed) {
        notes.try_emplace(owner, UnsavedText(why.message()));
      }
      for (const auto& [id, note] : unsaved_notes) {
        auto now = notes.find(id);
        if (now == notes.end() || now->second != note) changed.push_back(id);
      }
      for (const auto& [id, note] : notes) {
        if (!unsaved_notes.contains(id)) changed.push_back(id);
      }
      unsaved_notes = std::move(notes);
    }
    // Each record takes its new note (ShowUnsavedLocked).
    for (const std::string& id : changed) {
      Update(
          id, [](core::Device&) {}, /*from_driver=*/false);
    }
  }

  // ---- Instances.

  // The instance of the entry that owns record `id`; null when the record
  // is unknown or its owner is not attached. `known` tells whether the
  // record has an owner.
  std::shared_ptr<Instance> OwnerInstance(const std::string& id, bool* known) const {
    std::shared_lock<std::shared_mutex> lock(mu);
    auto owner = owners.find(id);
    *known = owner != owners.end();
    if (!*known) return nullptr;
    auto entry = entries.find(owner->second);
    if (entry == entries.end()) return nullptr;
    return entry->second->inst;
  }

  // Closes an instance on a task of its own, so that a driver calling the
  // hub from one of the instance's own threads is never joined by Close.
  void CloseLater(std::shared_ptr<Instance> inst) {
    if (!tasks.Spawn([inst](std::stop_token) { inst->Close(); })) inst->Close();  // hub ending
  }

  // ---- Event bus.

  // Queues an event in the order of the changes; called with the hub lock
  // held, so that events of one record leave in the order it changed.
  void PushLocked(std::string type, OrderedJson data,
                  std::shared_ptr<const std::string> text = nullptr) {
    std::lock_guard<std::mutex> lock(outbox_mu);
    outbox.push_back(Pending{std::move(type), std::move(data), std::move(text)});
  }

  // A record as it leaves the hub: ToJson of its deep copy (numbers in caps
  // as floats), and that as compact text. Made from one copy of the caps,
  // not two.
  struct Published {
    OrderedJson data;
    std::shared_ptr<const std::string> text;
  };
  static Published PublishedForm(const core::Device& rec) {
    Published p{ToJson(rec), nullptr};
    json::NumbersToFloat(&p.data["caps"]);
    p.text = std::make_shared<const std::string>(json::Write(p.data));
    return p;
  }

  // What a record's change leaves to do once the hub lock is released.
  struct Pushed {
    std::optional<std::string> online_host;  // confirm its network
    bool newly_held = false;                 // the record is held now and was not
    bool start_release = false;              // no task hands out held changes yet
  };

  // Queues "device" with the record's published form (made here unless
  // given), or holds it when the record is past its pace, and keeps its
  // text for the listings. Hub lock held.
  Pushed PushDeviceLocked(const core::Device& rec, std::optional<Published> form = std::nullopt) {
    Pushed out;
    if (rec.online) out.online_host = rec.host;
    if (!form) form = PublishedForm(rec);
    texts[rec.id] = form->text;
    Pace& p = paces[rec.id];
    const SteadyTime now = clock().Now();
    if (now - p.since >= kPaceWindow) {
      // A new second: a change still held is old news.
      p.since = now;
      p.sent = 0;
      p.held.reset();
    }
    if (p.sent < kDeviceEventsPerSecond) {
      ++p.sent;
      PushLocked("device", std::move(form->data), std::move(form->text));
    } else {
      // A record held already keeps its second's end, so the task that
      // hands out held changes needs no word of a later change of it.
      out.newly_held = !p.held;
      p.held = std::move(*form);
      out.start_release = !releasing;
      releasing = true;
    }
    return out;
  }

  void AfterPush(const Pushed& pushed) {
    if (pushed.start_release) {
      StartRelease();
    } else if (pushed.newly_held) {
      release_kick.Notify();  // its second may end before the others'
    }
    if (pushed.online_host) ConfirmNetwork(*pushed.online_host);
  }

  // Starts the task that hands out held changes as their seconds end; it
  // ends once none is held.
  void StartRelease() {
    if (tasks.Spawn([this](std::stop_token stop) { ReleaseHeld(stop); })) return;
    std::unique_lock<std::shared_mutex> lock(mu);  // the hub is ending
    releasing = false;
  }

  void ReleaseHeld(std::stop_token stop) {
    while (true) {
      std::optional<SteadyTime> next;
      {
        std::unique_lock<std::shared_mutex> lock(mu);
        const SteadyTime now = clock().Now();
        for (auto& [id, p] : paces) {
          if (!p.held) continue;
          if (now - p.since < kPaceWindow) {
            next = std::min(next.value_or(SteadyTime::max()), p.since + kPaceWindow);
            continue;
          }
          p.since = now;
          p.sent = 1;
          PushLocked("device", std::move(p.held->data), std::move(p.held->text));
          p.held.reset();
        }
        if (!next) releasing = false;
      }
      Flush();
      if (!next || clock().WaitUntil(*next, stop, &release_kick) == Wake::kStop) return;
    }
  }

  // The records in the listing order: room, then lower-cased name, then
  // ID. Hub lock held.
  std::vector<const core::Device*> SortedLocked() const {
    // Each name is lower-cased once, not in every comparison.
    std::vector<std::pair<std::string, const core::Device*>> keyed;
    keyed.reserve(records.size());
    for (const auto& [id, d] : records) keyed.emplace_back(AsciiLower(d.name), &d);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return std::forward_as_tuple(a.second->room, a.first, a.second->id) <
             std::forward_as_tuple(b.second->room, b.first, b.second->id);
    });
    std::vector<const core::Device*> out;
    out.reserve(keyed.size());
    for (const auto& [_, d] : keyed) out.push_back(d);
    return out;
  }

  // Hands every queued event, oldest first, to every subscriber. Called
  // without the hub lock.
  void Flush() {
    std::lock_guard<std::mutex> flush_lock(flush_mu);
    while (true) {
      Pending next;
      {
        std::lock_guard<std::mutex> lock(outbox_mu);
        if (outbox.empty()) return;
        next = std::move(outbox.front());
        outbox.pop_front();
      }
      Event e;
      if (next.text) {
        e.type = std::move(next.type);
        e.data = std::make_shared<const OrderedJson>(std::move(next.data));
        e.text = std::move(next.text);
      } else {
        e = MakeEvent(std::move(next.type), std::move(next.data));
      }
      std::lock_guard<std::mutex> lock(subscribers->mu);
      for (EventQueue* q : subscribers->queues) q->Offer(e);
    }
  }

  void Emit(std::string type, OrderedJson data) {
    PushLocked(std::move(type), std::move(data));
    Flush();
  }

  // ---- Polling.

  void Watching() {
    std::lock_guard<std::mutex> lock(watch_mu);
    watched_at = clock().Now();
  }

  // Whether polling is due: somebody subscribes, or watched recently.
  bool Active() const {
    {
      std::lock_guard<std::mutex> lock(subscribers->mu);
      if (!subscribers->queues.empty()) return true;
    }
    std::lock_guard<std::mutex> lock(watch_mu);
    return watched_at && clock().Now() - *watched_at < options.watch_window;
  }

  // Starts a Poll of every attached instance that is not polling already.
  void PollAll() {
    std::vector<std::pair<std::shared_ptr<Entry>, std::shared_ptr<Instance>>> attached;
    {
      std::shared_lock<std::shared_mutex> lock(mu);
      for (const auto& [id, entry] : entries) {
        if (entry->inst) attached.emplace_back(entry, entry->inst);
      }
    }
    for (auto& [entry, inst] : attached) {
      if (entry->polling.exchange(true, std::memory_order_acq_rel)) continue;
      polls_started.fetch_add(1, std::memory_order_acq_rel);
      bool started = tasks.Spawn([this, entry = entry, inst = inst](std::stop_token) {
        inst->Poll();
        entry->polling.store(false, std::memory_order_release);
        polls_finished.fetch_add(1, std::memory_order_acq_rel);
      });
      if (!started) {  // the hub is ending
        polls_started.fetch_sub(1, std::memory_order_acq_rel);
        entry->polling.store(false, std::memory_order_release);
      }
    }
  }

  void PollLoop(std::stop_token stop) {
    SteadyTime next = clock().Now() + options.poll_interval;
    while (true) {
      if (clock().WaitUntil(next, stop) == Wake::kStop) return;
      SteadyTime now = clock().Now();
      next += options.poll_interval;
      if (next <= now) next = now + options.poll_interval;  // missed ticks are skipped
      if (Active()) PollAll();
      poll_ticks.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  Hub* hub;
  Store* store;
  HubOptions options;

  // The hub lock and what it guards.
  mutable std::shared_mutex mu;
  std::map<std::string, core::Device> records;            // device ID -> live record
  std::map<std::string, std::shared_ptr<Entry>> entries;  // config ID -> entry
  std::map<std::string, std::string> owners;              // device ID -> config ID
  // Device ID -> the compact JSON text of the record as its last "device"
  // event carried it, so a listing copies no record.
  std::map<std::string, std::shared_ptr<const std::string>> texts;
  // Config ID -> the error of its driver's own save that failed, kept while
  // no save has worked since.
  std::map<std::string, std::string> driver_unsaved;
  // Device ID -> the note its record shows while its settings are unsaved.
  std::map<std::string, std::string> unsaved_notes;

  // One ReconcileUnsaved at a time, so the last one shows the latest state.
  // Taken before the store's lock and the hub lock, never inside them.
  std::mutex unsaved_mu;

  // Each record's pace: its "device" events handed out in the current
  // second and its latest change past the pace, held for the next.
  static constexpr Duration kPaceWindow = 1s;
  struct Pace {
    SteadyTime since{};  // the start of the current second
    size_t sent = 0;
    std::optional<Published> held;
  };
  std::map<std::string, Pace> paces;  // device ID -> its pace
  bool releasing = false;             // a task is handing out held changes
  Kick release_kick;                  // a record was held meanwhile

  // Events waiting to be handed out, in the order of their changes. A
  // device event comes with its text already written.
  struct Pending {
    std::string type;
    OrderedJson data;
    std::shared_ptr<const std::string> text;  // null: written when handed out
  };
  std::mutex outbox_mu;
  std::deque<Pending> outbox;  // guarded by outbox_mu
  std::mutex flush_mu;         // one flusher at a time keeps the order
  std::shared_ptr<Subscribers> subscribers;

  mutable std::mutex watch_mu;
  std::optional<SteadyTime> watched_at;  // guarded by watch_mu

  // The network watch, the CEC guard and the activity runner (with the
  // sleep timer). Made by New; stopped first by ~Hub.
  std::unique_ptr<NetWatchHost> watch_host;
  std::unique_ptr<NetWatch> watch;         // null when the options turn it off
  std::atomic<bool> watch_started{false};  // the first network check ran
  std::unique_ptr<CecGuard> cec;
  std::unique_ptr<ActivityRunner> activities;

  std::atomic<uint64_t> poll_ticks{0};
  std::atomic<uint64_t> polls_started{0};
  std::atomic<uint64_t> polls_finished{0};

  TaskGroup tasks;
  std::jthread poll_loop;
};

}  // namespace tx::core

#endif  // TX_CORE_HUB_IMPL_H_
