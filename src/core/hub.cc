// The Hub: live device records, driver instances, the command road, the
// event bus and the poll loop.
//
// Thread safety: see hub.h. Inside this file the locks are taken in this
// order: the hub lock (mu), then the outbox lock; the flush lock, then the
// outbox lock or the subscriber lock; the watch lock and the task list lock
// are leaves. Nothing here calls a driver, the store or a subscriber while
// holding the hub lock.
#include "core/hub.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"

namespace tx::core {

const Error& ErrNoSuchDevice() {
  static const Error* e = new Error(Error::Sentinel("no such device"));
  return *e;
}

namespace {

constexpr char kNotConnected[] =
    "this device isn't connected: it's not on the Wi-Fi you're on, or still being found";
constexpr char kNeedHost[] = "an IP address is needed";
constexpr char kBadHost[] = "enter an IP address like 192.168.1.20";

// Set while a change function given to Update runs on this thread; such a
// function must not call back into the hub (it would deadlock on the lock).
thread_local bool t_in_change = false;

// The reservation that this thread's Attach call fills, and its config ID.
// A driver that publishes from inside a stale Attach (its device was moved
// or detached and attached anew meanwhile) is ignored.
thread_local const void* t_attach_entry = nullptr;
thread_local const std::string* t_attach_owner = nullptr;

void AssertOutsideChange() {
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

// The family a stored device shows until its driver publishes it.
std::string PlaceholderKind(const std::string& driver) {
  if (driver == "onkyo") return "receiver";
  if (driver == "androidtv" || driver == "googletv") return "tv";
  if (driver == "roku" || driver == "kodi") return "player";
  return "other";
}

bool IsDnsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A DNS host name (IPv4 literals included): labels of 1 to 63 letters,
// digits and "-", never starting or ending with "-", joined by "." with an
// optional final ".".
bool IsHostName(std::string_view s) {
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

bool IsIPv6(std::string_view s) {
  unsigned char buf[16];
  std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The one gate for hosts that drivers splice into addresses and commands:
// an IPv4 or IPv6 literal (bare or in brackets) or a DNS host name.
bool ValidHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return IsIPv6(host.substr(1, host.size() - 2));
  }
  if (host.find(':') != std::string_view::npos) return IsIPv6(host);
  return IsHostName(host);
}

// Replaces every non-finite number inside `v` with null.
void NullNonFinite(Json& v) {
  if (v.is_number_float()) {
    if (!std::isfinite(v.get<double>())) v = nullptr;
  } else if (v.is_structured()) {
    for (Json& item : v) NullNonFinite(item);
  }
}

// A copy of the record with empty caps.
core::Device WithoutCaps(const core::Device& d) {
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

}  // namespace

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

    std::optional<std::string> online_host;
    {
      std::unique_lock<std::shared_mutex> lock(mu);
      if (from_driver && !AcceptsFrom(owner)) return;
      std::string id = d.id;
      core::Device& rec = records[id] = std::move(d);
      owners[id] = owner;
      online_host = PushDeviceLocked(rec);
    }
    Flush();
    if (online_host) ConfirmNetwork(*online_host);
    RecomputeNet();
  }

  // With `unless_entry` set, nothing happens while that config has an
  // instance entry (a newer attach owns the record by then).
  void Update(const std::string& id, const std::function<void(core::Device&)>& change,
              bool from_driver, const std::string* unless_entry = nullptr) {
    std::optional<std::string> online_host;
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
      // The record changed when the text it would be published with is not
      // the one it was last published with: one encoding, not two.
      Published now = PublishedForm(rec);
      auto kept = texts.find(id);
      if (kept != texts.end() && *kept->second == *now.text) return;
      CecCheck(view, rec);
      online_host = PushDeviceLocked(rec, std::move(now));
    }
    Flush();
    if (online_host) ConfirmNetwork(*online_host);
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

