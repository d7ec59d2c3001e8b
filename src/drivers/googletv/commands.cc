// The Google TV commands: keys, power with waking, volume, apps, search,
// typing, the MAC address and code pairing. See tv.h.
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "core/caps.h"
#include "drivers/androidtv/apps.h"
#include "drivers/googletv/cert.h"
#include "drivers/googletv/tv.h"
#include "netutil/wol.h"

namespace tx::googletv {
namespace {

constexpr char kUsePlusMinus[] = "use + and \u2212";

constexpr uint64_t kKeyPower = 26;
constexpr uint64_t kKeyWakeup = 224;
constexpr uint64_t kKeyVolumeUp = 24;
constexpr uint64_t kKeyVolumeDown = 25;
constexpr uint64_t kKeyMute = 164;
constexpr uint64_t kKeyEnter = 66;
constexpr uint64_t kKeySearch = 84;

}  // namespace

// ---- Commands.

Status TV::Command(const std::string& device_id, const core::Command& cmd) {
  (void)device_id;
  bool on = false;
  if (std::optional<core::Device> d = life_.hub().Read()) {
    const Json& power = d->caps[core::kCapPower];
    on = power.is_object() && power.value("on", Json(false)) == Json(true);
  }
  const std::string what = cmd.Joined();
  if (what == "nav.key") {
    uint64_t code = NavKeyCode(cmd.StringValue());
    if (code == 0) return Fail(core::ErrUnsupported());
    return Key(code);
  }
  if (cmd.cap == core::kCapMedia) {
    uint64_t code = MediaKeyCode(cmd.action);
    if (code == 0) return Fail(core::ErrUnsupported());
    return Key(code);
  }
  if (what == "power.on" || what == "power.toggle") return Power(cmd.action, on);
  if (what == "power.off") return on ? Key(kKeyPower) : Status{};
  if (what == "power.findmac") return FindMAC();
  if (what == "volume.up") return Key(kKeyVolumeUp);
  if (what == "volume.down") return Key(kKeyVolumeDown);
  if (what == "volume.mute") return Key(kKeyMute);
  if (what == "volume.set") return SetVolume(cmd);
  if (what == "apps.launch") {
    std::string app = cmd.StringValue();
    if (app.empty()) return Fail(Error("which app?"));
    if (!androidtv::IsPackageName(app)) return Fail(Error("bad app id"));
    return Send(AppLink("market://launch?id=" + app));
  }
  if (what == "apps.search") return Search(cmd.StringValue(), false);
  if (what == "apps.open") return Search(cmd.StringValue(), true);
  if (what == "apps.refresh") {
    life_.hub().SetCap(core::kCapApps, {{"options", core::OptionsJson(CurrentAppOptions())}});
    return {};
  }
  if (what == "text.send") {
    std::string text = cmd.StringValue();
    if (text.empty()) return Fail(Error("nothing to type"));
    return TypeText(text);
  }
  if (what == "pair.start") return PairStart();
  if (what == "pair.code") return PairCode(cmd.StringValue());
  if (what == "pair.cancel") return PairCancel();
  return Fail(core::ErrUnsupported());
}

Status TV::TypeText(const std::string& text) {
  std::pair<uint64_t, uint64_t> ime;
  {
    std::lock_guard lock(mu_);
    ime = ime_;
  }
  return Send(TypedText(ime.first, ime.second, text));
}

Status TV::Power(const std::string& action, bool on) {
  std::string pair_text;
  {
    std::lock_guard lock(mu_);
    pair_text = pair_text_;
  }
  if (Connected()) {
    if (action == "on" && on) return {};
    return Key(kKeyPower);
  }
  if (!pair_text.empty()) return Fail(Error(pair_text));
  if (Reach(opt_.reach_wait)) return Key(kKeyWakeup);
  bool refusing;
  {
    std::lock_guard lock(mu_);
    refusing = refused_since_.has_value();
  }
  if (refusing && Extra("mac").empty()) {
    return Fail(Error(
        "The TV answers but won't accept this app right now. If the TV is on, tap Pair again on "
        "its page (Devices > " +
        Name() + ")"));
  }
  return Wake();
}

Status TV::Wake() {
  std::string mac = Extra("mac");
  if (mac.empty()) {
    return Fail(Error(
        "The TV is in standby. To turn it on from here, the app needs the TV's MAC address once: "
        "open Devices > " +
        Name() +
        " and type it under MAC address (the TV shows it under Settings > Network & Internet > "
        "your Wi-Fi, or Settings > About > Status)"));
  }
  if (Status s = opt_.wake(mac); !s) return s;
  Note("sent Wake-on-LAN to {}", mac);
  Poke();
  return {};
}

Status TV::FindMAC() {
  netutil::MACTraceResult r = opt_.mac_trace(life_.ctx(), host_);
  for (const std::string& line : r.lines) {
    Note("looking for the TV's network (MAC) address: {}", line);
  }
  if (r.mac.empty()) {
    if (Connected()) {
      return Fail(Error(
          "this phone or computer isn't allowed to see it, and the TV didn't say. Type it in from "
          "the TV: Settings > Network & Internet > your Wi-Fi > MAC address"));
    }
    return Fail(Error(
        "couldn't find it. Turn the TV on, wait until it shows as connected here, and try again. "
        "If it still can't, type it in from the TV's network settings"));
  }
  life_.hub().SetExtra("mac", r.mac);
  life_.hub().SetCap(core::kCapPower, {{"wake", true}});
  return {};
}

Status TV::SetVolume(const core::Command& cmd) {
  auto [value, ok] = cmd.FloatValue();
  {
    std::lock_guard lock(mu_);
    if (!ok || std::isnan(value) || vol_max_ == 0 || vol_blind_) return Fail(Error(kUsePlusMinus));
  }
  std::lock_guard vol_lock(vol_mu_);
  uint64_t key, reports_before, level_before;
  int presses;
  {
    std::lock_guard lock(mu_);
    SteadyTime now = clock_.Now();
    // Both are at most 1000 (Handle caps them), so none of this overflows.
    int64_t from = static_cast<int64_t>(vol_level_);
    if (vol_aim_at_ && now - *vol_aim_at_ < opt_.aim_kept) from = vol_aim_;
    // Clamped before rounding, so a huge value aims at the maximum.
    double clamped = std::clamp(value, 0.0, static_cast<double>(vol_max_));
    int64_t target = static_cast<int64_t>(clamped + 0.5);
    target = std::min(target, static_cast<int64_t>(vol_max_));
    key = target < from ? kKeyVolumeDown : kKeyVolumeUp;
    presses = static_cast<int>(std::min<int64_t>(std::llabs(target - from), opt_.max_presses));
    // The aim is what this burst commands, which falls short of a far target.
    vol_aim_ = key == kKeyVolumeDown ? from - presses : from + presses;
    vol_aim_at_ = now;
    reports_before = vol_reports_;
    level_before = vol_level_;
  }
  std::stop_token stop = life_.stop_token();
  for (int i = 0; i < presses; ++i) {
    if (Status s = Key(key); !s) return s;
    if (!clock_.SleepFor(opt_.key_gap, stop)) return Fail(Error(kCantReachText));
  }
  {
    std::lock_guard lock(mu_);
    vol_aim_at_ = clock_.Now();
  }
  if (presses >= 2) {
    life_.Spawn([this, reports_before, level_before](std::stop_token st) {
      if (!clock_.SleepFor(opt_.vol_check, st)) return;
      {
        std::lock_guard lock(mu_);
        if (vol_reports_ != reports_before && vol_level_ != level_before) return;
        vol_blind_ = true;
      }
      Note(
          "the TV's volume didn't follow its volume keys (they likely go to the receiver over "
          "HDMI): the TV's slider is off, + and − still work");
      life_.hub().Update([](core::Device& d) { d.caps[core::kCapVolume] = {{"relative", true}}; });
    });
  }
  return {};
}

Status TV::Search(const std::string& raw, bool open) {
  std::string query(TrimSpace(raw));
  if (query.empty()) return Fail(Error("what should it search for?"));
  std::string app;
  {
    std::lock_guard lock(mu_);
    app = app_;
  }
  std::string label = androidtv::AppLabel(app);
  std::optional<std::string> link = androidtv::SearchLink(app, query);
  if (link && (open || !androidtv::JumpsToTitle(app))) {
    if (Status s = Send(AppLink(*link)); !s) return s;
    life_.hub().SetCap(core::kCapApps, {{"searchNote", "Searching " + label}});
    return {};
  }
  std::stop_token stop = life_.stop_token();
  if (Status s = Key(kKeySearch); !s) return s;
  (void)clock_.SleepFor(opt_.search_open_wait, stop);
  if (Status s = TypeText(query); !s) return s;
  (void)clock_.SleepFor(opt_.search_type_wait, stop);
  (void)Key(kKeyEnter);
  life_.hub().SetCap(core::kCapApps,
                     {{"searchNote", "Typed \u201c" + query + "\u201d into the search on screen"}});
  return {};
}

Status TV::PairStart() {
  std::shared_ptr<Pairing> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(pairing_);
  }
  std::stop_token stop = life_.stop_token();
  if (old) {
    old->Close();
    (void)clock_.SleepFor(opt_.pair_reopen_wait, stop);
  }
  PairingOptions po;
  po.port = opt_.pairing_port;
  po.clock = &clock_;
  auto started = Pairing::Start(Context(stop, &clock_), host_, po);
  if (!started) {
    life_.hub().SetCap(core::kCapPair, {{"waiting", false}});
    return Fail(started.error());
  }
  std::shared_ptr<Pairing> p = std::move(*started);
  {
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      p->Close();
      return Fail(netutil::ErrClosed());
    }
    pairing_ = p;
  }
  auto since =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch());
  life_.hub().SetCap(core::kCapPair,
                     {{"waiting", true}, {"since", static_cast<double>(since.count())}});
  life_.Spawn([this, p](std::stop_token st) {
    if (!clock_.SleepFor(opt_.pair_expiry, st)) return;
    {
      std::lock_guard lock(mu_);
      if (pairing_ != p) return;
      pairing_.reset();
    }
    p->Close();
    life_.hub().SetCap(core::kCapPair, {{"waiting", false}});
  });
  return {};
}

Status TV::PairCode(const std::string& code) {
  std::shared_ptr<Pairing> p;
  {
    std::lock_guard lock(mu_);
    p = std::move(pairing_);
  }
  if (!p || clock_.Now() - p->at() > opt_.pair_expiry) {
    if (p) p->Close();
    return Fail(Error("tap Pair again so the TV shows a new code"));
  }
  if (Status s = p->Finish(code); !s) {
    life_.hub().SetCap(core::kCapPair, {{"waiting", false}});
    return s;
  }
  {
    std::lock_guard lock(mu_);
    pin_.clear();
    forgotten_ = false;
    pair_text_.clear();
  }
  life_.hub().SetCap(core::kCapPair, {{"waiting", false}, {"needed", false}});
  Poke();
  return {};
}

Status TV::PairCancel() {
  std::shared_ptr<Pairing> p;
  {
    std::lock_guard lock(mu_);
    p = std::move(pairing_);
  }
  if (p) p->Close();
  life_.hub().SetCap(core::kCapPair, {{"waiting", false}});
  return {};
}

}  // namespace tx::googletv
