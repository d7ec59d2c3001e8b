// The TV instance: connection loop, REST check, channel, pairing, wake-up
// and commands. See tv.h.
#include "drivers/samsungtv/tv.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "core/caps.h"
#include "netutil/http_client.h"
#include "netutil/mac.h"

namespace tx::samsungtv {
namespace {

constexpr char kNeedMAC[] =
    "to turn the TV on from here, the hub needs its MAC address: add it in Setup (the TV's "
    "Settings > Support > About This TV shows it)";

Error Closing() { return Error("the TV's connection was closed"); }

}  // namespace

std::string MACToLearn(const std::string& stored, const std::string& wifi,
                       const std::string& network, const std::function<std::string()>& neighbour) {
  // A stored MAC is the user's, or one learnt before; only the TV's own
  // Wi-Fi MAC of a TV that is not on Wi-Fi is taken back (a wired TV wakes
  // only on its wired MAC), and only for a better one.
  const bool wireless = EqualFold(network, "wireless");
  if (!stored.empty() && (stored != wifi || wireless)) return "";
  std::string seen = neighbour();
  if (!seen.empty()) return seen == stored ? "" : seen;
  return stored.empty() ? wifi : "";
}

Result<Info> GetInfo(const Context& ctx, const std::string& rest, Duration timeout,
                     std::string* peer) {
  netutil::HttpOptions o;
  o.timeout = timeout;
  o.max_body = kInfoCap;
  o.over_cap = netutil::OverCap::kFail;
  Result<netutil::HttpResponse> r = netutil::HttpClient(o).Get(ctx, rest + "/api/v2/");
  if (!r) return Fail(r.error());
  if (peer != nullptr) *peer = r->peer;
  if (r->head.code != 200) return Fail(Errorf("TV answered {}", r->head.status));
  return ParseInfo(r->body);
}

TV::TV(const core::DeviceConfig& config, std::unique_ptr<Sink> sink, TVOptions options)
    : opt_(std::move(options)),
      clock_(*opt_.clock),
      host_(config.host),
      addr_(AddressesOf(config.host, config.port)),
      life_(std::move(sink), config.id, opt_.clock) {
  token_ = core::ExtraOf(config, "token");
  pin_ = core::ExtraOf(config, "tvcert");
  paired_ = StartsWith(core::ExtraOf(config, "paired"), "1") || !token_.empty();
}

std::shared_ptr<TV> TV::Start(const core::DeviceConfig& config, std::unique_ptr<Sink> sink,
                              TVOptions options) {
  options.FillDefaults();
  std::shared_ptr<TV> tv(new TV(config, std::move(sink), std::move(options)));
  core::Device d = core::NewRecord(config, "samsungtv", core::kKindTV, "Samsung TV");
  d.caps[core::kCapPower] = {{"on", false}};
  d.caps[core::kCapVolume] = {{"max", 100}, {"step", 1}, {"muted", false}};
  d.caps[core::kCapInput] = {{"current", ""}, {"options", core::OptionsJson(Inputs())}};
  d.caps[core::kCapNav] = {{"keys", NavKeys()}};
  d.caps[core::kCapMedia] = {{"active", true},
                             {"controls", Json::array({"play", "pause", "rew", "ff"})}};
  d.caps[core::kCapApps] = {{"current", ""}, {"options", Json::array()}};
  d.caps[core::kCapText] = Json::object();
  d.caps[core::kCapPair] = {{"needed", !tv->paired_}, {"kind", "prompt"}};
  tv->life_.StartLooped(std::move(d), [raw = tv.get()](std::stop_token stop) { raw->Loop(stop); });
  return tv;
}

TV::~TV() { Close(); }

// ---- Close and Debug.

void TV::Close() {
  // The stop ends a REST check in flight.
  life_.Close([this] {
    std::lock_guard lock(mu_);
    for (const Socket& s : open_) (void)s->Close();
    ws_.reset();
  });
}

std::string TV::Debug() {
  const std::string mac = life_.hub().StoredMAC();
  std::lock_guard lock(mu_);
  return fmt::format("rest {}\nws [{}]\nconnected {}\npaired {} token {}\nmac {}", addr_.rest,
                     Join(addr_.ws_bases, " "), ws_ != nullptr, paired_, !token_.empty(),
                     Quote(mac));
}

// ---- Connection loop.

void TV::Loop(std::stop_token stop) {
  Duration wait = opt_.backoff_first;
  auto paired = [this] {
    std::lock_guard lock(mu_);
    return paired_;
  };
  while (!stop.stop_requested()) {
    if (Check() && paired()) {
      if (Result<Socket> ws = Connect(false)) {
        Read(*ws);
        wait = opt_.backoff_first;
      } else if (ws.error().Is(netutil::ErrOtherCertificate())) {
        life_.hub().Update(core::ShowTVReplaced);
      }
    }
    if (clock_.WaitFor(wait, stop, &kick_) == tx::Wake::kStop) return;
    if (wait < opt_.backoff_double_below) wait *= 2;
  }
}

bool TV::Check() {
  std::string peer;
  Result<Info> info = GetInfo(life_.ctx(), addr_.rest, opt_.rest_timeout, &peer);
  if (peer.empty()) peer = host_;
  bool paired;
  bool different;
  {
    std::lock_guard lock(mu_);
    paired = paired_;
    different = different_;
  }
  if (!info) {
    const bool known = !life_.hub().StoredMAC().empty();
    life_.hub().Update([known](core::Device& d) {
      core::MergeCap(d.caps, core::kCapPower, {{"on", false}});
      d.online = known;
      d.error = known ? "" : kOffText;
      core::SetOtherMAC(d, "");  // whoever held the address has gone too
    });
    return false;
  }
  const bool on = info->power_state.empty() || EqualFold(info->power_state, "on");
  // A different TV keeps showing so until a channel connects or the user
  // pairs again, and teaches nothing about the TV stored here.
  if (different) return on;
  const std::string kept = life_.hub().StoredMACs();
  // Another device at the address the answer came from (the answer just
  // filled the neighbour table) is not connected to, so it never sees the
  // token.
  netutil::MACCheck at;
  Status same = netutil::CheckDeviceMAC(life_.ctx(), peer, kept, 0, opt_.neighbour_mac, &at);
  if (!same) {
    if (core::MACCheckRefused(same.error())) {
      life_.hub().Update(
          [&](core::Device& d) { core::ShowMACCheckRefused(d, same.error(), at.seen); });
    }
    return false;
  }
  const std::string wifi = netutil::NormalizeMAC(info->wifi_mac);
  std::string learnt = MACToLearn(netutil::NormalizeMAC(kept), wifi, info->network, [&] {
    return netutil::NormalizeMAC(opt_.mac_of(life_.ctx(), peer));
  });
  // Without a pairing a card is only added while none is kept.
  life_.hub().ConfirmMAC(learnt, /*add=*/false);
  life_.hub().Update([&](core::Device& d) {
    d.online = true;
    d.error.clear();
    core::MergeCap(d.caps, core::kCapPower, {{"on", on}});
    core::MergeCap(d.caps, core::kCapPair, {{"needed", !paired}});
    core::SetOtherMAC(d, "");
    if (!info->model.empty()) d.model = info->model;
  });
  return on;
}

Result<TV::Socket> TV::Dial(const std::string& token, bool pairing) {
  std::string pin;
  {
    std::lock_guard lock(mu_);
    pin = pin_;
  }
  // A pairing takes whichever TV the user allows.
  netutil::PeerCheck check = netutil::PinnedTo(pairing ? "" : pin);
  std::optional<Error> last;
  for (const std::string& base : addr_.ws_bases) {
    if (life_.closed()) return Fail(Closing());
    // A TV whose certificate is kept speaks TLS: whoever answers only on
    // plain ws:// at its address is not it, and gets no token (a pairing
    // may still ask it, without one).
    const bool untrusted = !pin.empty() && base.starts_with("ws://");
    if (untrusted && !pairing) continue;
    Result<std::unique_ptr<netutil::WS>> ws = opt_.dial_checked(
        life_.ctx(), ChannelURL(base, untrusted ? std::string() : token), opt_.dial_timeout, check);
    if (!ws) {
      if (ws.error().Is(netutil::ErrOtherCertificate())) {
        // Whoever holds the address now gets nothing, not even on plain ws://.
        std::lock_guard lock(mu_);
        if (!life_.closed()) different_ = true;
        return Fail(ws.error());
      }
      last = ws.error();
      continue;
    }
    Socket s(std::move(*ws));
    s->SetMessageCap(kMessageCap);
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      (void)s->Close();
      return Fail(Closing());
    }
    open_.insert(s);
    return s;
  }
  return Fail(last.value_or(Error("no channel address")));
}