  // Queues "device" with the record's published form (made here unless
  // given) and keeps its text for the listings. Returns the record's host
  // when it is online, for the network watch. Hub lock held.
  std::optional<std::string> PushDeviceLocked(const core::Device& rec,
                                              std::optional<Published> form = std::nullopt) {
    std::optional<std::string> online_host;
    if (rec.online) online_host = rec.host;
    if (!form) form = PublishedForm(rec);
    texts[rec.id] = form->text;
    PushLocked("device", std::move(form->data), std::move(form->text));
    return online_host;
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

Hub::Hub(Store* store, HubOptions options)
    : store_(store), options_(options), impl_(std::make_unique<Impl>(this, store, options)) {}

std::unique_ptr<Hub> Hub::New(Store* store, HubOptions options) {
  std::unique_ptr<Hub> hub(new Hub(store, options));
  Impl& impl = *hub->impl_;
  Hub* h = hub.get();
  impl.cec = std::make_unique<CecGuard>(
      options.clock, [h](const std::string& id, const core::Command& c) { return h->Run(id, c); },
      options.cec_timings);
  ActivityHost activity_host;
  activity_host.store = store;
  activity_host.clock = options.clock;
  activity_host.device = [h](const std::string& id) { return h->Device(id); };
  activity_host.devices = [h] { return h->Devices(); };
  activity_host.run = [h](const std::string& id, const core::Command& c) { return h->Run(id, c); };
  activity_host.emit = [h](const std::string& type, OrderedJson data) {
    h->Emit(type, std::move(data));
  };
  impl.activities = std::make_unique<ActivityRunner>(activity_host, options.activity_timings);
  if (options.watch_network) {
    NetWatchOptions watch_options = options.net_watch;
    watch_options.clock = options.clock;
    // The watch reads where records are, never their caps, and asks for
    // the view with every listing: no caps are copied for it.
    Impl* records = &impl;
    impl.watch_host = std::make_unique<WatchHost>(h, [records] {
      std::shared_lock<std::shared_mutex> lock(records->mu);
      std::vector<core::Device> out;
      for (const core::Device* d : records->SortedLocked()) out.push_back(WithoutCaps(*d));
      return out;
    });
    impl.watch = std::make_unique<NetWatch>(impl.watch_host.get(), store, watch_options);
  }
  for (const DeviceConfig& c : store->Get().devices) {
    core::Device d;
    d.id = c.id;
    d.host = c.host;
    d.driver = c.driver;
    d.kind = PlaceholderKind(c.driver);
    d.name = c.name.empty() ? c.host : c.name;
    impl.Publish(c.id, std::move(d), /*from_driver=*/false);
  }
  impl.FirstNetworkCheck();
  impl.poll_loop = std::jthread([&impl](std::stop_token stop) { impl.PollLoop(stop); });
  return hub;
}

Hub::~Hub() {
  // The parts that start work of their own stop first, so nothing attaches
  // or sends a command while the hub winds down.
  if (impl_->watch) impl_->watch->Stop();
  impl_->activities.reset();
  impl_->cec->Stop();
  impl_->poll_loop.request_stop();
  if (impl_->poll_loop.joinable()) impl_->poll_loop.join();
  // Closing first lets running polls end early; then every task is joined.
  std::vector<std::shared_ptr<Instance>> open;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    for (auto& [id, entry] : impl_->entries) {
      if (entry->inst) open.push_back(entry->inst);
    }
    impl_->entries.clear();
  }
  for (auto& inst : open) inst->Close();
  impl_->tasks.Close();
}

// ---- For drivers.

void Hub::Publish(const std::string& owner, core::Device d) {
  AssertOutsideChange();
  impl_->Publish(owner, std::move(d), /*from_driver=*/true);
}

void Hub::Update(const std::string& id, const std::function<void(core::Device&)>& change) {
  AssertOutsideChange();
  impl_->Update(id, change, /*from_driver=*/true);
}

void Hub::SetCap(const std::string& id, const std::string& cap, const Json& keys) {
  AssertOutsideChange();
  if (!keys.is_object()) return;
  Json clean = keys;
  NullNonFinite(clean);
  // A device that repeats its state (every poll's answers do) changes
  // nothing: that is told from the keys alone, without encoding the record.
  if (impl_->CapHolds(id, cap, clean)) return;
  impl_->Update(
      id,
      [&](core::Device& d) {
        if (!d.caps.is_object()) d.caps = Json::object();
        Json& m = d.caps[cap];
        if (!m.is_object()) m = Json::object();
        for (auto it = clean.begin(); it != clean.end(); ++it) m[it.key()] = it.value();
      },
      /*from_driver=*/true);
}

void Hub::SetOnline(const std::string& id, bool online, const std::string& error) {
  AssertOutsideChange();
  impl_->SetOnline(id, online, error, /*from_driver=*/true);
}

namespace {

// Runs `change` on the extra map of every stored config with this ID; a
// failed save is logged and returned.
Status ChangeExtras(Store& store, const std::string& config_id,
                    const std::function<void(std::map<std::string, std::string>&)>& change) {
  Status st = store.Update([&](Config& c) {
    for (DeviceConfig& d : c.devices) {
      if (d.id == config_id) change(d.extra);
    }
  });
  if (!st) Logf("can't save the settings of {}: {}", config_id, st.error().message());
  return st;
}

}  // namespace

Status Hub::SetExtra(const std::string& config_id, const std::string& key,
                     const std::string& value) {
  AssertOutsideChange();
  // A value already stored changes nothing and is not saved again (a save
  // also seals the secrets anew, so the file would change).
  bool same = true;
  for (const DeviceConfig& d : store_->Get().devices) {
    if (d.id != config_id) continue;
    auto it = d.extra.find(key);
    same = same && it != d.extra.end() && it->second == value;
  }
  if (same) return {};
  return ChangeExtras(*store_, config_id, [&](auto& extra) { extra[key] = value; });
}

Status Hub::DeleteExtra(const std::string& config_id, const std::string& key) {
  AssertOutsideChange();
  return ChangeExtras(*store_, config_id, [&](auto& extra) { extra.erase(key); });
}

std::map<std::string, std::string> Hub::Extras(const std::string& config_id) const {
  AssertOutsideChange();
  // Get copies under the store's lock; nothing here points into the store.
  Config c = store_->Get();
  std::map<std::string, std::string> out;
  for (DeviceConfig& d : c.devices) {
    if (d.id == config_id) out = std::move(d.extra);
  }
  return out;
}

std::optional<core::Device> Hub::Device(const std::string& id) const {
  AssertOutsideChange();
  std::shared_lock<std::shared_mutex> lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end()) return std::nullopt;
  return DeepCopy(it->second);
}

std::optional<Json> Hub::Cap(const std::string& id, const std::string& cap) const {
  AssertOutsideChange();
  Json out;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    const Json* c = impl_->CapLocked(id, cap);
    if (c == nullptr) return std::nullopt;
    out = *c;
  }
  json::NumbersToFloat(&out);
  return out;
}

