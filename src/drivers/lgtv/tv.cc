// The TV instance: connection loop, requests, buttons, pairing, wake-up,
// polling and commands. See tv.h.
#include "drivers/lgtv/tv.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/caps.h"
#include "netutil/mac.h"

namespace tx::lgtv {
namespace {

// The session ended before a pairing: the TV holds no key for the hub yet.
const Error& ErrNotPaired() {
  // The error is built once, so Offline can match it with Is to know that Connect has already
  // shown an unpaired session on the record.
  static const Error e = Error::Sentinel("not paired yet");
  return e;
}

// This text is shown when the TV refused the stored key, and again on later unpaired connections
// while forgot_ is set.
constexpr char kForgotText[] =
    "The TV no longer accepts this hub (it forgot the pairing, as after a reset). Pair again: "
    "tap Ask the TV, then choose Allow on the TV";
constexpr char kNeedMAC[] =
    "to turn the TV on from here, the hub needs its MAC address: add it in Setup (the TV's "
    "Settings > Network shows it)";

Error Disconnected() { return Error("the TV disconnected"); }

}  // namespace

// The constructor only reads the stored key and certificate print from the config extras and works
// out the socket addresses; it starts no thread. clock_ and life_ read opt_ after it has been
// moved in.
TV::TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options)
    : opt_(std::move(options)),
      clock_(*opt_.clock),
      host_(config.host),
      urls_(SocketURLs(config.host, config.port)),
      life_(std::move(sink), config.id, opt_.clock) {
  key_ = core::ExtraOf(config, "key");
  pin_ = core::ExtraOf(config, "tvcert");
}

std::shared_ptr<TV> TV::Start(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
                              TVOptions options) {
  // Defaults are filled before construction, so the clock bound in the constructor and the seams
  // used by the loop are set.
  options.FillDefaults();
  std::shared_ptr<TV> tv(new TV(config, std::move(sink), std::move(options)));
  core::Device d = core::NewRecord(config, "lgtv", core::kKindTV, "LG TV");
  d.caps[core::kCapPower] = {{"on", false}};
  d.caps[core::kCapVolume] = {{"level", 0}, {"max", 100}, {"step", 1}, {"muted", false}};
  d.caps[core::kCapInput] = {{"current", ""}, {"options", Json::array()}};
  d.caps[core::kCapNav] = {{"keys", NavKeys()}};
  d.caps[core::kCapMedia] = {{"active", true},
                             {"controls", Json::array({"play_pause", "rew", "ff"})}};
  d.caps[core::kCapApps] = {{"current", ""}, {"currentName", ""}, {"options", Json::array()}};
  d.caps[core::kCapText] = Json::object();
  // Pairing shows as needed exactly when no key was stored.
  d.caps[core::kCapPair] = {{"needed", tv->key_.empty()}, {"kind", "prompt"}};
  // The loop captures a raw pointer, not the shared_ptr, so the running loop does not itself keep
  // the instance alive.
  tv->life_.StartLooped(std::move(d), [raw = tv.get()](std::stop_token stop) { raw->Loop(stop); });
  return tv;
}

TV::~TV() { Close(); }

// ---- Close and Debug.

void TV::Close() {
  // Sockets in the middle of a register exchange are closed so a blocked read returns. Offline
  // then closes the live sockets and fails every waiting request. The kick wakes a loop that is
  // waiting out its backoff.
  life_.Close([this] {
    {
      std::lock_guard lock(mu_);
      for (const Socket& s : in_flight_) (void)s->Close();
    }
    // The end of the connection, as Offline has it; a closed instance
    // publishes nothing (the hub shows the record offline itself).
    Offline(std::nullopt, false);
    kick_.Notify();
  });
}

std::string TV::Debug() {
  // The hub is asked for the MAC before mu_ is taken.
  const std::string mac = life_.hub().StoredMAC();
  std::lock_guard lock(mu_);
  return fmt::format("urls [{}]\nconnected {}\npaired {}\nmac {}\ninputs {}", Join(urls_, " "),
                     ws_ != nullptr, !key_.empty(), Quote(mac), inputs_.size());
}

// ---- Connection loop.

