// The Hub: live device records, driver instances, the command road, the
// event bus and the poll loop.
//
// Thread safety: see hub.h. Inside the hub (this file and hub_impl.h) the
// locks are taken in this order: the hub lock (mu), then the outbox lock;
// the flush lock, then the outbox lock or the subscriber lock; the watch
// lock and the task list lock are leaves. Nothing here calls a driver, the
// store or a subscriber while holding the hub lock.
#include "core/hub.h"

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
#include "core/hub_impl.h"

namespace tx::core {

const Error& ErrNoSuchDevice() {
  static const Error* e = new Error(Error::Sentinel("no such device"));
  return *e;
}

std::string UnsavedText(const std::string& why) {
  return fmt::format(
      "can't save this device's settings, so the hub forgets them when it restarts ({}): free "
      "some disk space or let the hub write to its data folder, then make any change to save them",
      why);
}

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
  // What a run asks of a receiver is the hub's own doing: the CEC guard
  // keeps it rather than undo it. It learns of every step as the run
  // starts, since a step found already done is never sent (the TV's link
  // may have done it first), and of each again as it is sent.
  CecGuard* cec = impl.cec.get();
  activity_host.intend = [cec](const std::string& id, const core::Command& c) {
    cec->HubCommand(id, c);
  };
  activity_host.run = [h, cec](const std::string& id, const core::Command& c) {
    cec->HubCommand(id, c);
    return h->Run(id, c);
  };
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
  // What the file lacks shows in the devices' status; the watch only
  // starts the work, since the saving thread may hold locks of its own.
  store->WatchUnwritten(
      h, [&impl] { impl.tasks.Spawn([&impl](std::stop_token) { impl.ReconcileUnsaved(); }); });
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
  store_->EndWatch(this);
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

// Runs `change` on the extra map of every stored config with this ID; a
// failed save is logged, told in the device's record (Device::unsaved) and
// returned.
Status Hub::ChangeExtras(const std::string& config_id,
                         const std::function<void(std::map<std::string, std::string>&)>& change) {
  Status st = store_->Update([&](Config& c) {
    for (DeviceConfig& d : c.devices) {
      if (d.id == config_id) change(d.extra);
    }
  });
  if (!st) {
    Logf("can't save the settings of {}: {}", config_id, st.error().message());
    impl_->ReconcileUnsaved(config_id, &st.error());
  }
  return st;
}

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
  return ChangeExtras(config_id, [&](auto& extra) { extra[key] = value; });
}

Status Hub::ChangeExtra(const std::string& config_id, const std::string& key,
                        const std::function<std::string(const std::string&)>& change) {
  AssertOutsideChange();
  auto value = [&key](const std::map<std::string, std::string>& extra) {
    auto it = extra.find(key);
    return it == extra.end() ? std::string() : it->second;
  };
  // A change that changes nothing is not saved.
  bool changes = false;
  for (const DeviceConfig& d : store_->Get().devices) {
    if (d.id != config_id) continue;
    std::string now = value(d.extra);
    changes = changes || change(now) != now;
  }
  if (!changes) return {};
  return ChangeExtras(config_id, [&](auto& extra) {
    std::string now = value(extra);
    if (std::string next = change(now); next != now) extra[key] = std::move(next);
  });
}

Status Hub::DeleteExtra(const std::string& config_id, const std::string& key) {
  AssertOutsideChange();
  return ChangeExtras(config_id, [&](auto& extra) { extra.erase(key); });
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
        impl_->paces.erase(it->first);  // with any change it holds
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
  if (current->host == host) {
    // The same address again: a device that can be asked again is.
    std::shared_ptr<Instance> inst;
    {
      std::shared_lock<std::shared_mutex> lock(impl_->mu);
      if (auto it = impl_->entries.find(config_id); it != impl_->entries.end()) {
        inst = it->second->inst;
      }
    }
    auto* again = dynamic_cast<Rechecker*>(inst.get());
    return again != nullptr ? again->Recheck() : Status{};
  }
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
