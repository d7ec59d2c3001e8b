// The Kodi instance: JSON-RPC calls, commands, polls and re-polls. See
// kodi.h.
#include "drivers/kodi/kodi.h"

#include <chrono>

#include "core/caps.h"
#include "drivers/kodi/jsonrpc.h"

namespace tx::kodi {
namespace {

// A missing key gives an empty text, and an empty user turns the login off in Call.
std::string ExtraValue(const core::DeviceConfig& config, const std::string& key) {
  auto it = config.extra.find(key);
  return it == config.extra.end() ? "" : it->second;
}

// The call's outcome without its result.
Status Outcome(const Result<Json>& r) {
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace

// port_ falls back to kPort, while url_ is built from the raw port, which RPCURL maps from 0 to
// 8080 the same way. The login comes from the extra entries "user" and "password".
Kodi::Kodi(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, KodiOptions options)
    : opt_(std::move(options)),
      host_(config.host),
      port_(config.port != 0 ? config.port : kPort),
      url_(RPCURL(config.host, config.port)),
      user_(ExtraValue(config, "user")),
      pass_(ExtraValue(config, "password")),
      life_(std::move(sink), config.id, opt_.clock) {}

std::shared_ptr<Kodi> Kodi::Start(const core::DeviceConfig& config,
                                  std::unique_ptr<core::Sink> sink, KodiOptions options) {
  // The device starts offline with fixed caps. The first successful Poll fills in the volume level
  // and media state and sets it online.
  std::shared_ptr<Kodi> k(new Kodi(config, std::move(sink), std::move(options)));
  core::Device d;
  d.id = config.id;
  d.driver = "kodi";
  d.kind = core::kKindPlayer;
  d.name = config.name.empty() ? "Kodi" : config.name;
  d.host = config.host;
  d.online = false;
  d.caps[core::kCapVolume] = {{"max", 100}, {"safeMax", 100}, {"step", 1}, {"muted", false}};
  d.caps[core::kCapNav] = {{"keys", NavKeys()}};
  d.caps[core::kCapMedia] = {
      {"active", true}, {"controls", Json::array({"play_pause", "prev", "next", "rew", "ff"})}};
  d.caps[core::kCapText] = Json::object();
  // The poll callback holds the raw pointer, not the shared_ptr, so it does not keep the Kodi
  // alive. The destructor calls Close on life_ before the members are destroyed.
  k->life_.StartPolled(std::move(d), [raw = k.get()] { raw->Poll(); });
  return k;
}

Kodi::~Kodi() { Close(); }

void Kodi::Close() { life_.Close(); }

// Going offline hands ShowOffline the media keys that Poll writes. Going online changes only the
// online flag and the error.
void Kodi::SetOnline(bool online, const std::string& error) {
  if (online) {
    life_.hub().SetOnline(true, error);
    return;
  }
  life_.hub().Update([&](core::Device& d) {
    core::ShowOffline(d, error,
                      {"state", "title", "subtitle", "position", "duration", "rate", "at", "seek"});
  });
}

std::string Kodi::NeighbourMAC() {
  return netutil::NormalizeMAC(opt_.neighbour_mac ? opt_.neighbour_mac(host_)
                                                  : netutil::SystemNeighbourMAC(host_));
}

Result<Json> Kodi::Call(const std::string& method, const Json& params, bool vouched) {
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = url_;
  req.headers = {{"Content-Type", "application/json"}};
  // fetch_add followed by +1 makes the first call's id 1.
  req.body = RequestBody(seq_.fetch_add(1) + 1, method, params);
  req.max_body = kAnswerCap;
  const bool login = !user_.empty();
  std::string kept, seen;
  // Unless vouched, a call with a login first checks the host's MAC against the stored ones.
  // Another device there marks the Kodi offline with kOtherDevice, and the call fails before any
  // credentials are sent.
  if (login && !vouched) {
    // The login goes only to the Kodi it belongs to.
    kept = life_.hub().StoredMACs();
    Status same =
        netutil::CheckDeviceMAC(life_.ctx(), host_, kept, port_, opt_.neighbour_mac, &seen);
    if (!same) {
      if (same.error().Is(netutil::ErrOtherDevice())) SetOnline(false, kOtherDevice);
      return Fail(same.error());
    }
  }
  if (login) {
    req.user = user_;
    req.password = pass_;
  }
  Result<netutil::HttpResponse> r = opt_.http->Do(life_.ctx(), req);
  if (!r) {
    // Any transport failure, including a body over kAnswerCap, shows the device as unreachable.
    SetOnline(false, kUnreachable);
    return Fail(r.error());
  }
  // A 401 means the login is missing or wrong. The device shows kWantsLogin, while this call
  // returns kLoginRefused.
  if (r->head.code == 401) {
    SetOnline(false, kWantsLogin);
    return Fail(Error(kLoginRefused));
  }
  Result<Json> answer = ReadAnswer(r->body);
  // A result and a Kodi error object both prove that the login was accepted, so either one
  // confirms the MAC. A parse failure does not.
  if (login && (answer || answer.error().Is(ErrKodiSaid()))) {
    // Kodi took its login: the card it answers on is one of its own, the
    // first kept the one it answered on last.
    const std::string mac = seen.empty() ? NeighbourMAC() : seen;
    // An unvouched MAC that already equals the stored one is not confirmed again. A vouched call
    // always confirms.
    if (vouched || mac != netutil::NormalizeMAC(kept)) life_.hub().ConfirmMAC(mac, vouched);
  }
  return answer;
}

std::optional<int64_t> Kodi::ActivePlayer() {
  Result<Json> players = Call("Player.GetActivePlayers", Json::object());
  // A failed call and an unreadable player list both count as no active player.
  if (!players) return std::nullopt;
  Result<std::optional<int64_t>> first = ReadFirstPlayer(*players);
  return first ? *first : std::nullopt;
}

Status Kodi::Recheck() {
  // The ping carries no login, so it can tell a Kodi from another server without sending
  // credentials.
  Result<netutil::HttpResponse> ping = opt_.http->Do(life_.ctx(), PingRequest(url_));
  if (!ping) {
    SetOnline(false, kUnreachable);
    return Fail(ping.error());
  }
  // kKodiWantsLogin goes on to the vouched call. That call sends the login without the MAC check
  // and confirms the MAC the Kodi answers from.
  if (ReadPing(*ping) == PingReply::kOther) return Fail(Error(kNotKodi));
  Result<Json> got = Call("JSONRPC.Ping", Json::object(), /*vouched=*/true);
  if (!got) return Fail(got.error());
  life_.Spawn([this](std::stop_token) { Poll(); });
  return {};
}

// ---- Commands.

Status Kodi::Command(const std::string&, const core::Command& cmd) {
  Status st = Send(cmd);
  // A successful non-nav command schedules one poll after opt_.repoll so the shown state catches
  // up. The poll runs only when SleepFor returns true.
  if (st && cmd.cap != core::kCapNav) {
    repolls_++;
    life_.Spawn([this](std::stop_token stop) {
      if (opt_.clock->SleepFor(opt_.repoll, stop)) Poll();
    });
  }
  return st;
}

Status Kodi::Send(const core::Command& cmd) {
  const std::string what = cmd.Joined();
  auto call = [this](const std::string& method, const Json& params) {
    return Outcome(Call(method, params));
  };
  if (what == "nav.key") {
    const std::string key = cmd.StringValue();
    if (key == "settings") return call("GUI.ActivateWindow", {{"window", "settings"}});
    std::optional<std::string> method = NavMethod(key);
    if (!method) return Fail(core::ErrUnsupported());
    return call(*method, Json::object());
  }
  if (what == "text.send") {
    return call("Input.SendText", {{"done", true}, {"text", cmd.StringValue()}});
  }
  if (what == "volume.up") return call("Application.SetVolume", {{"volume", "increment"}});
  if (what == "volume.down") return call("Application.SetVolume", {{"volume", "decrement"}});
  if (what == "volume.set") {
    auto [v, ok] = cmd.FloatValue();
    // A missing, non-numeric, infinite or out-of-range value fails; 30.7 sets the volume to 30.
    std::optional<int64_t> level = ok ? Truncate(v) : std::nullopt;
    if (!level) return Fail(Error("volume level missing"));
    return call("Application.SetVolume", {{"volume", *level}});
  }
  if (what == "volume.mute") return call("Application.SetMute", {{"mute", "toggle"}});
  if (cmd.cap == core::kCapMedia) return Media(cmd);
  return Fail(core::ErrUnsupported());
}

Status Kodi::Media(const core::Command& cmd) {
  std::optional<int64_t> player = ActivePlayer();
  // Every media action needs the active player's id. With no player, the action fails with
  // kNothingPlaying.
  if (!player) return Fail(Error(kNothingPlaying));
  const int64_t p = *player;
  const std::string& a = cmd.action;
  // "play" and "pause" say which way (so neither undoes the other); only
  // play_pause toggles.
  if (a == "play" || a == "pause") {
    return Outcome(Call("Player.PlayPause", {{"playerid", p}, {"play", a == "play"}}));
  }
  if (a == "play_pause") return Outcome(Call("Player.PlayPause", {{"playerid", p}}));
  if (a == "next" || a == "prev") {
    return Outcome(
        Call("Player.GoTo", {{"playerid", p}, {"to", a == "next" ? "next" : "previous"}}));
  }
  if (a == "ff" || a == "rew") return Seek(p, "step", a == "ff" ? "smallforward" : "smallbackward");
  if (a == "seek") {
    auto [v, ok] = cmd.FloatValue();
    // Negative or non-numeric targets fail; 3725.9 seeks to 1 h 2 min 5 s.
    std::optional<int64_t> s = ok && v >= 0 ? Truncate(v) : std::nullopt;
    if (!s) return Fail(Error("seek to where?"));
    return Seek(p, "time", SeekTime(*s));
  }
  return Fail(core::ErrUnsupported());
}

Status Kodi::Seek(int64_t player, const std::string& form, const Json& value) {
  // The value is first wrapped as {form: value}. On any failure, the call is retried with the bare
  // value.
  Result<Json> r = Call("Player.Seek", {{"playerid", player}, {"value", {{form, value}}}});
  if (!r) r = Call("Player.Seek", {{"playerid", player}, {"value", value}});
  return Outcome(r);
}

// ---- Poll.

void Kodi::Poll() {
  if (life_.closed()) return;
  // Volume and mute come first, and without them nothing is updated. A transport failure or a 401
  // has already marked the device offline inside Call.
  Result<Json> props =
      Call("Application.GetProperties", {{"properties", {"volume", "muted", "name"}}});
  if (!props) return;
  Result<AppProps> app = ReadAppProps(*props);
  if (!app) return;
  std::optional<int64_t> player = ActivePlayer();
  Item item;
  PlayerProps pp;
  // Failures reading the item or the player properties are not fatal. The defaults stay, which
  // gives empty titles and a paused state at position 0.
  if (player) {
    Result<Json> got = Call("Player.GetItem", {{"playerid", *player},
                                               {"properties", {"title", "showtitle", "artist"}}});
    if (got) {
      if (Result<Item> i = ReadItem(*got)) item = std::move(*i);
    }
    got = Call("Player.GetProperties",
               {{"playerid", *player}, {"properties", {"speed", "time", "totaltime"}}});
    if (got) {
      if (Result<PlayerProps> p = ReadPlayerProps(*got)) pp = *p;
    }
  }
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             opt_.clock->WallNow().time_since_epoch())
                             .count();
  // Checked again because the calls above take time, and Close may happen meanwhile.
  if (life_.closed()) return;
  life_.hub().Update([&](core::Device& d) {
    d.online = true;
    d.error.clear();
    Json& vol = d.caps[core::kCapVolume];
    if (!vol.is_object()) vol = Json::object();
    vol["level"] = app->volume;
    vol["muted"] = app->muted;
    Json& media = d.caps[core::kCapMedia];
    if (!media.is_object()) media = Json::object();
    // With no player, the timing fields are removed so that no position from an earlier item
    // stays.
    if (!player) {
      media["state"] = "stopped";
      media["title"] = "";
      media["subtitle"] = "";
      for (const char* key : {"position", "duration", "rate", "at", "seek"}) media.erase(key);
      return;
    }
    // Speed 0 shows as paused, and any other speed, including rewinding, shows as playing.
    media["state"] = pp.speed == 0 ? "paused" : "playing";
    media["title"] = Title(item);
    media["subtitle"] = Subtitle(item);
    media["position"] = pp.time;
    media["duration"] = pp.total;
    media["rate"] = pp.speed;
    // "at" stamps the wall-clock milliseconds of this reading. Seeking is offered only when a
    // duration is known.
    media["at"] = now_ms;
    media["seek"] = pp.total > 0;
  });
}

}  // namespace tx::kodi