// ---- For the API and the rest of the core.

std::vector<core::Device> Hub::Devices() const {
  AssertOutsideChange();
  std::vector<core::Device> out;
  std::shared_lock<std::shared_mutex> lock(impl_->mu);
  std::vector<const core::Device*> sorted = impl_->SortedLocked();
  out.reserve(sorted.size());
  for (const core::Device* d : sorted) out.push_back(DeepCopy(*d));
  return out;
}

std::shared_ptr<const std::string> Hub::DeviceJSON(const std::string& id) const {
  AssertOutsideChange();
  std::shared_lock<std::shared_mutex> lock(impl_->mu);
  auto it = impl_->records.find(id);
  if (it == impl_->records.end()) return nullptr;
  // Every record gets its text when it is published; written here only
  // should that ever not hold.
  auto text = impl_->texts.find(id);
  if (text != impl_->texts.end()) return text->second;
  return std::make_shared<const std::string>(json::Write(ToJson(DeepCopy(it->second))));
}

std::string Hub::DevicesJSON() const {
  AssertOutsideChange();
  std::vector<std::shared_ptr<const std::string>> parts;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    std::vector<const core::Device*> sorted = impl_->SortedLocked();
    parts.reserve(sorted.size());
    for (const core::Device* d : sorted) {
      // Every record gets its text when it is published; written here only
      // should that ever not hold.
      auto text = impl_->texts.find(d->id);
      parts.push_back(text != impl_->texts.end()
                          ? text->second
                          : std::make_shared<const std::string>(json::Write(ToJson(DeepCopy(*d)))));
    }
  }
  size_t size = 2 + parts.size();
  for (const auto& p : parts) size += p->size();
  std::string out;
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += *parts[i];
  }
  out += ']';
  return out;
}

