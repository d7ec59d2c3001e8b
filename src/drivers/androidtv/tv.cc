// The Android TV instance: commands, polls, screen and volume reads. See
// tv.h.
#include "drivers/androidtv/tv.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "core/caps.h"
#include "drivers/androidtv/apps.h"
#include "base/numbers.h"
#include "drivers/androidtv/screen.h"
#include "drivers/androidtv/status.h"
#include "netutil/addr.h"

namespace tx::androidtv {

// One shell line whose sections appear in the order ParseProbe cuts at, with echo printing each
// marker between them. At most three display lines are kept.
const char kStatusCommand[] =
    "dumpsys power | grep -E 'mWakefulness=|Display Power: state='; dumpsys display | grep -m 3 "
    "-E 'mScreenState=|mState=|state ON|state OFF'; echo @@WIN; dumpsys window | grep -E "
    "'mCurrentFocus|mFocusedApp'; echo @@MEDIA; dumpsys media_session | grep -E "
    "'package=|active=|state=PlaybackState|description='; echo @@UP; cat /proc/uptime";

// The dump's own messages are discarded, and the file is printed for ParseDump.
const char kScreenCommand[] =
    "uiautomator dump /data/local/tmp/tr_ui.xml >/dev/null 2>&1; cat /data/local/tmp/tr_ui.xml";

namespace {

constexpr char kNotAllowedText[] = "This TV hasn't allowed the hub yet";
constexpr char kAskAllowText[] = "Accept \"Allow debugging?\" on the screen (tick Always allow)";
constexpr char kNoAllowText[] =
    "the TV didn't say Allow. Tap again and choose Allow (tick Always allow)";
constexpr char kNoVolumeText[] =
    "this TV doesn't let apps set its volume directly; use + and \u2212";
constexpr char kReceiverVolumeText[] =
    "this TV hands its volume to your receiver, so only + and \u2212 work here. The slider is "
    "now hidden";
// Its output is read by ActivityPackages in LoadApps.
constexpr char kListActivities[] =
    "cmd package query-activities --brief -a android.intent.action.MAIN -c "
    "android.intent.category.LEANBACK_LAUNCHER";
// ReadVolume tries this command first and then kMediaVolume. The first one that answers is kept in
// vol_cmd_.
constexpr char kMediaSessionVolume[] = "cmd media_session volume";
constexpr char kMediaVolume[] = "media volume";
// Returned by every command path once the lifecycle is closed.
constexpr char kClosedText[] = "this device was detached";

// Delay before the extra poll after a successful power, apps or media command.
constexpr Duration kRepoll = 900ms;
// Delay before reading the level after a volume key.
constexpr Duration kVolumeSoon = 400ms;
// Pause between setting the level and reading it back in SetVolume.
constexpr Duration kVolumeCheck = 300ms;
// Poll reads the volume again once the last read is older than this.
constexpr Duration kVolumeEvery = 8s;
// Poll reads the screen again once the last read is older than this.
constexpr Duration kScreenEvery = 10s;
// Time between the search key and typing the query in the typed fallback of Search.
constexpr Duration kTypedSearchWait = 1500ms;

constexpr int kKeySearch = 84;
constexpr int kKeyEnter = 66;

// Maps a nav.key command value to the code sent with "input keyevent". Start also publishes these
// names as the nav keys, in the map's sorted order.
const std::map<std::string, int>& NavKeys() {
  static const std::map<std::string, int> keys = {
      {"up", 19},  {"down", 20}, {"left", 21}, {"right", 22},     {"ok", 23},    {"search", 84},
      {"back", 4}, {"home", 3},  {"menu", 82}, {"settings", 176}, {"info", 165}, {"input", 178},
  };
  return keys;
}

// Looked up by the action of any media command. Start advertises only five of these seven as
// controls.
const std::map<std::string, int>& MediaKeys() {
  static const std::map<std::string, int> keys = {
      {"play_pause", 85}, {"play", 126}, {"pause", 127}, {"next", 87},
      {"prev", 88},       {"ff", 90},    {"rew", 89},
  };
  return keys;
}

// The typed form of text: every blank as "%s".
std::string Typed(std::string_view text) {
  // For example, "the office" becomes "the%soffice". Every other character passes through
  // unchanged, so callers check the text with IsTypedText first.
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += "%s";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string StringKey(const Json& cap, const char* key) {
  // A missing key, a non-object cap or a non-string value all give "", which callers read as "no
  // app".
  if (!cap.is_object() || !cap.contains(key) || !cap[key].is_string()) return "";
  return cap[key].get<std::string>();
}

// A capability map of the record, made an object when it is not one.
Json& CapOf(core::Device& d, const char* cap) {
  // A value that is not an object is replaced by an empty object, so callers can set keys on it
  // directly.
  Json& m = d.caps[cap];
  if (!m.is_object()) m = Json::object();
  return m;
}

}  // namespace

std::string DialAddress(const std::string& host, int port) {
  // A port of 0 in the config means the default kPort.
  if (port == 0) port = kPort;
  return netutil::JoinHostPort(host, port);
}

namespace {
ClientOptions WithClock(ClientOptions o, Clock* clock) {
  // Both clients run on the TV's clock, so their waits follow the same clock as the timers.
  o.clock = clock;
  return o;
}
}  // namespace

// clock_ binds to *opt_.clock. Commands and polls go through ctl_ (via Shell), while the volume
// and screen reads use slow_.
TV::TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options)
    : opt_(std::move(options)),
      clock_(*opt_.clock),
      host_(config.host),
      name_(config.name),
      addr_(DialAddress(config.host, config.port)),
      ctl_(WithClock(opt_.client, opt_.clock)),
      slow_(WithClock(opt_.client, opt_.clock)),
      life_(std::move(sink), config.id, opt_.clock) {}

std::shared_ptr<TV> TV::Start(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
                              TVOptions options) {
  // Start builds the first record offline, with the power cap off, the volume relative-only, the
  // nav keys, the media controls and an empty app list.
  std::shared_ptr<TV> tv(new TV(config, std::move(sink), std::move(options)));
  core::Device d;
  d.id = config.id;
  d.driver = "androidtv";
  d.kind = core::kKindTV;
  d.name = tv->name_.empty() ? "Android TV" : tv->name_;
  d.host = tv->host_;
  d.online = false;
  d.caps[core::kCapPower] = {{"on", false}};
  d.caps[core::kCapVolume] = {{"relative", true}};
  Json keys = Json::array();
  for (const auto& [name, code] : NavKeys()) keys.push_back(name);  // sorted by the map
  d.caps[core::kCapNav] = {{"keys", keys}};
  d.caps[core::kCapMedia] = {
      {"active", true}, {"controls", Json::array({"play_pause", "prev", "next", "rew", "ff"})}};
  d.caps[core::kCapApps] = {{"options", Json::array()}};
  d.caps[core::kCapText] = Json::object();
  // The poll callback holds a raw pointer rather than the shared_ptr, so it does not keep the TV
  // alive. The destructor runs Close.
  tv->life_.StartPolled(std::move(d), [raw = tv.get()] { raw->Poll(); });
  return tv;
}

TV::~TV() { Close(); }

// Inside the close callback, a pending focus read is taken under mu_ and woken, and both clients
// are aborted. Once life_.Close returns, the clients are reset.
void TV::Close() {
  life_.Close([this] {
    std::shared_ptr<Kick> focus;
    {
      std::lock_guard lock(mu_);
      focus = std::move(focus_);
    }
    // The wake ends the read's WaitUntil early, so that task returns without reading the screen.
    if (focus) focus->Notify();
    // A command or poll inside a handshake or a long output ends now, so the
    // tasks are joined at once.
    ctl_.Abort();
    slow_.Abort();
  });
  ctl_.Reset();
  slow_.Reset();
}

// ---- Shell commands.

Result<std::string> TV::Run(Client& client, const std::string& command) {
  // Checked before every command, so a closed TV never starts a new shell.
  if (life_.closed()) return Fail(Error(kClosedText));
  return client.Shell(addr_, command);
}

Result<std::string> TV::Shell(const std::string& command) {
  Result<std::string> out = Run(ctl_, command);
  // On success, or once closed, the hub record is left alone.
  if (out || life_.closed()) return out;
  const Error& e = out.error();
  // A refusal marks the TV offline and publishes an adb pairing need. The hub then keeps that
  // until Pair or a successful Poll clears the pair cap.
  if (e.Is(ErrNotAllowed())) {
    life_.hub().Update([](core::Device& d) {
      d.online = false;
      d.error = kNotAllowedText;
      d.caps[core::kCapPair] = {{"needed", true}, {"kind", "adb"}};
    });
  } else if (e.Is(ErrAskAllow())) {
    life_.hub().SetOnline(false, kAskAllowText);
  } else {
    life_.hub().SetOnline(false, e.message());
  }
  // The error is passed back unchanged after the record is updated.
  return out;
}

Status TV::Key(int code) {
  Result<std::string> out = Shell(fmt::format("input keyevent {}", code));
  if (!out) return Fail(out.error());
  return {};
}

// ---- Commands.

Status TV::Command(const std::string& device_id, const core::Command& cmd) {
  (void)device_id;  // one record per instance
  // Joined gives "cap.action", for example "volume.set", which is what the branches below compare
  // against.
  const std::string what = cmd.Joined();
  Status result;
  if (what == "nav.key") {
    auto it = NavKeys().find(cmd.StringValue());
    if (it == NavKeys().end()) return Fail(core::ErrUnsupported());
    result = Key(it->second);
    // Moving around changes the element in focus, so the screen is read again after 700 ms.
    if (result) ReadFocusSoon(700ms);
  } else if (what == "power.on" || what == "power.off" || what == "power.toggle") {
    // The key code is chosen by the action: on, off, or anything else as a toggle.
    result = Key(cmd.action == "on" ? 224 : cmd.action == "off" ? 223 : 26);
  } else if (what == "volume.up" || what == "volume.down" || what == "volume.mute") {
    result = Key(cmd.action == "up" ? 24 : cmd.action == "down" ? 25 : 164);
    // Scheduled even when the key failed; the read itself checks the TV again.
    ReadVolumeSoon();
  } else if (what == "volume.set") {
    auto [v, ok] = cmd.FloatValue();
    if (!ok) return Fail(Error("volume level missing"));
    result = SetVolume(v);
  } else if (what == "text.send") {
    const std::string text = cmd.StringValue();
    // The text goes into a shell line, so it is checked before it is sent.
    if (!IsTypedText(text)) {
      return Fail(Error("text may contain letters, digits, space and . _ @ - only"));
    }
    Result<std::string> out = Shell("input text " + Typed(text));
    if (!out) result = Fail(out.error());
  } else if (what == "apps.launch") {
    result = Launch(cmd.StringValue());
    if (result) ReadFocusSoon(2500ms);
  } else if (what == "apps.pick") {
    std::string pos = cmd.StringValue();
    if (!IsScreenPosition(pos)) return Fail(Error("bad screen position"));
    // The "x,y" ids from ScreenChoices become shell arguments, for example "50,25" becomes "input
    // tap 50 25".
    std::replace(pos.begin(), pos.end(), ',', ' ');
    Result<std::string> out = Shell("input tap " + pos);
    if (!out) return Fail(out.error());
    // result stays a success, so the apps repoll at the end also runs.
    ReadFocusSoon(1500ms);
  } else if (what == "apps.search" || what == "apps.open") {
    std::string current;
    if (life_.closed()) return Fail(Error(kClosedText));
    // The app in front comes from the hub record that the last Poll wrote. When there is no
    // record, or no current app, it stays "".
    if (auto d = life_.hub().Read())
      current = StringKey(d->caps.value(core::kCapApps, Json()), "current");
    Result<std::string> note = Search(current, cmd.StringValue(), cmd.action == "open");
    if (!note) return Fail(note.error());
    // The note Search returns is shown to the user in the apps cap.
    life_.hub().SetCap(core::kCapApps, {{"searchNote", *note}});
    ReadFocusSoon(2500ms);
  } else if (what == "apps.refresh") {
    result = LoadApps();
  } else if (cmd.cap == core::kCapMedia) {
    auto it = MediaKeys().find(cmd.action);
    if (it == MediaKeys().end()) return Fail(core::ErrUnsupported());
    result = Key(it->second);
  } else if (what == "pair.start") {
    // Returns directly; Pair schedules its own poll when it succeeds.
    return Pair();
  } else {
    return Fail(core::ErrUnsupported());
  }
  // Only power, apps and media successes trigger a repoll after kRepoll.
  if (result &&
      (cmd.cap == core::kCapPower || cmd.cap == core::kCapApps || cmd.cap == core::kCapMedia)) {
    PollSoon(kRepoll);
  }
  return result;
}

// The waiting flag is published before Authorize blocks on ctl_. On failure it is cleared again,
// and an ask-allow error becomes the "didn't say Allow" message.
Status TV::Pair() {
  life_.hub().SetCap(core::kCapPair, {{"waiting", true}});
  if (life_.closed()) return Fail(Error(kClosedText));
  Status s = ctl_.Authorize(addr_);
  if (!s) {
    life_.hub().SetCap(core::kCapPair, {{"waiting", false}});
    if (s.error().Is(ErrAskAllow())) return Fail(Error(kNoAllowText));
    return s;
  }
  life_.hub().Update([](core::Device& d) {
    d.online = true;
    d.error.clear();
    // Success brings the TV online with no error and no pair cap, and it is polled at once.
    d.caps.erase(core::kCapPair);
  });
  PollSoon(0s);
  return {};
}

// The leanback category is tried first and then the plain launcher one. A shell failure returns at
// once, and output with "No activities found" moves on to the next category.
Status TV::Launch(const std::string& package) {
  if (!IsPackageName(package)) return Fail(Error("bad app id"));
  for (const char* category : {"LEANBACK_LAUNCHER", "LAUNCHER"}) {
    Result<std::string> out =
        Shell(fmt::format("monkey -p {} -c android.intent.category.{} 1", package, category));
    if (!out) return Fail(out.error());
    if (out->find("No activities found") == std::string::npos) return {};
  }
  return Fail(Error("that app can't be opened from a remote"));
}

// Packages from the activity query are kept unless they start with "com.android." or contain
// "launcher". Only when none are left does it fall back to the unfiltered third-party package
// list.
Status TV::LoadApps() {
  Result<std::string> out = Shell(kListActivities);
  if (!out) return Fail(out.error());
  std::vector<core::Option> options;
  std::set<std::string> seen;
  auto add = [&](const std::string& package) {
    // A package seen before is skipped, so each id appears once.
    if (!seen.insert(package).second) return;
    options.push_back({package, AppLabel(package)});
  };
  for (const std::string& package : ActivityPackages(*out)) {
    if (StartsWith(package, "com.android.") || package.find("launcher") != std::string::npos) {
      continue;
    }
    add(package);
  }
  if (options.empty()) {
    Result<std::string> listed = Shell("pm list packages -3");
    if (!listed) return Fail(listed.error());
    for (const std::string& line : Split(*listed, "\n")) {
      std::string_view l = TrimSpace(line);
      if (StartsWith(l, "package:")) add(std::string(l.substr(8)));
    }
  }
  std::map<std::string, int> names;
  for (const core::Option& o : options) ++names[o.name];
  for (core::Option& o : options) {
    // Names that clash get the id's last segment, for example com.a.player and com.b.tv both named
    // "Player" become "Player (player)" and "Player (tv)". An id with no dot makes rfind return
    // npos, and npos + 1 wraps to 0, so the whole id is used.
    if (names[o.name] > 1) o.name += " (" + o.id.substr(o.id.rfind('.') + 1) + ")";
  }
  // Names are compared case-insensitively. Stable sorting keeps the discovery order for equal
  // names.
  std::stable_sort(options.begin(), options.end(),
                   [](const core::Option& a, const core::Option& b) {
                     return AsciiLower(a.name) < AsciiLower(b.name);
                   });
  life_.hub().SetCap(core::kCapApps, {{"options", core::OptionsJson(options)}});
  // Set only on success, so Poll keeps calling LoadApps until it works once.
  apps_ = true;
  return {};
}

Result<std::string> TV::Search(const std::string& current_app, const std::string& raw_query,
                               bool open) {
  const std::string query(TrimSpace(raw_query));
  if (!IsTypedText(query)) return Fail(Error("letters, numbers and spaces only"));
  std::string app = current_app;
  if (!app.empty() && !IsPackageName(app)) return Fail(Error("bad app id"));
  const std::string quoted = "'" + query + "'";
  const std::string label = app.empty() ? "" : AppLabel(app);
  // With no app in front, or the home screen in front, the TV's global search is used.
  bool home = app.empty() || label == "Home";
  // For apps that JumpsToTitle, a plain search is first aimed at the app itself. If nothing
  // starts, it falls back to the global search.
  if (!open && !app.empty() && JumpsToTitle(app)) {
    Result<std::string> out =
        Shell("am start -a android.intent.action.SEARCH --es query " + quoted + " -p " + app);
    if (!out) return Fail(out.error());
    if (Started(*out)) return "Searching " + label;
    home = true;
  }
  // Here a shell error does not return. Like an intent that did not start, it falls through to
  // typing the query.
  if (home) {
    Result<std::string> out =
        Shell("am start -a android.search.action.GLOBAL_SEARCH --es query " + quoted);
    if (out && Started(*out)) {
      if (!app.empty() && label != "Home") {
        return label + " can't list search results, so this is your TV's search, which includes " +
               label;
      }
      return std::string("Searching your TV");
    }
  } else {
    // A search link is tried before the app's SEARCH intent. Shell errors on this branch are
    // returned.
    if (std::optional<std::string> link = SearchLink(app, query)) {
      Result<std::string> out =
          Shell("am start -a android.intent.action.VIEW -d '" + *link + "' -p " + app);
      if (!out) return Fail(out.error());
      if (Started(*out)) return "Searching " + label;
    }
    Result<std::string> out =
        Shell("am start -a android.intent.action.SEARCH --es query " + quoted + " -p " + app);
    if (!out) return Fail(out.error());
    if (Started(*out)) return "Searching " + label;
  }
  // Nothing started: type the query into the search on screen.
  if (Status s = Key(kKeySearch); !s) return Fail(s.error());
  // Waiting gives up with the closed message when the lifecycle stops.
  if (!clock_.SleepFor(kTypedSearchWait, life_.stop_token())) return Fail(Error(kClosedText));
  Result<std::string> typed = Shell("input text " + Typed(query));
  if (!typed) return Fail(typed.error());
  (void)Key(kKeyEnter);
  return std::string("Typed into the search on screen");
}

// ---- Volume.

std::optional<TV::Volume> TV::ParseVolume(const std::string& text) {
  // For example, "volume is 7 in range [0..15]" gives level 7 and max 15. Values above 1000000, or
  // a max of 0, make the text unreadable.
  static const RE2 re(R"(volume is (\d+) in range \[(\d+)\.\.(\d+)\])");
  std::string level, min, max;
  if (!RE2::PartialMatch(text, re, &level, &min, &max)) return std::nullopt;
  std::optional<int64_t> l = ParseIntIn(level, 0, 1'000'000);
  std::optional<int64_t> m = ParseIntIn(max, 0, 1'000'000);
  if (!l || !m || *m <= 0) return std::nullopt;
  return Volume{static_cast<int>(*l), static_cast<int>(*m)};
}

// vol_cmd_ is "" when no command is known yet, "-" when none works, or the working command.
// last_vol_ is stamped before reading, so Poll does not schedule another read meanwhile.
void TV::ReadVolume() {
  std::string known;
  {
    std::lock_guard lock(mu_);
    known = vol_cmd_;
    // While one read is still trying the commands, another would only send
    // the same tries again; the first one publishes what it finds.
    if (known.empty() && vol_probing_) return;
    if (known.empty()) vol_probing_ = true;
    last_vol_ = clock_.Now();
  }
  // No command works, so nothing is sent.
  if (known == "-") return;
  std::vector<std::string> tries = known.empty()
                                       ? std::vector<std::string>{kMediaSessionVolume, kMediaVolume}
                                       : std::vector<std::string>{known};
  bool failed = false;
  for (const std::string& c : tries) {
    Result<std::string> out = Run(slow_, c + " --stream 3 --get");
    // A shell failure stops the tries without ruling a command out, so a later read tries them
    // again.
    if (!out) {
      failed = true;
      break;
    }
    if (std::optional<Volume> v = ParseVolume(*out)) {
      {
        std::lock_guard lock(mu_);
        vol_cmd_ = c;
        vol_max_ = v->max;
        if (known.empty()) vol_probing_ = false;
      }
      // A level that reads switches the slider on, with relative set to false.
      life_.hub().SetCap(core::kCapVolume,
                         {{"level", v->level}, {"max", v->max}, {"step", 1}, {"relative", false}});
      return;
    }
  }
  std::lock_guard lock(mu_);
  if (known.empty()) vol_probing_ = false;
  // "-" is set only when every try answered but none could be read, and no other read found a
  // command in the meantime.
  if (!failed && vol_cmd_.empty()) vol_cmd_ = "-";
}

void TV::ReadVolumeSoon() {
  // The delay counts from the request, not from when the task starts.
  const SteadyTime at = clock_.Now() + kVolumeSoon;
  life_.Spawn([this, at](std::stop_token stop) {
    if (clock_.WaitUntil(at, stop) == Wake::kTime && !life_.closed()) ReadVolume();
  });
}

Status TV::SetVolume(double value) {
  std::string command;
  int max = 0;
  {
    std::lock_guard lock(mu_);
    command = vol_cmd_;
    max = vol_max_;
  }
  // With no command known yet, or none that works, only relative keys remain.
  if (command.empty() || command == "-") return Fail(Error(kNoVolumeText));
  // Within what the TV reported, so that the level read back can match.
  const int level = value >= 0 ? static_cast<int>(std::min(value + 0.5, double(max))) : 0;
  Result<std::string> set = Shell(fmt::format("{} --stream 3 --set {}", command, level));
  if (!set) return Fail(set.error());
  if (!clock_.SleepFor(kVolumeCheck, life_.stop_token())) return Fail(Error(kClosedText));
  Result<std::string> got = Shell(command + " --stream 3 --get");
  if (!got) return Fail(got.error());
  std::optional<Volume> v = ParseVolume(*got);
  // A read-back that does not parse counts as success. A different level marks the volume as
  // unsettable and drops the slider.
  if (!v || v->level == level) {
    ReadVolumeSoon();
    return {};
  }
  {
    std::lock_guard lock(mu_);
    vol_cmd_ = "-";
  }
  life_.hub().Update([](core::Device& d) { d.caps[core::kCapVolume] = {{"relative", true}}; });
  return Fail(Error(kReceiverVolumeText));
}

// ---- Screen reads and polls.

void TV::ReadFocusSoon(Duration delay) {
  // Each request has its own Kick. Notifying the previous one ends its wait early, so only the
  // newest request reads the screen.
  auto timer = std::make_shared<Kick>();
  {
    std::lock_guard lock(mu_);
    // The closed check is done under mu_, the same lock Close takes focus_ under. So no timer is
    // left behind after Close.
    if (life_.closed()) return;    // Close takes focus_ after the gate shuts
    if (focus_) focus_->Notify();  // a newer request pushes the read back
    focus_ = timer;
  }
  // The delay counts from the request, not from when the task starts.
  const SteadyTime at = clock_.Now() + delay;
  life_.Spawn([this, timer, at](std::stop_token stop) {
    // Any wake other than the deadline, by a newer request, a Close or a stop, returns without
    // reading.
    if (clock_.WaitUntil(at, stop, timer.get()) != Wake::kTime) return;
    Result<std::string> out = Run(slow_, kScreenCommand);
    {
      std::lock_guard lock(mu_);
      // focus_ is cleared only while it is still this read's timer, since a newer request may have
      // replaced it.
      if (focus_ == timer) focus_.reset();
      last_read_ = clock_.Now();
      // last_screen_ keeps the raw dump for Debug, and last_read_ dates the read even when it
      // failed.
      if (out) last_screen_ = *out;
    }
    if (!out) return;
    std::string focus;
    std::vector<core::Option> choices;
    // A dump that does not parse publishes an empty focus and no choices.
    if (std::optional<UiHierarchy> tree = ParseDump(*out)) {
      focus = FocusIn(*tree);
      choices = ScreenChoices(*tree);
    }
    life_.hub().SetCap(core::kCapApps, {{"focus", focus}, {"choices", core::OptionsJson(choices)}});
  });
}

void TV::PollSoon(Duration delay) {
  const SteadyTime at = clock_.Now() + delay;
  life_.Spawn([this, at](std::stop_token stop) {
    if (clock_.WaitUntil(at, stop) == Wake::kTime && !life_.closed()) Poll();
  });
}

void TV::Poll() {
  // A failed poll returns here; Shell has already marked the TV offline.
  Result<std::string> out = Shell(kStatusCommand);
  if (!out) return;
  const Probe p = ParseProbe(*out);
  const std::string app = p.app.value_or("");
  const std::string activity = p.activity.value_or("");
  // While asleep no app counts as current.
  const std::string current = p.awake ? app : "";
  // Wall-clock milliseconds, stored as "at" next to the position so that readers can tell when it
  // held.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.WallNow().time_since_epoch())
          .count();
  life_.hub().Update([&](core::Device& d) {
    d.online = true;
    d.error.clear();
    d.caps.erase(core::kCapPair);
    CapOf(d, core::kCapPower)["on"] = p.awake;
    Json& apps = CapOf(d, core::kCapApps);
    const std::string before = StringKey(apps, "current");
    apps["current"] = current;
    apps["currentName"] = p.app_label.value_or("");
    apps["screen"] = activity;
    // A change of current app drops the old focus, the search note and the screen choices.
    if (current != before) {
      apps.erase("focus");
      apps.erase("searchNote");
      apps["choices"] = Json::array();
    }
    Json& media = CapOf(d, core::kCapMedia);
    const std::string title = p.title.value_or("");
    media["state"] = AsciiLower(p.play_state.value_or(""));
    media["title"] = title;
    media["subtitle"] = p.subtitle.value_or("");
    media["app"] = p.play_app.value_or("");
    // The position, rate and time are kept only while there is a title. Otherwise, and for
    // duration in every case, the fields are removed.
    if (p.position && !title.empty()) {
      media["position"] = *p.position;
      media["rate"] = p.rate.value_or(0);
      media["at"] = now_ms;
    } else {
      media.erase("position");
      media.erase("rate");
      media.erase("at");
    }
    media.erase("duration");
  });
  // Called here on every poll until one call succeeds; its error is ignored.
  if (!apps_) (void)LoadApps();
  bool changed, volume_due, read_pending;
  std::optional<SteadyTime> last_read;
  {
    std::lock_guard lock(mu_);
    last_probe_ = *out;
    // Compares the raw app and activity, not the awake-gated current, so this is unaffected by
    // sleep.
    changed = app != last_app_ || activity != last_act_;
    last_app_ = app;
    last_act_ = activity;
    // The volume is due unless it is known to be unsettable, and either it has never been read or
    // the last read is older than kVolumeEvery.
    volume_due = vol_cmd_ != "-" && (!last_vol_ || clock_.Now() - *last_vol_ > kVolumeEvery);
    read_pending = focus_ != nullptr;
    last_read = last_read_;
  }
  // While asleep, or once closed, no volume or screen read is started.
  if (!p.awake || life_.closed()) return;
  if (volume_due) {
    life_.Spawn([this](std::stop_token) {
      if (!life_.closed()) ReadVolume();
    });
  }
  // A change waits 1200 ms before reading. An old or missing read waits 300 ms. A read already
  // pending suppresses both.
  if (!read_pending && (changed || !last_read || clock_.Now() - *last_read > kScreenEvery)) {
    ReadFocusSoon(changed ? 1200ms : 300ms);
  }
}

// Reports the dial address with the raw status output and screen dump from the last reads, taken
// under mu_.
std::string TV::Debug() {
  std::lock_guard lock(mu_);
  return "Address: " + addr_ + "\n\nStatus probe:\n" + last_probe_ + "\n\nScreen read:\n" +
         last_screen_ + "\n";
}

}  // namespace tx::androidtv