void TV::Loop(std::stop_token stop) {
  // The wait starts at backoff_first and doubles after each round while it is below
  // backoff_double_below. It goes back to backoff_first after any round that connected. For a
  // first wait w, failed rounds wait w, 2w, 4w and so on.
  Duration wait = opt_.backoff_first;
  while (!stop.stop_requested()) {
    Result<Socket> ws = Connect();
    bool idle = false;
    std::optional<Error> err;
    if (ws) {
      // Read returns only when the socket ends. idle is true when it ended by read timeout.
      idle = Read(*ws);
      wait = opt_.backoff_first;
    } else {
      err = ws.error();
    }
    // A closed instance returns here before Offline could touch the record.
    if (life_.closed()) return;
    Offline(err, idle);
    // kick_ cuts the wait short. Pair, Wake, Close and a Poll that finds no socket all kick it.
    if (clock_.WaitFor(wait, stop, &kick_) == tx::Wake::kStop) return;
    if (wait < opt_.backoff_double_below) wait *= 2;
  }
}

Result<TV::Socket> TV::Dial(bool pairing) {
  std::string pin;
  {
    std::lock_guard lock(mu_);
    pin = pin_;
  }
  // A pairing takes whichever TV the user allows.
  netutil::PeerCheck check = netutil::PinnedTo(pairing ? "" : pin);
  std::optional<Error> last;
  for (const std::string& url : urls_) {
    // Closed is checked before each attempt, so a closed instance dials no further addresses.
    if (life_.closed()) return Fail(Disconnected());
    // A TV whose certificate is kept speaks TLS: whoever answers only on
    // plain ws:// at its address is not it, and gets no key.
    if (!pin.empty() && !pairing && url.starts_with("ws://")) continue;
    Result<std::unique_ptr<netutil::WS>> ws =
        opt_.dial_checked(life_.ctx(), url, opt_.dial_timeout, check);
    if (ws) {
      (*ws)->SetMessageCap(kMessageCap);
      return Socket(std::move(*ws));
    }
    // Whoever holds the address now gets nothing, not even on plain ws://.
    if (ws.error().Is(netutil::ErrOtherCertificate())) return Fail(ws.error());
    // The last failure is kept, so the returned error is the one from the final address tried.
    last = ws.error();
  }
  return Fail(last.value_or(Error("no socket address")));
}

// Adding the socket to in_flight_ under mu_ lets Close shut it while Register blocks. The closed
// check under the same lock keeps a socket from being added after Close has swept the set.
Result<std::string> TV::RegisterInFlight(const Socket& ws, const std::string& key, bool pairing) {
  {
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      (void)ws->Close();
      return Fail(Disconnected());
    }
    in_flight_.insert(ws);
  }
  // Pairing waits pair_timeout for the user to choose Allow; a stored key waits register_timeout.
  SteadyTime deadline = clock_.Now() + (pairing ? opt_.pair_timeout : opt_.register_timeout);
  Result<std::string> got = Register(*ws, key, pairing, deadline);
  std::lock_guard lock(mu_);
  in_flight_.erase(ws);
  if (life_.closed()) {
    (void)ws->Close();
    // After Close, a successful exchange is reported as Disconnected; a failed one keeps its own
    // error.
    return Fail(got ? Disconnected() : got.error());
  }
  return got;
}