Status Hub::Command(const std::string& id, const core::Command& cmd) {
  AssertOutsideChange();
  bool known = false;
  std::shared_ptr<Instance> inst = impl_->OwnerInstance(id, &known);
  if (!inst) return Fail(known ? Error(kNotConnected) : ErrNoSuchDevice());
  Watching();
  impl_->NoteUserCommand(id);
  return inst->Command(id, cmd);
}

Status Hub::Run(const std::string& id, const core::Command& cmd) {
  AssertOutsideChange();
  bool known = false;
  std::shared_ptr<Instance> inst = impl_->OwnerInstance(id, &known);
  if (!inst) return Fail(ErrNoSuchDevice());
  return inst->Command(id, cmd);
}

Status Hub::AttachConfig(const DeviceConfig& config) {
  AssertOutsideChange();
  std::shared_ptr<Driver> driver = DriverByKind(config.driver);
  if (!driver) return Fail(Errorf("unknown driver {}", Quote(config.driver)));
  auto reservation = std::make_shared<Impl::Entry>();
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    if (impl_->entries.contains(config.id)) return {};
    impl_->entries[config.id] = reservation;
  }
  // The caller may hold an older copy of the settings (an attachment sync):
  // a device removed or moved since then is not attached from that copy.
  bool still_stored = false;
  for (const DeviceConfig& d : store_->Get().devices) {
    if (d.id == config.id && d.driver == config.driver && d.host == config.host &&
        d.port == config.port) {
      still_stored = true;
    }
  }
  if (!still_stored) {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    auto it = impl_->entries.find(config.id);
    if (it != impl_->entries.end() && it->second == reservation) impl_->entries.erase(it);
    return {};
  }
  Result<std::shared_ptr<Instance>> made;
  {
    AttachScope scope(reservation.get(), &config.id);
    made = driver->Attach(config, *this);
  }
  if (made && !*made) made = Fail(Errorf("{}: the driver made no instance", config.driver));
  if (!made) {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    auto it = impl_->entries.find(config.id);
    if (it != impl_->entries.end() && it->second == reservation) impl_->entries.erase(it);
    return Fail(made.error());
  }
  bool current;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    reservation->inst = *made;
    auto it = impl_->entries.find(config.id);
    current = it != impl_->entries.end() && it->second == reservation;
  }
  // The device was removed, moved or detached while Attach ran.
  if (!current) (*made)->Close();
  return {};
}

void Hub::Detach(const std::string& config_id) {
  AssertOutsideChange();
  std::shared_ptr<Instance> inst;
  std::vector<std::string> owned;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    auto it = impl_->entries.find(config_id);
    if (it != impl_->entries.end()) {
      inst = it->second->inst;
      impl_->entries.erase(it);
    }
    for (const auto& [id, owner] : impl_->owners) {
      if (owner == config_id) owned.push_back(id);
    }
  }
  if (inst) inst->Close();
  // Offline, unless the config was attached again while the old instance closed.
  for (const std::string& id : owned) {
    impl_->Update(
        id,
        [](core::Device& d) {
          d.online = false;
          d.error.clear();
        },
        /*from_driver=*/false, &config_id);
  }
}

bool Hub::Attached(const std::string& config_id) const {
  AssertOutsideChange();
  std::shared_lock<std::shared_mutex> lock(impl_->mu);
  return impl_->entries.contains(config_id);
}