void TV::Drop(const Socket& ws) {
  std::lock_guard lock(mu_);
  open_.erase(ws);
  if (ws_ == ws) ws_.reset();
  (void)ws->Close();
}

Result<TV::Socket> TV::Connect(bool pairing) {
  std::string token;
  bool drop_token = false;
  {
    std::lock_guard lock(mu_);
    // The token belongs to the TV that was here before: pairing with the one
    // that answers now does not hand it over.
    if (pairing && different_ && !token_.empty()) {
      token_.clear();
      drop_token = true;
    }
    token = token_;
  }
  if (drop_token) life_.hub().SetExtra("token", "");
  // The token goes only to the TV it belongs to; a pairing the user asked
  // for asks whoever is there without it.
  netutil::MACCheck at;
  if (!token.empty()) {
    Status same = netutil::CheckDeviceMAC(life_.ctx(), host_, life_.hub().StoredMACs(), 0,
                                          opt_.neighbour_mac, &at);
    const bool unproven = !same && core::MACCheckRefused(same.error());
    if (!same && (!pairing || !unproven)) return Fail(same.error());
    if (!same) token.clear();
  }
  Result<Socket> dialed = Dial(token, pairing);
  if (!dialed) {
    // Asked to pair, the user needs to know why nothing shows on the TV.
    if (pairing && !life_.closed()) return Fail(Error("can't reach the TV: is it on?"));
    return Fail(dialed.error());
  }
  const Socket ws = *dialed;
  (void)ws->SetReadDeadline(clock_.Now() + (pairing ? opt_.pair_timeout : opt_.verdict_timeout));
  while (true) {
    Result<std::string> frame = ws->ReadText();
    if (!frame) {
      Drop(ws);
      if (life_.closed()) return Fail(Closing());
      return Fail(pairing ? Error(kNobodyAllowed) : frame.error());
    }
    Event ev = DecodeEvent(*frame);
    if (ev.name == "ms.channel.connect") {
      (void)ws->SetReadDeadline(SteadyTime{});
      std::string now_token;
      const std::string print = ws->PeerCertPrint();
      bool store_pin = false;
      {
        std::lock_guard lock(mu_);
        if (life_.closed()) {
          open_.erase(ws);
          (void)ws->Close();
          return Fail(Closing());
        }
        ws_ = ws;
        paired_ = true;
        different_ = false;
        if (!ev.token.empty()) token_ = ev.token;
        now_token = token_;
        // The first connected channel pins the TV's certificate; a pairing
        // takes that of the TV the user allowed.
        if ((pin_.empty() && !print.empty()) || (pairing && print != pin_)) {
          pin_ = print;
          store_pin = true;
        }
      }
      life_.hub().SetExtra("paired", "1");
      if (now_token != token) life_.hub().SetExtra("token", now_token);
      if (store_pin) life_.hub().SetExtra("tvcert", print);
      if (pairing) {
        // The TV the user allowed is the one at this address now: its card
        // is kept beside those it was paired on before.
        const std::string peer = ws->PeerAddress();
        life_.hub().ConfirmMAC(
            netutil::TableMAC(life_.ctx(), peer.empty() ? host_ : peer, opt_.neighbour_mac)
                .value_or(""),
            /*add=*/true);
      } else {
        // The card the TV took its token on is the one to wake it by.
        life_.hub().ConfirmMAC(at.seen, /*add=*/false);
      }
      life_.hub().Update([](core::Device& d) {
        d.online = true;
        d.error.clear();
        core::MergeCap(d.caps, core::kCapPower, {{"on", true}});
        core::MergeCap(d.caps, core::kCapPair, {{"needed", false}});
        core::SetOtherMAC(d, "");
      });
      life_.Spawn([this](std::stop_token) { (void)Send(AppsRequest()); });
      return ws;
    }
    if (ev.name == "ms.channel.timeOut" || ev.name == "ms.channel.unauthorized") {
      Drop(ws);
      if (!pairing) {
        {
          std::lock_guard lock(mu_);
          if (life_.closed()) return Fail(Closing());
          paired_ = false;
          token_.clear();
        }
        life_.hub().SetExtra("paired", "");
        life_.hub().SetExtra("token", "");
        life_.hub().SetCap(core::kCapPair, {{"needed", true}});
      }
      return Fail(ErrRefused());
    }
  }
}