Result<TV::Socket> TV::Connect() {
  std::string key;
  bool forgot;
  {
    std::lock_guard lock(mu_);
    key = key_;
    forgot = forgot_;
  }
  Result<Socket> ws = Dial();
  if (!ws) return Fail(ws.error());
  // The key goes only to the TV it belongs to, checked where the dial went;
  // without one, the page says when the host that answered is another
  // device than the one paired.
  const std::string peer = (*ws)->PeerAddress();
  netutil::MACCheck at;
  // The MAC check uses the address the socket reached or, when that is empty, the stored host.
  Status same = netutil::CheckDeviceMAC(life_.ctx(), peer.empty() ? host_ : peer,
                                        life_.hub().StoredMACs(), 0, opt_.neighbour_mac, &at);
  // other is true only when the check failed with ErrOtherDevice.
  const bool other = !same && same.error().Is(netutil::ErrOtherDevice());
  // Without a key the socket is closed at once. The record shows the TV on and needing a pairing,
  // with the forgot text if an earlier key was refused, and the MAC of another device if one was
  // seen.
  if (key.empty()) {
    (void)(*ws)->Close();
    if (life_.closed()) return Fail(Disconnected());
    life_.hub().Update([forgot, other, &at](core::Device& d) {
      d.online = true;
      d.error = forgot ? kForgotText : "";
      core::MergeCap(d.caps, core::kCapPower, {{"on", true}});
      core::MergeCap(d.caps, core::kCapPair, {{"needed", true}});
      core::SetOtherMAC(d, other ? at.seen : "");
    });
    LearnMAC(peer);
    return Fail(ErrNotPaired());
  }
  // With a key, a failed MAC check stops before Register, so the key is not sent. Only failures
  // that MACCheckRefused accepts are shown on the record.
  if (!same) {
    (void)(*ws)->Close();
    if (core::MACCheckRefused(same.error()) && !life_.closed()) {
      life_.hub().Update(
          [&](core::Device& d) { core::ShowMACCheckRefused(d, same.error(), at.seen); });
    }
    return Fail(same.error());
  }
  Result<std::string> got = RegisterInFlight(*ws, key, false);
  if (!got) {
    (void)(*ws)->Close();
    if (got.error().Is(ErrRefused())) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = life_.closed();
        // The key is cleared only if it is still the one that was tried. A key stored by Pair in
        // the meantime is kept.
        if (!closed && key_ == key) {
          key_.clear();
          forgot_ = true;
        }
      }
      if (!closed) {
        // The stored extra is emptied too, and the constructor reads that back as no key.
        life_.hub().SetExtra("key", "");
        // The TV is on and answered: it only needs a pairing.
        life_.hub().Update([](core::Device& d) {
          d.online = true;
          d.error = kForgotText;
          core::MergeCap(d.caps, core::kCapPower, {{"on", true}});
          core::MergeCap(d.caps, core::kCapPair, {{"needed", true}});
        });
      }
    }
    return Fail(got.error());
  }
  bool store_key = false;
  // The certificate print is read before mu_ is taken and is stored only below.
  const std::string print = (*ws)->PeerCertPrint();
  bool store_pin = false;
  {
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      (void)(*ws)->Close();
      return Fail(Disconnected());
    }
    ws_ = *ws;
    // The key is replaced only when the TV sent a non-empty key that differs from the held one.
    if (!got->empty() && *got != key_) {
      key_ = *got;
      store_key = true;
    }
    // The first good TLS connection pins the TV's certificate.
    if (pin_.empty() && !print.empty()) {
      pin_ = print;
      store_pin = true;
    }
  }
  // The hub is updated after mu_ is released.
  if (store_key) life_.hub().SetExtra("key", *got);
  if (store_pin) life_.hub().SetExtra("tvcert", print);
  life_.hub().Update([](core::Device& d) {
    d.online = true;
    d.error.clear();
    core::MergeCap(d.caps, core::kCapPower, {{"on", true}});
    core::MergeCap(d.caps, core::kCapPair, {{"needed", false}});
    core::SetOtherMAC(d, "");
  });
  // The card the TV took its key on is the one to wake it by.
  life_.hub().ConfirmMAC(at.seen, /*add=*/false);
  LearnMAC(peer);
  // The loads run on a spawned task because Request waits for answers that Read delivers, and Read
  // starts only after Connect returns to Loop. Inputs and apps load before Poll, which uses both
  // to name the foreground app.
  life_.Spawn([this](std::stop_token) {
    LoadInputs();
    (void)LoadApps();
    Poll();
  });
  return ws;
}