Result<DeviceConfig> Hub::AddDevice(DeviceConfig config) {
  AssertOutsideChange();
  std::shared_ptr<Driver> driver = DriverByKind(config.driver);
  if (!driver) return Fail(Errorf("unknown device type {}", Quote(config.driver)));
  const std::string host(TrimSpace(config.host));
  if (host.empty()) return Fail(Error(kNeedHost));
  if (!ValidHost(host)) return Fail(Error(kBadHost));
  if (config.port < 0 || config.port > 65535) return Fail(Error(kBadPort));

  // The first stored device of the same driver and host, when the port
  // matches or is left at 0.
  auto same = [&](const Config& c) -> const DeviceConfig* {
    for (const DeviceConfig& d : c.devices) {
      if (d.driver == config.driver && d.host == host &&
          (config.port == 0 || config.port == d.port)) {
        return &d;
      }
    }
    return nullptr;
  };
  const Config before = store_->Get();
  if (const DeviceConfig* d = same(before); d != nullptr) return *d;

  std::string base = config.id;
  if (base.empty()) {
    base = config.driver + "-" + Slug(host);
    if (config.port != 0 && config.port != driver->DefaultPort()) {
      base += fmt::format("-{}", config.port);
    }
  }
  std::set<std::string> taken;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    for (const auto& [id, d] : impl_->records) taken.insert(id);
  }

  DeviceConfig stored;
  bool existed = false;
  Status st = store_->Update([&](Config& c) {
    // Looked for again under the store's lock: another AddDevice may have
    // stored the same device meanwhile.
    if (const DeviceConfig* d = same(c); d != nullptr) {
      stored = *d;
      existed = true;
      return;
    }
    std::set<std::string> used = taken;
    for (const DeviceConfig& d : c.devices) used.insert(d.id);
    std::string id = base;
    for (int n = 2; used.contains(id); ++n) id = fmt::format("{}-{}", base, n);
    stored = DeviceConfig{id, config.driver, host, config.port, config.name, config.extra};
    c.devices.push_back(stored);
  });
  if (existed) return stored;
  if (!st) return Fail(st.error());
  impl_->ConfirmNetwork(host);
  Status attached = AttachConfig(stored);
  impl_->RecomputeNet();
  if (!attached) return Fail(attached.error());
  return stored;
}

Status Hub::RemoveDevice(const std::string& id) {
  AssertOutsideChange();
  std::string config_id;
  std::shared_ptr<Instance> inst;
  std::vector<std::string> removed;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    auto owner = impl_->owners.find(id);
    if (owner == impl_->owners.end()) return Fail(ErrNoSuchDevice());
    config_id = owner->second;
    for (const auto& [rec, own] : impl_->owners) {
      if (own == config_id) removed.push_back(rec);
    }
  }
  // The settings go first, so an attach that starts from here on (an
  // attachment sync holding an older copy) finds the device gone.
  Status st = store_->Update([&](Config& c) {
    std::erase_if(c.devices, [&](const DeviceConfig& d) { return d.id == config_id; });
    for (const std::string& r : removed) c.meta.erase(r);
  });
  if (!st) Logf("can't save the removal of {}: {}", config_id, st.error().message());
  const Status saved = st;
  removed.clear();
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    if (auto it = impl_->entries.find(config_id); it != impl_->entries.end()) {
      inst = it->second->inst;
      impl_->entries.erase(it);
    }
    for (auto it = impl_->owners.begin(); it != impl_->owners.end();) {
      if (it->second == config_id) {
        removed.push_back(it->first);
        impl_->records.erase(it->first);
        impl_->texts.erase(it->first);
        it = impl_->owners.erase(it);
      } else {
        ++it;
      }
    }
    // Queued now so that no event of these records can follow its removal.
    for (const std::string& r : removed) {
      OrderedJson data;
      data["id"] = r;
      impl_->PushLocked("removed", std::move(data));
    }
  }
  if (inst) inst->Close();
  impl_->Flush();
  impl_->RecomputeNet();
  return saved;
}