void TV::Read(const Socket& ws) {
  std::jthread ping([this, ws](std::stop_token stop) {
    while (clock_.WaitFor(opt_.ping_every, stop) == tx::Wake::kTime) (void)ws->Ping();
  });
  while (true) {
    (void)ws->SetReadDeadline(clock_.Now() + opt_.read_idle);
    Result<std::string> frame = ws->ReadText();
    if (!frame) break;
    Event ev = DecodeEvent(*frame);
    if (ev.name == "ed.installedApp.get") {
      life_.hub().SetCap(core::kCapApps, {{"options", core::OptionsJson(AppsOf(ev.data))}});
    }
  }
  Drop(ws);
}

// ---- Sending.

Status TV::Send(const std::string& message) {
  Socket ws;
  {
    std::lock_guard lock(mu_);
    if (!ws_) {
      return Fail(Error(paired_ ? "the TV is off or not reachable"
                                : "pair with the TV first: tap Ask the TV"));
    }
    ws = ws_;
  }
  return ws->WriteText(message);
}

Status TV::Key(const std::string& remote_key) { return Send(KeyMessage(remote_key)); }

// ---- Pairing, MAC and wake-up.

Status TV::Pair() {
  {
    std::lock_guard lock(mu_);
    if (pairing_) return Fail(Error("already asking: choose Allow on the TV"));
    if (ws_) return {};
    pairing_ = true;
  }
  ClearOnExit clear(mu_, pairing_);

  Result<Socket> ws = Connect(true);
  if (!ws) return Fail(ws.error());
  life_.Spawn([this, s = *ws](std::stop_token) { Read(s); });
  return {};
}