bool TV::Read(const Socket& ws) {
  // A separate thread pings at ping_every. The jthread is stopped and joined when Read returns.
  std::jthread ping([this, ws](std::stop_token stop) {
    while (clock_.WaitFor(opt_.ping_every, stop) == tx::Wake::kTime) (void)ws->Ping();
  });
  while (true) {
    (void)ws->SetReadDeadline(clock_.Now() + opt_.read_idle);
    Result<std::string> frame = ws->ReadText();
    // idle is reported true only when the read ended by timeout.
    if (!frame) return frame.error().Is(netutil::ErrTimeout());
    std::optional<Msg> m = DecodeMsg(*frame);
    if (!m) continue;
    std::lock_guard lock(mu_);
    auto it = pending_.find(m->id);
    // Frames whose id matches no waiting request are dropped.
    if (it == pending_.end()) continue;
    // The reply is taken out and filled under mu_, the lock Request checks it under, and only then
    // kicked.
    std::shared_ptr<Reply> reply = std::move(it->second);
    pending_.erase(it);
    reply->msg = std::move(*m);
    reply->kick.Notify();
  }
}

void TV::Offline(const std::optional<Error>& err, bool idle) {
  std::string mac, key;
  bool closed;
  {
    std::lock_guard lock(mu_);
    if (ws_) (void)ws_->Close();
    if (pointer_) (void)pointer_->Close();
    ws_.reset();
    pointer_.reset();
    // Every waiting request is marked closed and kicked, so it returns Disconnected instead of
    // waiting out its timeout.
    for (auto& [id, reply] : pending_) {
      reply->closed = true;
      reply->kick.Notify();
    }
    pending_.clear();
    key = key_;
    closed = life_.closed();
  }
  if (closed) return;
  // A different certificate at the address is shown as a replaced TV, and nothing else changes.
  if (err && err->Is(netutil::ErrOtherCertificate())) {
    life_.hub().Update(core::ShowTVReplaced);
    return;
  }
  // Connect has shown it.
  if (err && core::MACCheckRefused(*err)) return;
  // With no key, a session that ended unpaired or refused has already been shown by Connect.
  if (key.empty() && err && (err->Is(ErrNotPaired()) || err->Is(ErrRefused()))) return;
  // An idle end shows nothing yet: the reconnect right after it tells.
  if (idle) return;
  mac = life_.hub().StoredMAC();
  const bool known = !mac.empty();
  // With a stored MAC the record stays online, since the TV can be woken, and has no error.
  // Without one, it goes offline with kOffText.
  life_.hub().Update([known](core::Device& d) {
    core::MergeCap(d.caps, core::kCapPower, {{"on", false}});
    d.online = known;
    d.error = known ? "" : kOffText;
    core::SetOtherMAC(d, "");  // whoever held the address has gone too
  });
}

// ---- Requests and buttons.

Result<Json> TV::Request(const std::string& uri, const std::optional<Json>& payload) {
  Socket ws;
  std::string id;
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard lock(mu_);
    if (!ws_) {
      return Fail(Error(key_.empty() ? "pair with the TV first: tap Ask the TV"
                                     : "the TV is off or not reachable"));
    }
    // Ids run tx_1, tx_2 and so on. seq_ is incremented under mu_, so each id is unique within the
    // instance.
    id = fmt::format("tx_{}", ++seq_);
    // The reply is registered before the write, so an answer that comes right after the write
    // still finds it.
    pending_[id] = reply;
    ws = ws_;
  }
  if (Status s = ws->WriteText(RequestMessage(id, uri, payload)); !s) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(s.error());
  }
  const SteadyTime deadline = clock_.Now() + opt_.request_timeout;
  std::optional<Msg> got;
  while (true) {
    {
      std::lock_guard lock(mu_);
      // The reply is checked under mu_ before each wait and again after each wake.
      if (reply->msg) {
        got = std::move(reply->msg);
        break;
      }
      if (reply->closed) return Fail(Disconnected());
    }
    tx::Wake why = clock_.WaitUntil(deadline, life_.stop_token(), &reply->kick);
    if (why == tx::Wake::kKick) continue;
    std::lock_guard lock(mu_);
    if (reply->msg) {
      got = std::move(reply->msg);
      break;
    }
    // On a timeout the pending entry is erased here. A closed reply was already cleared by
    // Offline.
    if (reply->closed || why == tx::Wake::kStop) return Fail(Disconnected());
    pending_.erase(id);
    return Fail(Error("the TV didn't answer"));
  }
  if (got->type == "error") return Fail(Errorf("the TV refused: {}", got->error));
  Json& p = got->payload;
  // A response whose payload has returnValue false counts as a refusal, like an "error" message.
  if (p.is_object() && p.contains("returnValue") && p["returnValue"] == false) {
    return Fail(Errorf("the TV refused: {}", json::GetString(p, "errorText")));
  }
  return std::move(p);
}

