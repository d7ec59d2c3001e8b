// The Roku instance: commands, polls and re-polls. See roku.h.
#include "drivers/roku/roku.h"

#include <chrono>
#include <map>

#include "base/strings.h"
#include "core/caps.h"
#include "drivers/roku/ecp.h"

namespace tx::roku {
namespace {

// What one poll read.
struct Reading {
  // The info, app and player fields stay default-constructed, with empty strings, when their query
  // failed, and Apply reads them that way.
  DeviceInfo info;
  ActiveApp app;
  MediaPlayer player;
  // The wall-clock time of the poll in milliseconds, published as media "at" beside the position.
  int64_t now_ms = 0;
};

// Brings the record up to date with one poll's reading.
void Apply(const Reading& r, core::Device& d) {
  // Apply runs only after device-info answered, so the device is online and any earlier error is
  // cleared.
  d.online = true;
  d.error.clear();
  // The user's device name wins over the friendly name. It replaces only the default "Roku", so a
  // configured name such as "Den" is kept.
  const std::string own = r.info.name.empty() ? r.info.friendly : r.info.name;
  if (d.name == "Roku" && !own.empty()) d.name = own;
  // The two parts are joined with a space and then trimmed, so "100005844" and "7820X" give
  // "100005844 7820X", and an empty part leaves no stray space.
  d.model = std::string(TrimSpace(r.info.model + " " + r.info.model_num));

  Json& caps = d.caps;
  // Only the exact text "true" makes the device a TV. The TV capabilities are added only while the
  // record has no input capability, so later polls do not rewrite them.
  if (r.info.is_tv == "true") {
    d.kind = core::kKindTV;
    if (!caps.contains(core::kCapInput)) {
      // A power map made before (for Wake-on-LAN) keeps its keys.
      if (!caps[core::kCapPower].is_object()) caps[core::kCapPower] = Json::object();
      caps[core::kCapVolume] = {{"relative", true}};
      caps[core::kCapInput] = {{"options", core::OptionsJson(TVInputs())}};
    }
  }
  // Runs whenever a power map exists. An empty power mode or "PowerOn" means on, so "DisplayOff"
  // publishes on = false. A player without a power map gets nothing here.
  if (caps.contains(core::kCapPower) && caps[core::kCapPower].is_object()) {
    caps[core::kCapPower]["on"] = r.info.power_mode.empty() || r.info.power_mode == "PowerOn";
  }

  // Any existing keys in the apps map are kept, including the options that LoadApps set. Only
  // current and currentName are rewritten.
  Json& apps = caps[core::kCapApps];
  if (!apps.is_object()) apps = Json::object();
  std::string name(TrimSpace(r.app.name));
  apps["current"] = r.app.id;
  // An empty name, or "Roku" (after trimming " Roku "), is shown as "Home".
  apps["currentName"] = name.empty() || name == "Roku" ? "Home" : name;

  // The map is kept, so the active and controls keys set by Start survive every poll.
  Json& media = caps[core::kCapMedia];
  if (!media.is_object()) media = Json::object();
  const std::string state = MediaState(r.player.state);
  media["state"] = state;
  media["scanResume"] = true;
  std::optional<double> position = RokuMS(r.player.position);
  // An unreadable position or a stopped state drops all timing keys, so no stale position from an
  // earlier poll remains.
  if (!position || state == "stopped") {
    for (const char* key : {"position", "rate", "at", "duration"}) media.erase(key);
    return;
  }
  media["position"] = *position;
  // Only the raw "play" state moves the clock. A buffering player is published as playing with
  // rate 0.
  media["rate"] = r.player.state == "play" ? 1 : 0;
  media["at"] = r.now_ms;
  std::optional<double> duration = RokuMS(r.player.duration);
  // A zero or unparseable duration, such as "0 ms", removes the key instead of publishing 0.
  if (duration && *duration > 0) {
    media["duration"] = *duration;
  } else {
    media.erase("duration");
  }
}

}  // namespace

// Members initialise in declaration order, so opt_ is moved in before life_ reads opt_.clock.
Roku::Roku(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, RokuOptions options)
    : opt_(std::move(options)),
      base_(BaseURL(config.host, config.port)),
      life_(std::move(sink), config.id, opt_.clock) {}

// The constructor is private, so every instance is made here and is owned by a shared_ptr. The
// record starts offline as a player, and the first poll turns it into a TV when the device says
// so.
std::shared_ptr<Roku> Roku::Start(const core::DeviceConfig& config,
                                  std::unique_ptr<core::Sink> sink, RokuOptions options) {
  std::shared_ptr<Roku> r(new Roku(config, std::move(sink), std::move(options)));
  core::Device d;
  d.id = config.id;
  d.driver = "roku";
  d.kind = core::kKindPlayer;
  d.name = config.name.empty() ? "Roku" : config.name;
  d.host = config.host;
  d.online = false;
  d.caps[core::kCapNav] = {{"keys", NavKeys()}};
  d.caps[core::kCapMedia] = {{"active", true},
                             {"controls", Json::array({"play_pause", "rew", "ff", "prev"})}};
  d.caps[core::kCapApps] = {{"options", Json::array()}};
  d.caps[core::kCapText] = Json::object();
  // The polled task calls Poll through a raw pointer. The destructor's Close ends every task
  // before the members go.
  r->life_.StartPolled(std::move(d), [raw = r.get()] { raw->Poll(); });
  return r;
}

Roku::~Roku() { Close(); }

void Roku::Close() { life_.Close(); }

// Going online passes straight to the hub. Going offline clears the listed media keys but keeps
// active and controls, as the offline test checks.
void Roku::SetOnline(bool online, const std::string& error) {
  if (online) {
    life_.hub().SetOnline(true, error);
    return;
  }
  life_.hub().Update([&](core::Device& d) {
    core::ShowOffline(d, error, {"state", "scanResume", "position", "rate", "at", "duration"});
  });
}

// ---- Requests.

namespace {

// A query the Roku refused (403): control by mobile apps is off.
const Error& ErrControlRefused() {
  // A single static sentinel with kRefused as its message. Poll tells a refusal from other
  // failures by comparing against it with Is.
  static const Error e = Error::Sentinel(kRefused);
  return e;
}

}  // namespace

// A transport error passes through. A 403 becomes the refusal sentinel, and any other code but 200
// becomes "Roku answered <status>", for example "Roku answered 500 Internal Server Error". An
// over-long or unparseable answer also fails. Get never changes the record; its callers do.
Result<XmlNode> Roku::Get(const std::string& path, size_t cap) {
  netutil::HttpRequest req;
  req.url = base_ + path;
  req.max_body = cap;
  // The request runs under the instance's context, which Close ends, so a request held open does
  // not outlive Close.
  Result<netutil::HttpResponse> r = opt_.http->Do(life_.ctx(), req);
  if (!r) return Fail(r.error());
  if (r->head.code == 403) return Fail(ErrControlRefused());
  if (r->head.code != 200) return Fail(Errorf("Roku answered {}", r->head.status));
  return ParseXml(r->body);
}

// Sends an empty text/plain body. Unlike Get, a transport failure takes the record offline right
// away. Any code below 300 counts as success.
Status Roku::Post(const std::string& path) {
  netutil::HttpRequest req;
  req.method = "POST";
  req.url = base_ + path;
  req.headers = {{"Content-Type", "text/plain"}};
  Result<netutil::HttpResponse> r = opt_.http->Do(life_.ctx(), req);
  if (!r) {
    SetOnline(false, kUnreachable);
    return Fail(r.error());
  }
  if (r->head.code == 403) return Fail(ErrControlRefused());
  if (r->head.code < 300) return {};
  return Fail(Errorf("Roku answered {}", r->head.status));
}

// The name is path-escaped once more, so the key "Lit_%C3%A9" goes out as
// /keypress/Lit_%25C3%25A9.
Status Roku::Key(const std::string& name) { return Post("/keypress/" + PathEscape(name)); }

// Nothing is published if Close came during the request. apps_ is set only after a success, so
// Poll keeps retrying until one list loads.
Status Roku::LoadApps() {
  Result<XmlNode> list = Get("/query/apps", kAppsCap);
  if (!list) return Fail(list.error());
  if (life_.closed()) return {};
  life_.hub().SetCap(core::kCapApps, {{"options", core::OptionsJson(AppOptions(ReadApps(*list)))}});
  apps_ = true;
  return {};
}

// ---- Commands.

Status Roku::Command(const std::string&, const core::Command& cmd) {
  // A refresh publishes its own result. It skips Send and starts no re-poll.
  if (cmd.Joined() == "apps.refresh") return LoadApps();
  Status st = Send(cmd);
  // A successful command other than nav or text is followed by one poll after opt_.repoll. When
  // the sleep is stopped by Close, the poll is skipped. A failed command starts none.
  if (st && cmd.cap != core::kCapNav && cmd.cap != core::kCapText) {
    repolls_++;
    life_.Spawn([this](std::stop_token stop) {
      if (opt_.clock->SleepFor(opt_.repoll, stop)) Poll();
    });
  }
  return st;
}

Status Roku::Send(const core::Command& cmd) {
  // Commands that send a fixed key whatever their value.
  static const std::map<std::string, std::string> kPlain = {
      {"power.on", "PowerOn"},   {"power.off", "PowerOff"},     {"power.toggle", "Power"},
      {"volume.up", "VolumeUp"}, {"volume.down", "VolumeDown"}, {"volume.mute", "VolumeMute"},
  };
  const std::string what = cmd.Joined();
  if (auto it = kPlain.find(what); it != kPlain.end()) return Key(it->second);
  const std::string value = cmd.StringValue();
  if (what == "nav.key") {
    std::optional<std::string> key = NavKey(value);
    if (!key) return Fail(core::ErrUnsupported());
    return Key(*key);
  }
  if (what == "input.set") {
    // Only the "Input" prefix is checked, so "hdmi1" is unsupported while "InputHDMI2" is pressed
    // as given.
    if (!StartsWith(value, "Input")) return Fail(core::ErrUnsupported());
    return Key(value);
  }
  if (what == "apps.launch") {
    // The value is read as a string, so a numeric 12 launches /launch/12.
    if (!LaunchableID(value)) return Fail(Error("bad app id"));
    return Post("/launch/" + PathEscape(value));
  }
  if (what == "text.send") {
    // Stops at the first failed press and returns its error. The presses before it have already
    // been sent.
    for (const std::string& key : TextKeys(value)) {
      if (Status st = Key(key); !st) return st;
    }
    return {};
  }
  // Any other media action is looked up in kMedia, and an unknown one such as "seek" is
  // unsupported.
  if (cmd.cap == core::kCapMedia) {
    std::optional<std::string> key = MediaKey(cmd.action);
    if (!key) return Fail(core::ErrUnsupported());
    return Key(*key);
  }
  return Fail(core::ErrUnsupported());
}

// ---- Poll.

void Roku::Poll() {
  if (life_.closed()) return;
  // Device-info decides reachability. When it fails, the other queries are not tried.
  Result<XmlNode> info = Get("/query/device-info");
  if (!info) {
    // A Roku that refuses control answers every query so: say what to set.
    SetOnline(false, info.error().Is(ErrControlRefused()) ? kRefused : kUnreachable);
    return;
  }
  Reading r;
  r.info = ReadDeviceInfo(*info);
  // A failed active-app or media-player query is tolerated. Its empty reading shows as "Home" and
  // "stopped".
  if (Result<XmlNode> app = Get("/query/active-app")) r.app = ReadActiveApp(*app);
  if (Result<XmlNode> player = Get("/query/media-player")) r.player = ReadMediaPlayer(*player);
  r.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 opt_.clock->WallNow().time_since_epoch())
                 .count();
  life_.hub().Update([&r](core::Device& d) { Apply(r, d); });
  // The error is dropped here, and the next poll retries while apps_ is still false.
  if (!apps_) (void)LoadApps();
}

}  // namespace tx::roku