Status Hub::SetHost(const std::string& id, const std::string& host_text) {
  AssertOutsideChange();
  const std::string host(TrimSpace(host_text));
  if (host.empty() || !ValidHost(host)) return Fail(Error(kBadHost));
  std::string config_id;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    auto owner = impl_->owners.find(id);
    if (owner != impl_->owners.end()) config_id = owner->second;
  }
  // The last stored config with that ID, should there be several.
  auto find = [&](const Config& c) -> std::optional<DeviceConfig> {
    std::optional<DeviceConfig> found;
    if (config_id.empty()) return found;
    for (const DeviceConfig& d : c.devices) {
      if (d.id == config_id) found = d;
    }
    return found;
  };
  std::optional<DeviceConfig> current = find(store_->Get());
  if (!current) return Fail(ErrNoSuchDevice());
  if (current->host == host) return {};
  Status st = store_->Update([&](Config& c) {
    for (DeviceConfig& d : c.devices) {
      if (d.id == config_id) d.host = host;
    }
  });
  if (!st) return st;
  std::shared_ptr<Instance> old;
  {
    std::unique_lock<std::shared_mutex> lock(impl_->mu);
    if (auto it = impl_->entries.find(config_id); it != impl_->entries.end()) {
      old = it->second->inst;
      impl_->entries.erase(it);
    }
  }
  if (old) impl_->CloseLater(std::move(old));
  impl_->ConfirmNetwork(host);
  std::optional<DeviceConfig> moved = find(store_->Get());
  Status attached = moved ? AttachConfig(*moved) : Status{};  // none: removed meanwhile
  impl_->RecomputeNet();
  return attached;
}

Status Hub::SetMeta(const std::string& id, const MetaChange& change) {
  AssertOutsideChange();
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    if (!impl_->records.contains(id)) return Fail(ErrNoSuchDevice());
  }
  DeviceMeta meta;
  Status st = store_->Update([&](Config& c) {
    DeviceMeta& m = c.meta[id];
    if (change.name) m.name = std::string(TrimSpace(*change.name));
    if (change.room) m.room = std::string(TrimSpace(*change.room));
    if (change.hidden) m.hidden = *change.hidden;
    if (change.hidden_apps) m.hidden_apps = *change.hidden_apps;
    meta = m;
  });
  if (!st) Logf("can't save the settings of {}: {}", id, st.error().message());
  const Status saved = st;
  impl_->Update(
      id,
      [&](core::Device& d) {
        if (!meta.name.empty()) d.name = meta.name;
        d.room = meta.room;
        d.hidden = meta.hidden;
        d.hidden_apps = meta.hidden_apps;
      },
      /*from_driver=*/false);
  impl_->RecomputeNet();
  return saved;
}

Result<std::string> Hub::Debug(const std::string& id) {
  AssertOutsideChange();
  core::Device copy;
  std::shared_ptr<Instance> inst;
  {
    std::shared_lock<std::shared_mutex> lock(impl_->mu);
    auto it = impl_->records.find(id);
    if (it == impl_->records.end()) return Fail(ErrNoSuchDevice());
    copy = DeepCopy(it->second);
    if (auto owner = impl_->owners.find(id); owner != impl_->owners.end()) {
      if (auto e = impl_->entries.find(owner->second); e != impl_->entries.end()) {
        inst = e->second->inst;
      }
    }
  }
  std::string text = "Device state:\n" + json::Write(ToJson(copy), json::Layout::kTwoSpaces) + "\n";
  if (auto* debugger = dynamic_cast<Debugger*>(inst.get()); debugger != nullptr) {
    text += "\n" + debugger->Debug();
  }
  return text;
}