Status TV::Button(const std::string& name) {
  Socket p;
  {
    std::lock_guard lock(mu_);
    p = pointer_;
  }
  // The pointer socket is opened on first use: its path is asked for over the main socket, dialed
  // on the stored host, and kept for later presses.
  if (!p) {
    Result<Json> got = Request("com.webos.service.networkinput/getPointerInputSocket");
    if (!got) return Fail(got.error());
    Result<std::string> url = PointerURL(json::GetString(*got, "socketPath"), host_);
    if (!url) return Fail(url.error());
    Result<std::unique_ptr<netutil::WS>> dialed = opt_.dial(life_.ctx(), *url, opt_.dial_timeout);
    if (!dialed) return Fail(dialed.error());
    p = std::move(*dialed);
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      (void)p->Close();
      return Fail(Disconnected());
    }
    if (pointer_) {
      (void)p->Close();  // another press opened one meanwhile
      p = pointer_;
    } else {
      pointer_ = p;
    }
  }
  if (Status s = p->WriteText(PointerFrame(name)); !s) {
    {
      std::lock_guard lock(mu_);
      // The kept socket is dropped only if it is still this one; another press may have replaced
      // it.
      if (pointer_ == p) pointer_.reset();
    }
    (void)p->Close();
    return Fail(s.error());
  }
  return {};
}

// ---- Inputs, apps and state.

void TV::LoadInputs() {
  Result<Json> got = Request("tv/getExternalInputList");
  if (!got) return;
  std::vector<Json> inputs;
  std::vector<core::Option> options;
  // Entries that are not objects are skipped. Every other entry is kept whole for Poll's appId
  // match and listed by id and label.
  if (got->is_object() && (*got)["devices"].is_array()) {
    for (const Json& in : (*got)["devices"]) {
      if (!in.is_object()) continue;
      inputs.push_back(in);
      options.push_back({json::GetString(in, "id"), json::GetString(in, "label")});
    }
  }
  {
    std::lock_guard lock(mu_);
    inputs_ = std::move(inputs);
  }
  life_.hub().SetCap(core::kCapInput, {{"options", core::OptionsJson(options)}});
}

Status TV::LoadApps() {
  Result<Json> got = Request("com.webos.applicationManager/listLaunchPoints");
  if (!got) return Fail(got.error());
  std::vector<core::Option> options;
  if (got->is_object() && (*got)["launchPoints"].is_array()) {
    for (const Json& lp : (*got)["launchPoints"]) {
      std::string id = json::GetString(lp, "id");
      if (StartsWith(id, "com.webos.app.hdmi")) continue;
      options.push_back({id, json::GetString(lp, "title")});
    }
  }
  life_.hub().SetCap(core::kCapApps, {{"options", core::OptionsJson(options)}});
  return {};
}