Status TV::Wake() {
  std::string mac = life_.hub().StoredMAC();
  if (mac.empty()) return Fail(Error(kNeedMAC));
  if (Status s = opt_.wake_on_lan(mac); !s) return s;
  SpawnKicks(life_.tasks(), clock_, kick_, opt_.wake_kicks, opt_.wake_kick_gap);
  return {};
}

void TV::Poll() { kick_.Notify(); }

// ---- Commands.

Status TV::Command(const std::string& /*device_id*/, const core::Command& cmd) { return Run(cmd); }

Status TV::Run(const core::Command& cmd) {
  const std::string what = cmd.Joined();
  auto cap = [this](const char* name) {
    std::optional<core::Device> d = life_.hub().Read();
    return d && d->caps.contains(name) ? d->caps[name] : Json::object();
  };
  if (what == "nav.key") {
    std::optional<std::string> key = NavRemoteKey(cmd.StringValue());
    if (!key) return Fail(core::ErrUnsupported());
    return Key(*key);
  }
  if (cmd.cap == core::kCapMedia) {
    std::optional<std::string> key = MediaRemoteKey(cmd.action);
    if (!key) return Fail(core::ErrUnsupported());
    return Key(*key);
  }
  const bool on = json::GetBool(cap(core::kCapPower), "on");
  if (what == "power.on" || (what == "power.toggle" && !on)) return Wake();
  if (what == "power.off" || what == "power.toggle") {
    if (!on) return {};
    if (Status s = Key("KEY_POWER"); !s) return s;
    life_.hub().SetCap(core::kCapPower, {{"on", false}});
    return {};
  }
  if (what == "volume.up") return Key("KEY_VOLUP");
  if (what == "volume.down") return Key("KEY_VOLDOWN");
  if (what == "volume.set") return Fail(Error("Samsung TVs only take volume up and down"));
  if (what == "volume.mute") {
    const bool muted = json::GetBool(cap(core::kCapVolume), "muted");
    const std::string v = cmd.StringValue();
    const bool want = v == "on" ? true : v == "off" ? false : !muted;
    if (want == muted) return {};
    if (Status s = Key("KEY_MUTE"); !s) return s;
    life_.hub().SetCap(core::kCapVolume, {{"muted", want}});
    return {};
  }
  if (what == "input.set") {
    const std::string id = cmd.StringValue();
    bool known = false;
    for (const core::Option& o : Inputs()) known = known || o.id == id;
    if (!known) return Fail(core::ErrUnsupported());
    if (Status s = Key(id); !s) return s;
    life_.hub().SetCap(core::kCapInput, {{"current", id}});
    return {};
  }
  if (what == "apps.launch") {
    const std::string id = cmd.StringValue();
    if (Status s = Send(LaunchMessage(id)); !s) return s;
    life_.hub().SetCap(
        core::kCapApps,
        {{"current", id}, {"currentName", core::OptionName(cap(core::kCapApps), id)}});
    return {};
  }
  if (what == "apps.refresh") {
    (void)Send(AppsRequest());
    return {};
  }
  if (what == "text.send") return Send(TextMessage(cmd.StringValue()));
  if (what == "pair.start") return Pair();
  return Fail(core::ErrUnsupported());
}

}  // namespace tx::samsungtv
