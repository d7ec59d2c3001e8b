/*
 * Implements CecGuard. Before snapshots a record's TV power and, for a receiver or a child of one,
 * its power, mute and input. After compares the record's new state with that snapshot and, shortly
 * after a TV's power change, queues commands that restore power, the network input or unmute. A TV
 * power change stores every receiver record's view in at_tv_ and resets the per-record fix counts.
 * HubCommand notes the hub's own asks in asked_ and last_ask_; After settles these into the state
 * to restore, and the fix task checks them before each command. Shared maps are used under mu_,
 * and fixes run on tasks_ after their delays, with no lock held.
 */
#include "core/cec.h"

#include <vector>

#include "base/strings.h"
#include "core/caps.h"

namespace tx::core {

namespace {

// Null when the capability is missing, is not an object or lacks the key; callers still check the
// value's type.
const Json* CapKey(const Device& d, const char* cap, const char* key) {
  auto c = d.caps.find(cap);
  if (c == d.caps.end() || !c->is_object()) return nullptr;
  auto k = c->find(key);
  return k == c->end() ? nullptr : &*k;
}

// Projectors count as TVs.
bool IsTV(const Device& d) { return d.kind == kKindTV || d.kind == kKindProjector; }

bool TVOn(const Device& d) {
  const Json* on = CapKey(d, kCapPower, "on");
  // An offline TV counts as off, even if its record still says on.
  return d.online && on != nullptr && on->is_boolean() && on->get<bool>();
}

// The receiver of a record: itself, or its parent when that is a receiver.
const Device* ReceiverOf(const Device& d, const CecGuard::Lookup& lookup) {
  // A receiver with a parent is not its own receiver; a child counts only when its direct parent
  // is a receiver.
  if (d.kind == kKindReceiver && d.parent.empty()) return &d;
  if (d.parent.empty()) return nullptr;
  const Device* p = lookup(d.parent);
  return (p != nullptr && p->kind == kKindReceiver) ? p : nullptr;
}

std::string InputOf(const Device& d) {
  const Json* v = CapKey(d, kCapInput, "current");
  return (v != nullptr && v->is_string()) ? v->get<std::string>() : "";
}

void FillReceiverView(const Device& d, const Device& receiver, CecView* view) {
  view->has_receiver = true;
  // A record with no power capability counts as on, so it never gets a power fix.
  if (!d.caps.contains(kCapPower)) {
    view->on = true;
  } else {
    const Json* on = CapKey(d, kCapPower, "on");
    view->on = on != nullptr && on->is_boolean() && on->get<bool>();
  }
  const Json* muted = CapKey(d, kCapVolume, "muted");
  view->muted = muted != nullptr && muted->is_boolean() && muted->get<bool>();
  view->input = InputOf(d);
  // net_now comes from the main receiver's input, so a zone on "80" (same as main) counts as
  // playing the network while the main receiver is on "2B".
  view->net_now = EqualFold(InputOf(receiver), kNetworkInput);
}

}  // namespace

CecGuard::CecGuard(Clock* clock, Runner run, CecTimings timings)
    : clock_(clock), run_(std::move(run)), timings_(timings) {}

CecGuard::~CecGuard() { Stop(); }

void CecGuard::Stop() { tasks_.Close(); }

void CecGuard::UserCommand(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  user_at_[id] = clock_->Now();
  asked_.erase(id);  // the user's choice comes after what a run asked
}

void CecGuard::HubCommand(const std::string& id, const Command& cmd) {
  const std::string what = cmd.Joined();
  const std::string value = cmd.StringValue();
  std::lock_guard<std::mutex> lock(mu_);
  SteadyTime t = clock_->Now();
  // What the records never came to show is forgotten here too: asks to
  // records that are no receiver are never settled by a change.
  for (auto it = asked_.begin(); it != asked_.end();) {
    it = Expire(it->second, t) ? asked_.erase(it) : std::next(it);
  }
  // Asks older than the window are dropped, so AskedSince sees only recent ones.
  std::erase_if(last_ask_, [&](const auto& e) { return t - e.second.at >= timings_.window; });
  // Only power on/off, a non-empty input and mute on/off are tracked; any other command returns
  // without being numbered.
  if (what == "power.on" || what == "power.off") {
    asked_[id].on = Ask<bool>{t, cmd.action == "on"};
  } else if (what == "input.set" && !value.empty()) {
    asked_[id].input = Ask<std::string>{t, value};
  } else if (what == "volume.mute" && (value == "on" || value == "off")) {
    asked_[id].muted = Ask<bool>{t, value == "on"};
  } else {
    return;
  }
  // asks_ numbers every tracked ask. After saves the current number as queued, and the fix task
  // skips a capability asked after it.
  last_ask_[{id, cmd.cap}] = Ask<uint64_t>{t, ++asks_};
}

bool CecGuard::AskedSince(const std::string& id, const std::string& cap, uint64_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = last_ask_.find({id, cap});
  // Keyed by capability, so a power ask cancels only a waiting power fix.
  return it != last_ask_.end() && it->second.want > since;
}

bool CecGuard::Expire(Asked& asked, SteadyTime t) const {
  auto expire = [&](auto& ask) {
    // An ask exactly one window old has already expired.
    if (ask && t - ask->at >= timings_.window) ask.reset();
  };
  expire(asked.on);
  expire(asked.input);
  expire(asked.muted);
  return asked.empty();
}

void CecGuard::Settle(Asked& asked, const CecView& now, CecView& was, CecView* seen) {
  auto settle = [&](auto& ask, auto shows, auto take) {
    // An ask the record does not show yet stays until it shows or expires.
    if (!ask || !shows(ask->want)) return;
    // Writing into both views makes the asked state the one that later changes in the window are
    // judged against.
    take(was);
    if (seen != nullptr) take(*seen);
    ask.reset();
  };
  settle(
      asked.on, [&](bool on) { return now.on == on; }, [&](CecView& v) { v.on = now.on; });
  settle(
      asked.input, [&](const std::string& input) { return EqualFold(now.input, input); },
      [&](CecView& v) {
        v.input = now.input;
        // net_now is copied with the input so the two agree.
        v.net_now = now.net_now;
      });
  settle(
      asked.muted, [&](bool muted) { return now.muted == muted; },
      [&](CecView& v) { v.muted = now.muted; });
}

CecView CecGuard::Before(const Device& d, const Lookup& lookup) const {
  CecView view;
  view.is_tv = IsTV(d);
  view.tv_on = TVOn(d);
  if (const Device* receiver = ReceiverOf(d, lookup)) FillReceiverView(d, *receiver, &view);
  return view;
}

void CecGuard::After(const std::string& id, const Device& after, const CecView& before,
                     const Lookup& lookup, const Records& all) {
  if (IsTV(after)) {
    // Only a change in effective power (online and on) opens a window; other TV changes leave
    // tv_at_ and at_tv_ as they were.
    if (TVOn(after) != before.tv_on) {
      // What every receiver record shows as the TV's power changes.
      std::map<std::string, CecView> views;
      for (const Device* d : all()) {
        if (const Device* receiver = ReceiverOf(*d, lookup)) {
          FillReceiverView(*d, *receiver, &views[d->id]);
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      tv_changed_ = true;
      tv_at_ = clock_->Now();
      // Clearing fixes_ gives each record max_batches again for the new window.
      fixes_.clear();
      at_tv_ = std::move(views);
    }
    return;
  }
  // A record that was not tied to a receiver before the change is never fixed.
  if (!before.has_receiver) return;
  const Device* receiver = ReceiverOf(after, lookup);
  CecView now;
  if (receiver != nullptr) FillReceiverView(after, *receiver, &now);
  std::string receiver_id = receiver != nullptr ? receiver->id : "";

  std::vector<Command> fixes;
  uint64_t queued = 0;  // the asks noted before the fixes
  {
    std::lock_guard<std::mutex> lock(mu_);
    SteadyTime t = clock_->Now();
    auto user_since = [&](const std::string& dev, SteadyTime since) {
      auto it = user_at_.find(dev);
      return it != user_at_.end() && it->second > since;
    };
    auto user_involved = [&](SteadyTime since) {
      // A command to the main receiver also counts for its zone.
      return user_since(id, since) ||
             (!receiver_id.empty() && receiver_id != id && user_since(receiver_id, since));
    };
    // The state to restore: the one the TV's change found, unless the user
    // has been changing this receiver; with what the hub asked of it in a
    // run, once it shows that.
    CecView was = before;
    auto seen = at_tv_.find(id);
    CecView* seen_view = seen == at_tv_.end() ? nullptr : &seen->second;
    // With user_quiet 4 s, a user command up to 4 s before the TV change still makes the state
    // just before this change the one to keep.
    if (seen_view != nullptr && !user_involved(tv_at_ - timings_.user_quiet)) was = *seen_view;
    if (auto asked = asked_.find(id); asked != asked_.end()) {
      // Only unexpired asks are settled; an emptied entry is removed just below.
      if (!Expire(asked->second, t)) Settle(asked->second, now, was, seen_view);
      if (asked->second.empty()) asked_.erase(asked);
    }
    bool candidate =
        tv_changed_ && t - tv_at_ < timings_.window && !user_involved(t - timings_.user_quiet) &&
        (was.net_now || EqualFold(was.input, kNetworkInput)) && fixes_[id] < timings_.max_batches;
    if (!candidate) return;
    if (was.on && !now.on) fixes.push_back(Command{kCapPower, "on", Json()});
    // An empty input now is not taken as leaving the network input.
    if (EqualFold(was.input, kNetworkInput) && !now.input.empty() &&
        !EqualFold(now.input, kNetworkInput)) {
      fixes.push_back(Command{kCapInput, "set", Json(kNetworkInput)});
    }
    if (!was.muted && now.muted) fixes.push_back(Command{kCapVolume, "mute", Json("off")});
    if (fixes.empty()) return;
    // One batch is counted per change, whatever its size.
    ++fixes_[id];
    queued = asks_;
  }
  tasks_.Spawn([this, id, fixes, queued](std::stop_token stop) {
    // SleepFor returns false once the task is stopped, and the remaining fixes are dropped.
    if (!clock_->SleepFor(timings_.first_delay, stop)) return;
    for (size_t i = 0; i < fixes.size(); ++i) {
      if (i > 0 && !clock_->SleepFor(timings_.between, stop)) return;
      // A run that asked for this capability meanwhile decides it.
      if (AskedSince(id, fixes[i].cap, queued)) continue;
      (void)run_(id, fixes[i]);
    }
  });
}

}  // namespace tx::core