void TV::Poll() {
  {
    std::lock_guard lock(mu_);
    // With no socket the loop is kicked instead of polling.
    if (!ws_) {
      kick_.Notify();
      return;
    }
  }
  if (Result<Json> v = Request("audio/getVolume"); v && v->is_object()) {
    Json keys = Json::object();
    const Json& status = (*v)["volumeStatus"];
    // The volume answer comes in two shapes: nested under volumeStatus, or flat volume and muted.
    // In the flat shape a negative volume is ignored. Only fields present with the right type are
    // sent, so other volume keys keep their values.
    if (status.is_object()) {
      if (status.contains("volume") && status["volume"].is_number()) {
        keys["level"] = status["volume"];
      }
      if (status.contains("muteStatus") && status["muteStatus"].is_boolean()) {
        keys["muted"] = status["muteStatus"];
      }
    } else {
      if (v->contains("volume") && (*v)["volume"].is_number() && (*v)["volume"] >= 0) {
        keys["level"] = (*v)["volume"];
      }
      if (v->contains("muted") && (*v)["muted"].is_boolean()) keys["muted"] = (*v)["muted"];
    }
    if (!keys.empty()) life_.hub().SetCap(core::kCapVolume, keys);
  }
  Result<Json> fg = Request("com.webos.applicationManager/getForegroundAppInfo");
  if (!fg) return;
  const std::string app = json::GetString(*fg, "appId");
  std::string input;
  {
    std::lock_guard lock(mu_);
    // If several inputs share the appId, the last one wins.
    for (const Json& in : inputs_) {
      if (json::GetString(in, "appId") == app) input = json::GetString(in, "id");
    }
  }
  std::optional<core::Device> d = life_.hub().Read();
  Json caps = d ? d->caps : Json::object();
  std::string name = core::OptionName(caps[core::kCapApps], app);
  // The name is chosen in order: the app's option name, then the input's label when an input has
  // this appId, then "Home" for the home app or an empty appId.
  if (!input.empty()) name = core::OptionName(caps[core::kCapInput], input);
  if (app == "com.webos.app.home" || app.empty()) name = "Home";
  life_.hub().SetCap(core::kCapApps, {{"current", app}, {"currentName", name}});
  life_.hub().SetCap(core::kCapInput, {{"current", input}});
}

// ---- Pairing, MAC and wake-up.

Status TV::Pair() {
  {
    std::lock_guard lock(mu_);
    // pairing_ is set under mu_, so a second Pair is refused while one is asking.
    if (pairing_) return Fail(Error("already asking: choose Allow on the TV"));
    pairing_ = true;
  }
  ClearOnExit clear(mu_, pairing_);

  // The user asks this TV, whichever certificate it shows.
  Result<Socket> ws = Dial(/*pairing=*/true);
  if (!ws) return Fail(Error("can't reach the TV: is it on?"));
  const std::string print = (*ws)->PeerCertPrint();
  const std::string peer = (*ws)->PeerAddress();
  // An empty key asks the TV to prompt the user.
  Result<std::string> key = RegisterInFlight(*ws, "", true);
  (void)(*ws)->Close();
  if (!key) return Fail(key.error());
  if (key->empty()) return Fail(Error("the TV allowed the hub but sent no key"));
  {
    std::lock_guard lock(mu_);
    if (life_.closed()) return Fail(Disconnected());
    key_ = *key;
    forgot_ = false;
    pin_ = print;                 // the allowed TV's certificate ("" on plain ws://)
    if (ws_) (void)ws_->Close();  // the loop reconnects with the new key
  }
  life_.hub().SetExtra("key", *key);
  life_.hub().SetExtra("tvcert", print);
  // The TV the user allowed is the one at this address now: its card is
  // kept beside those it was paired on before.
  life_.hub().ConfirmMAC(
      netutil::TableMAC(life_.ctx(), peer.empty() ? host_ : peer, opt_.neighbour_mac).value_or(""),
      /*add=*/true);
  life_.hub().Update([](core::Device& d) {
    core::MergeCap(d.caps, core::kCapPair, {{"needed", false}});
    core::SetOtherMAC(d, "");
  });
  // The kick lets the loop reconnect with the new key without waiting out its backoff.
  kick_.Notify();
  return {};
}

void TV::LearnMAC(const std::string& peer) {
  // A stored MAC (typed, or learnt before) is never replaced.
  if (!life_.hub().StoredMAC().empty()) return;
  // An empty lookup result stores nothing.
  std::string mac = netutil::NormalizeMAC(opt_.mac_of(life_.ctx(), peer.empty() ? host_ : peer));
  if (!mac.empty()) life_.hub().SetExtra("mac", mac);
}

Status TV::Wake() {
  std::string mac = life_.hub().StoredMAC();
  if (mac.empty()) return Fail(Error(kNeedMAC));
  if (Status s = opt_.wake_on_lan(mac); !s) return s;
  kick_.Notify();
  SpawnKicks(life_.tasks(), clock_, kick_, opt_.wake_kicks, opt_.wake_kick_gap);
  return {};
}