std::vector<Found> Hub::Discover(const Context& ctx) {
  AssertOutsideChange();
  // What the searches share; a search that outlives the wait still has it.
  struct Searches {
    std::mutex mu;
    std::vector<Found> finds;  // guarded by mu
    size_t running = 0;        // guarded by mu
    Once done;                 // fired when the last search returned
  };
  auto run = std::make_shared<Searches>();
  const SteadyTime deadline = options_.clock->Now() + options_.discover_limit;
  Context limited = ctx.WithDeadline(deadline);
  const std::vector<std::shared_ptr<Driver>> drivers = Drivers();
  run->running = drivers.size();
  if (drivers.empty()) run->done.Fire();
  for (const std::shared_ptr<Driver>& driver : drivers) {
    auto search = [run, driver, limited](std::stop_token) {
      std::vector<Found> some = driver->Discover(limited);
      std::lock_guard<std::mutex> lock(run->mu);
      run->finds.insert(run->finds.end(), some.begin(), some.end());
      if (--run->running == 0) run->done.Fire();
    };
    if (!impl_->tasks.Spawn(search)) {  // the hub is ending
      std::lock_guard<std::mutex> lock(run->mu);
      if (--run->running == 0) run->done.Fire();
    }
  }
  // Each search ends by its own deadline; one that has not returned soon
  // after the limit (or once the caller is gone) is left behind, and what it
  // finds later is dropped.
  run->done.Wait(*options_.clock, deadline + options_.discover_grace, ctx.stop_token());
  limited.Cancel();
  std::vector<Found> finds;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    finds = run->finds;
  }
  Config cfg = store_->Get();
  for (Found& f : finds) {
    f.added = std::any_of(cfg.devices.begin(), cfg.devices.end(), [&](const DeviceConfig& d) {
      return d.driver == f.driver && d.host == f.host;
    });
  }
  std::stable_sort(finds.begin(), finds.end(), [](const Found& a, const Found& b) {
    return std::tie(a.driver, a.host) < std::tie(b.driver, b.host);
  });
  return finds;
}

// ---- Event bus and polling.

std::shared_ptr<Subscription> Hub::Subscribe() {
  AssertOutsideChange();
  auto sub = std::make_shared<QueueSubscription>(options_.clock, impl_->subscribers);
  Watching();
  return sub;
}

void Hub::Emit(const std::string& type, OrderedJson data) {
  AssertOutsideChange();
  impl_->Emit(type, std::move(data));
}

void Hub::Watching() {
  AssertOutsideChange();
  impl_->Watching();
}

void Hub::PollNow() {
  AssertOutsideChange();
  impl_->PollAll();
}

size_t Hub::SubscriberCount() const {
  std::lock_guard<std::mutex> lock(impl_->subscribers->mu);
  return impl_->subscribers->queues.size();
}

Hub::PollStats Hub::PollStatsForTest() const {
  PollStats s;
  s.ticks = impl_->poll_ticks.load(std::memory_order_acquire);
  s.started = impl_->polls_started.load(std::memory_order_acquire);
  s.finished = impl_->polls_finished.load(std::memory_order_acquire);
  return s;
}

// ---- Network view and places.

NetState Hub::Network() { return impl_->watch ? impl_->watch->Network() : NetState{}; }

void Hub::SearchNetwork() {
  if (impl_->watch) impl_->watch->SearchNetwork();
}

void Hub::ConfirmNetwork(const std::string& cidr) {
  if (impl_->watch) impl_->watch->ConfirmNetwork(cidr);
}

Status Hub::NamePlace(const std::string& cidr, const std::string& name) {
  if (!impl_->watch) return Fail(Error("the network watch is off"));
  return impl_->watch->NamePlace(cidr, name);
}

// ---- Activities and the sleep timer.

Status Hub::SetActivities(std::vector<Activity> list) {
  return impl_->activities->SetActivities(std::move(list));
}

std::vector<Activity> Hub::Activities() { return impl_->activities->Activities(); }

Status Hub::RunActivity(const std::string& id) { return impl_->activities->RunActivity(id); }

ActivityState Hub::ActivityStatus() { return impl_->activities->ActivityStatus(); }

Status Hub::SetTimer(int minutes, const std::string& activity) {
  return impl_->activities->SetTimer(minutes, activity);
}

TimerState Hub::Timer() { return impl_->activities->Timer(); }

}  // namespace tx::core