// ---- Commands.

Status TV::Command(const std::string& /*device_id*/, const core::Command& cmd) {
  bool requested = false;
  Status s = Run(cmd, &requested);
  const bool repoll = cmd.cap == core::kCapVolume || cmd.cap == core::kCapInput ||
                      cmd.cap == core::kCapApps || cmd.cap == core::kCapPower;
  // A re-poll follows only a successful request for a volume, input, apps or power command. Button
  // presses and Wake do not set requested.
  if (s && requested && repoll) Repoll();
  return s;
}

void TV::Repoll() {
  life_.Spawn([this](std::stop_token stop) {
    if (clock_.SleepFor(opt_.repoll, stop) && !life_.closed()) Poll();
  });
}

Status TV::Run(const core::Command& cmd, bool* requested) {
  // The result of a command sent as a request.
  auto ok = [requested](const Result<Json>& r) -> Status {
    if (!r) return Fail(r.error());
    *requested = true;
    return {};
  };
  const std::string what = cmd.Joined();
  if (what == "nav.key") {
    std::optional<std::string> button = ButtonOf(cmd.StringValue());
    if (!button) return Fail(core::ErrUnsupported());
    return Button(*button);
  }
  if (what == "media.play") return ok(Request("media.controls/play"));
  if (what == "media.pause") return ok(Request("media.controls/pause"));
  if (what == "media.ff") return ok(Request("media.controls/fastForward"));
  if (what == "media.rew") return ok(Request("media.controls/rewind"));
  if (what == "media.play_pause") {
    // The PLAY button is tried first, and the play request is sent only if the button fails. A
    // successful button press sets no requested.
    if (Button("PLAY")) return {};
    return ok(Request("media.controls/play"));
  }
  if (what == "power.on") return Wake();  // no re-poll: nothing answers yet
  if (what == "power.off") return ok(Request("system/turnOff"));
  if (what == "power.toggle") {
    std::optional<core::Device> d = life_.hub().Read();
    // The toggle reads the stored record: a TV shown on gets turnOff, and any other state gets
    // Wake.
    bool on = d && json::GetBool(d->caps[core::kCapPower], "on");
    if (on) return ok(Request("system/turnOff"));
    return Wake();
  }
  if (what == "volume.up") return ok(Request("audio/volumeUp"));
  if (what == "volume.down") return ok(Request("audio/volumeDown"));
  if (what == "volume.set") {
    auto [v, is_number] = cmd.FloatValue();
    // 2^63 itself is out of range; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    // NaN and infinities are refused, and so is any value whose truncation falls outside the int64
    // range. For example, 33.7 truncates to 33 and is sent as 33, while 1e19 is refused.
    if (!is_number || !std::isfinite(v) || std::trunc(v) >= kLimit || std::trunc(v) < -kLimit) {
      return Fail(Error("volume needs a number"));
    }
    return ok(Request("audio/setVolume", Json{{"volume", static_cast<int64_t>(std::trunc(v))}}));
  }
  if (what == "volume.mute") {
    std::optional<core::Device> d = life_.hub().Read();
    bool mute = d && json::GetBool(d->caps[core::kCapVolume], "muted");
    std::string v = cmd.StringValue();
    // "on" and "off" set the mute state; any other value flips the stored one.
    mute = v == "on" ? true : v == "off" ? false : !mute;
    return ok(Request("audio/setMute", Json{{"mute", mute}}));
  }
  if (what == "input.set") {
    return ok(Request("tv/switchInput", Json{{"inputId", cmd.StringValue()}}));
  }
  if (what == "apps.launch") {
    return ok(Request("system.launcher/launch", Json{{"id", cmd.StringValue()}}));
  }
  // The refresh returns LoadApps' status directly and sets no requested, so no re-poll follows.
  if (what == "apps.refresh") return LoadApps();
  if (what == "text.send") {
    return ok(Request("com.webos.service.ime/insertText",
                      Json{{"replace", 0}, {"text", cmd.StringValue()}}));
  }
  if (what == "pair.start") return Pair();
  return Fail(core::ErrUnsupported());
}

}  // namespace tx::lgtv
