// The Google TV record and connection loop (its commands are in
// commands.cc). See tv.h.
#include "drivers/googletv/tv.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "drivers/googletv/cert.h"
#include "drivers/googletv/mdns.h"
#include "netutil/neterr.h"
#include "netutil/wol.h"
#include "netutil/ws.h"

#include "core/caps.h"
#include "drivers/androidtv/apps.h"

namespace tx::googletv {

// These packages always lead the app options, in this order, ahead of any packages the TV has
// reported.
const std::vector<std::string>& KnownApps() {
  static const std::vector<std::string> apps = {
      "com.netflix.ninja",
      "com.google.android.youtube.tv",
      "com.amazon.amazonvideo.livingroom",
      "com.disney.disneyplus",
      "com.wbd.stream",
      "com.apple.atve.androidtv.appletv",
      "com.spotify.tv.android",
      "com.plexapp.android",
      "com.google.android.youtube.tvmusic",
      "com.google.android.videos",
      "org.xbmc.kodi",
  };
  return apps;
}

// The names NavKeyCode accepts, in alphabetical order; they are published as the nav capability's
// keys.
const std::vector<std::string>& NavKeyNames() {
  static const std::vector<std::string> keys = {"back",  "down",   "home",     "info",
                                                "input", "left",   "menu",     "ok",
                                                "right", "search", "settings", "up"};
  return keys;
}

// Known apps come first; a reported package is appended only if it is not already among them. If
// the TV has reported org.xbmc.kodi and one package outside the list, only the second is added
// after the eleven known ones.
std::vector<core::Option> AppOptions(const std::vector<std::string>& seen) {
  std::vector<core::Option> out;
  const std::vector<std::string>& known = KnownApps();
  for (const std::string& p : known) out.push_back({p, androidtv::AppLabel(p)});
  for (const std::string& p : seen) {
    if (std::find(known.begin(), known.end(), p) == known.end()) {
      out.push_back({p, androidtv::AppLabel(p)});
    }
  }
  return out;
}

// The record a TV starts with: offline, power off, relative volume and only the known apps. Wake
// is offered only when the config holds a non-empty "mac" extra.
core::Device AttachRecord(const core::DeviceConfig& config) {
  core::Device d;
  d.id = config.id;
  d.driver = "googletv";
  d.kind = "tv";
  d.name = config.name.empty() ? "Android TV" : config.name;
  d.host = config.host;
  d.online = false;
  auto mac = config.extra.find("mac");
  d.caps[core::kCapPower] = {{"on", false},
                             {"wake", mac != config.extra.end() && !mac->second.empty()}};
  d.caps[core::kCapVolume] = {{"relative", true}};
  d.caps[core::kCapNav] = {{"keys", NavKeyNames()}};
  d.caps[core::kCapMedia] = {{"active", true},
                             {"controls", {"play_pause", "prev", "next", "rew", "ff"}}};
  d.caps[core::kCapApps] = {{"options", core::OptionsJson(AppOptions({}))}};
  d.caps[core::kCapText] = Json::object();
  // Pairing is not requested until a verdict from Decide asks for it.
  d.caps[core::kCapPair] = {{"needed", false}};
  return d;
}

namespace {

// The texts shown with Decide's verdicts; kPairText is also what Send returns while a pairing is
// awaited.
constexpr char kForgottenText[] =
    "The TV doesn't recognize this hub any more: it dropped the pairing (TVs do this after a "
    "reset, or when many remotes have paired). Pair again below, once.";
constexpr char kWakingText[] = "The TV is waking up. Connecting…";
constexpr char kRefusingText[] =
    "The TV has been turning this hub away for a few minutes. If you reset the TV or removed "
    "this remote in its settings, tap Pair again below; otherwise it keeps trying.";
constexpr char kHungUpText[] = "The TV is still starting up, or hung up on the hub. Trying again…";
constexpr char kDifferentText[] =
    "A different TV answered at this address, so the hub left it alone";
constexpr char kPairText[] = "Pair with the TV: tap Pair, then type the code it shows";
constexpr char kUnreachableText[] = "Not reachable. Is it on and on this Wi-Fi?";

// What a TV's reports are trusted with: a volume scale up to this, and up
// to this many foreground apps remembered, each name at most this long.
constexpr uint64_t kVolumeCeiling = 1000;
// SetApp ignores package names longer than kMaxPackageName outright. Once kMaxSeenApps packages
// have been remembered, new ones still become the current app but are not added to the options.
constexpr size_t kMaxSeenApps = 500;
constexpr size_t kMaxPackageName = 256;
// Messages handled before pending app changes are published even though
// the reader still holds more.
constexpr int kAppBatch = 100;

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

// A refusal is a TLS alert or certificate mismatch; a hang-up is a reset, a close by the peer or
// ErrClosed.
bool RefusalLike(const Error& e) { return EndingOf(e) == Ending::kRefusal; }

bool HangUpLike(const Error& e) { return EndingOf(e) == Ending::kHangUp; }

// "%w (%v)": the value's text and the cause's in parentheses, still the value.
Error WrapWith(const Error& value, const Error& cause) {
  // Error::Wrap keeps value as the identity, so Is(value) still holds on the result; the cause's
  // message only enriches the text.
  return Error::Wrap(value.message() + " (" + cause.message() + ")", value);
}

std::string Seconds(Duration d) {
  // Rounds to the nearest second: 2.4 s plus 0.5 s floors to 2 s, and 2.6 s plus 0.5 s floors to 3
  // s.
  return FormatDuration(std::chrono::floor<std::chrono::seconds>(d + 500ms));
}

}  // namespace

// A linear search over twelve names; an unknown name gives 0, which no listed name maps to.
uint64_t NavKeyCode(std::string_view name) {
  static const std::pair<std::string_view, uint64_t> keys[] = {
      {"up", 19},  {"down", 20}, {"left", 21},      {"right", 22}, {"ok", 23},     {"back", 4},
      {"home", 3}, {"menu", 82}, {"settings", 176}, {"info", 165}, {"search", 84}, {"input", 178},
  };
  for (const auto& [k, code] : keys) {
    if (k == name) return code;
  }
  return 0;
}

// A linear search over seven actions; an unknown action gives 0, which no listed action maps to.
uint64_t MediaKeyCode(std::string_view action) {
  static const std::pair<std::string_view, uint64_t> keys[] = {
      {"play_pause", 85}, {"play", 126}, {"pause", 127}, {"next", 87},
      {"prev", 88},       {"ff", 90},    {"rew", 89},
  };
  for (const auto& [k, code] : keys) {
    if (k == action) return code;
  }
  return 0;
}

// Fragments match case-insensitively anywhere in the name, so any package containing "settings"
// counts. "android" must match exactly, and an app labelled "Home" counts too. System apps still
// become the current app, but SetApp never adds them to the seen list.
bool SystemApp(std::string_view package) {
  static const char* const fragments[] = {
      "launcher",
      "backdrop",
      "service",
      "systemui",
      "settings",
      "katniss",
      "setupwraith",
      "tvrecommendations",
      "inputmethod",
      "packageinstaller",
      "permissioncontroller",
      "dreams",
      "screensaver",
      "tvinput",
      "android.tv.frameworkpackagestubs",
  };
  std::string lower = AsciiLower(std::string(package));
  for (const char* f : fragments) {
    if (Contains(lower, f)) return true;
  }
  return package == "android" || androidtv::AppLabel(package) == "Home";
}

// The order of checks matters, and the first match wins. A session that ended without error is
// redialled after first_pause with nothing changed. A session that lasted longer than long_lived
// and ended with any error other than not-paired, different TV or refused is also redialled
// quietly, even a forgotten or hung-up one.
Verdict Decide(const Outcome& o, const TVOptions& opt) {
  using Shown = Verdict::Shown;
  if (!o.err) return {Shown::kUnchanged, "", false, false, opt.first_pause};
  const Error& e = *o.err;
  bool not_paired = e.Is(ErrNotPaired());
  if (!not_paired && !e.Is(ErrDifferentTV()) && !e.Is(ErrRefused()) && o.lasted > opt.long_lived) {
    return {Shown::kUnchanged, "", false, false, opt.redial_pause};
  }
  // Refusals after the TV was found to have forgotten the hub keep asking for a pairing instead of
  // the waking and refusing texts.
  if (e.Is(ErrForgotten()) || (o.forgotten && e.Is(ErrRefused()))) {
    return {Shown::kOnline, kForgottenText, true, false, opt.pair_pause};
  }
  if (e.Is(ErrRefused())) {
    // Example: with waking_for at 60 s, refusals in their first minute show the waking text, and
    // later ones show the refusing text with refusing_pause.
    if (o.refused_for <= opt.waking_for) {
      return {Shown::kOffline, kWakingText, false, false, opt.waking_pause};
    }
    return {Shown::kOffline, kRefusingText, false, false, opt.refusing_pause};
  }
  if (e.Is(ErrHungUp())) return {Shown::kOffline, kHungUpText, false, false, opt.waking_pause};
  if (e.Is(ErrDifferentTV()))
    return {Shown::kOffline, kDifferentText, false, false, opt.pair_pause};
  if (not_paired) return {Shown::kOnline, kPairText, true, false, opt.pair_pause};
  Duration cap = o.familiar ? opt.familiar_cap : opt.unfamiliar_cap;
  // Backoff doubles the previous pause up to the cap. Starting from 5 s with a 60 s cap,
  // successive failures wait 10, 20, 40, 60, then 60 s. Only this verdict asks for relocation.
  return {Shown::kOffline, kUnreachableText, false, true, std::min(o.pause * 2, cap)};
}

Ending EndingOf(const Error& e) {
  switch (netutil::KindOf(e)) {
    case netutil::NetKind::kTLSAlert:
    case netutil::NetKind::kCertMismatch:
      return Ending::kRefusal;
    case netutil::NetKind::kReset:
    case netutil::NetKind::kClosedByPeer:
      return Ending::kHangUp;
    default:
      return e.Is(netutil::ErrClosed()) ? Ending::kHangUp : Ending::kOther;
  }
}

// ---- Start and Close.

TV::TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options)
    : opt_(std::move(options)),
      clock_(*opt_.clock),
      host_(config.host),
      notes_(clock_),
      ready_(std::make_shared<Once>()),
      life_(std::move(sink), config.id, opt_.clock) {
  // The TV's pinned certificate print comes from "tvcert". trusted_ holds only if the stored
  // "clientcert" equals the hub's current print, so a new hub certificate makes a paired TV look
  // untrusted.
  auto cert = config.extra.find("tvcert");
  if (cert != config.extra.end()) pin_ = cert->second;
  auto client = config.extra.find("clientcert");
  trusted_ =
      client != config.extra.end() && !client->second.empty() && client->second == MyCertPrint();
}

// Defaults are filled in only for the hooks the options leave empty, so tests can supply their
// own; the default dial uses the options' clock.
std::shared_ptr<TV> TV::Start(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
                              TVOptions options) {
  Clock* clock = options.clock;
  if (!options.dial) {
    options.dial = [clock](const Context& ctx, const std::string& host, int port,
                           Duration timeout) { return DialTLS(ctx, host, port, timeout, clock); };
  }
  if (!options.browse) {
    options.browse = [](const Context& ctx, std::string_view service, Duration wait) {
      return MdnsBrowse(ctx, service, wait);
    };
  }
  if (!options.scan) {
    options.scan = [](const Context& ctx, int port, Duration timeout) {
      return netutil::ScanPort(ctx, port, timeout);
    };
  }
  if (!options.mac_trace) {
    options.mac_trace = [](const Context& ctx, const std::string& host) {
      return netutil::MACTrace(ctx, host);
    };
  }
  if (!options.wake) {
    options.wake = [](const std::string& mac) { return netutil::WakeOnLAN(mac); };
  }
  std::shared_ptr<TV> tv(new TV(config, std::move(sink), std::move(options)));
  // The loop captures a raw pointer, so it does not keep the TV alive on its own; Close, called
  // from the destructor, ends it.
  tv->life_.StartLooped(AttachRecord(config),
                        [raw = tv.get()](std::stop_token stop) { raw->Run(stop); });
  return tv;
}

TV::~TV() { Close(); }

// The connections and pairing are copied under mu_ and closed outside it. Closing unblocks a read
// waiting in Session, and Poke cuts short the loop's pause. mover_ is joined after life_.Close.
void TV::Close() {
  life_.Close([this] {
    ConnPtr conn, attempt;
    std::shared_ptr<Pairing> pairing;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      attempt = attempt_;
      pairing = pairing_;
    }
    if (conn) (void)conn->Close();
    if (attempt) (void)attempt->Close();
    if (pairing) pairing->Close();
    Poke();
  });
  StopAndJoin(mover_);
}

// ---- Sink reads.

std::string TV::Extra(const std::string& key) {
  // Reads the hub's extras afresh each call; a missing key gives an empty string.
  std::map<std::string, std::string> extra = life_.hub().Extras();
  auto it = extra.find(key);
  return it == extra.end() ? "" : it->second;
}

std::string TV::Name() {
  std::optional<core::Device> d = life_.hub().Read();
  return d && !d->name.empty() ? d->name : "the TV";
}

std::string TV::Debug() {
  bool trusted;
  {
    std::lock_guard lock(mu_);
    trusted = trusted_;
  }
  std::string lines = notes_.Lines();
  return fmt::format(
             "TV remote connection ({}):\ncertificate: {} ({})\npaired with this TV before: {}\n",
             host_, MyCertPrint().substr(0, 12), CertNote(), trusted) +
         (lines.empty() ? "\n" : lines);
}

// ---- The connection loop.

void TV::Run(std::stop_token stop) {
  Context ctx(stop, &clock_);
  Duration pause = opt_.first_pause;
  while (!life_.closed()) {
    SteadyTime start = clock_.Now();
    Status ended = Session(ctx);
    PublishApps();  // what the last reports said, also when a read cut them short
    bool familiar, forgotten;
    {
      std::lock_guard lock(mu_);
      // A fresh Once replaces the fired one, so Send and Reach wait for the next connection
      // instead of seeing the old signal.
      if (conn_) {
        conn_.reset();
        ready_ = std::make_shared<Once>();
      }
      // Returns before Decide, so a close never changes what is shown.
      if (life_.closed()) return;
      familiar = !pin_.empty() || paired_;
      forgotten = forgotten_;
    }
    Outcome o;
    if (!ended) o.err = ended.error();
    o.lasted = clock_.Now() - start;
    // Measured from the first refusal that Forgot recorded; zero when none was recorded.
    o.refused_for = RefusedFor();
    o.familiar = familiar;
    o.pause = pause;
    o.forgotten = forgotten;
    Note("connection ended after {}: {}", Seconds(o.lasted),
         o.err ? o.err->message() : std::string("no error"));
    Verdict v = Decide(o, opt_);
    if (v.shown != Verdict::Shown::kUnchanged) {
      std::lock_guard lock(mu_);
      // o.err is set here, because Decide returns kUnchanged whenever there is no error.
      if (o.err->Is(ErrForgotten())) forgotten_ = true;
      // Stored only when a pairing is needed, so Send can fail at once with this text; any other
      // shown verdict clears it.
      pair_text_ = v.pair_needed ? v.error : "";
    }
    if (v.shown != Verdict::Shown::kUnchanged) {
      life_.hub().SetOnline(v.shown == Verdict::Shown::kOnline, v.error);
    }
    if (v.pair_needed) life_.hub().SetCap(core::kCapPair, {{"needed", true}});
    // Relocate returns true once it has moved the record to a new address or the TV is closing,
    // and the loop ends. Otherwise the refusal clock restarts.
    if (v.relocate) {
      if (Relocate(ctx)) return;
      std::lock_guard lock(mu_);
      refused_since_.reset();
    }
    // After a clean end or a long session, Relocate's lost_before_search is counted again from the
    // next failure.
    if (!o.err || o.lasted > opt_.long_lived) {
      std::lock_guard lock(mu_);
      lost_since_.reset();
    }
    pause = v.pause;
    // Poke can cut the pause short through kick_; a stop request ends the loop.
    if (clock_.WaitFor(pause, stop, &kick_) == Wake::kStop) return;
  }
}

Duration TV::RefusedFor() {
  std::lock_guard lock(mu_);
  return refused_since_ ? clock_.Now() - *refused_since_ : Duration{};
}

// Refusals and hang-ups from a TV that already trusted this hub go to Forgot. For an unpaired TV
// they mean not paired. For a familiar but untrusted TV, the first two refusals count as hang-ups
// and the third as not paired.
Error TV::DialFailed(const Error& err, bool familiar) {
  bool refusal = RefusalLike(err);
  bool hangup = HangUpLike(err);
  bool trusted;
  {
    std::lock_guard lock(mu_);
    trusted = trusted_;
  }
  if ((refusal || hangup) && trusted) return Forgot(err);
  if (refusal) {
    if (!familiar) return ErrNotPaired();
    std::lock_guard lock(mu_);
    return ++refusals_ < 3 ? ErrHungUp() : ErrNotPaired();
  }
  if (hangup) return familiar ? ErrHungUp() : ErrNotPaired();
  return err;
}

// The first read failing is classified much like a failed dial. Here two refusals are enough: the
// first gives a hang-up, the second not paired. Errors other than refusals are not counted but
// still see the current count.
Error TV::FirstReadFailed(const Error& err, bool familiar) {
  bool trusted;
  {
    std::lock_guard lock(mu_);
    trusted = trusted_;
  }
  if (trusted) return Forgot(err);
  if (!familiar) return ErrNotPaired();
  int refusals;
  {
    std::lock_guard lock(mu_);
    if (RefusalLike(err)) ++refusals_;
    refusals = refusals_;
  }
  return WrapWith(refusals >= 2 ? ErrNotPaired() : ErrHungUp(), err);
}

// refused_since_ marks when this run of refusals began. Once it is older than forget_after, the
// pairing port is probed, at most once per half of forget_after. With forget_after at 2 min, the
// first probe comes after 2 min and the next no sooner than 1 min later.
Error TV::Forgot(const Error& err) {
  bool due = false;
  {
    std::lock_guard lock(mu_);
    SteadyTime now = clock_.Now();
    if (!refused_since_) refused_since_ = now;
    if (now - *refused_since_ > opt_.forget_after &&
        (!awake_at_ || now - *awake_at_ > opt_.forget_after / 2)) {
      due = true;
      awake_at_ = now;
    }
  }
  // The probe runs on the life's stop token, so Close cuts it short. A pairing service that
  // answers while the remote service refuses means the pairing was dropped.
  if (due && PairingAnswers(Context(life_.stop_token(), &clock_))) {
    Note("the TV is awake (pairing service answers) but refuses this hub: it dropped the pairing");
    return ErrForgotten();
  }
  return WrapWith(ErrRefused(), err);
}

// Only checks that a connection opens; it is closed at once.
bool TV::PairingAnswers(const Context& ctx) {
  auto dialed = opt_.dial(ctx, host_, opt_.pairing_port, opt_.probe_timeout);
  if (!dialed) return false;
  (void)(*dialed)->Close();
  return true;
}

Status TV::Session(const Context& ctx) {
  std::string pin;
  bool familiar;
  {
    // The pin and the familiar flag are copied once per session, so later changes apply from the
    // next dial.
    std::lock_guard lock(mu_);
    pin = pin_;
    familiar = !pin_.empty() || paired_;
  }
  auto dialed = opt_.dial(ctx, host_, opt_.remote_port, opt_.dial_timeout);
  if (!dialed) {
    // A dial that fails because of Close is not classified, so it never counts as a refusal.
    if (life_.closed()) return Fail(netutil::ErrClosed());
    return Fail(DialFailed(dialed.error(), familiar));
  }
  ConnPtr conn = std::move(*dialed);
  {
    std::lock_guard lock(mu_);
    if (life_.closed()) {
      (void)conn->Close();
      return Fail(netutil::ErrClosed());
    }
    // attempt_ lets Close close this connection while a read blocks, before Handle promotes it to
    // conn_.
    attempt_ = conn;
  }
  // Closes the connection on every exit, and clears attempt_ only if a later session has not
  // replaced it.
  struct Closer {
    TV* tv;
    ConnPtr conn;
    ~Closer() {
      (void)conn->Close();
      std::lock_guard lock(tv->mu_);
      if (tv->attempt_ == conn) tv->attempt_.reset();
    }
  } closer{this, conn};
  std::string print = netutil::PeerCertPrint(*conn);
  // The certificate is checked before anything is read. With no pin, any TV is accepted, and
  // FirstMessage pins its print.
  if (!pin.empty() && print != pin) return Fail(ErrDifferentTV());
  Note("connected");
  netutil::BufReader reader(conn.get());
  bool first = true;
  int batch = 0;
  while (true) {
    (void)conn->SetReadDeadline(clock_.Now() + opt_.read_timeout);
    Result<Message> msg = ReadMsg(reader);
    if (!msg) {
      if (life_.closed()) return Fail(netutil::ErrClosed());  // no probe once closed
      if (first) return Fail(FirstReadFailed(msg.error(), familiar));
      return Fail(msg.error());
    }
    {
      std::lock_guard lock(mu_);
      if (life_.closed()) return Fail(netutil::ErrClosed());
      // Send compares this time with send_silence to spot a dead connection.
      last_rx_ = clock_.Now();
    }
    if (first) {
      first = false;
      FirstMessage(print);
    }
    Handle(conn, *msg);
    // App reports are published once the messages read so far are handled.
    if (++batch >= kAppBatch || reader.Buffered() == 0) {
      batch = 0;
      PublishApps();
    }
  }
}

// The first message shows the TV accepts the hub: all refusal bookkeeping resets and the TV counts
// as paired and trusted. On first contact its certificate print becomes the pin.
void TV::FirstMessage(const std::string& print) {
  bool learnt = false, was_trusted;
  {
    std::lock_guard lock(mu_);
    refusals_ = 0;
    refused_since_.reset();
    forgotten_ = false;
    pair_text_.clear();
    paired_ = true;
    was_trusted = trusted_;
    trusted_ = true;
    if (pin_.empty()) {
      pin_ = print;
      learnt = true;
    }
  }
  // The extras are written only when the pin or trust has just changed.
  if (learnt) life_.hub().SetExtra("tvcert", print);
  if (!was_trusted) life_.hub().SetExtra("clientcert", MyCertPrint());
  // Learning the MAC runs as a spawned task, apart from the read loop.
  life_.Spawn([this](std::stop_token) { LearnMAC(); });
  life_.hub().Update([](core::Device& d) {
    d.online = true;
    d.error.clear();
    d.caps[core::kCapPair]["needed"] = false;
    d.caps[core::kCapPair]["waiting"] = false;
  });
}

// write_mu_ is separate from mu_ and serialises whole envelopes from Send and from Handle's
// replies, so two writers never interleave bytes.
Status TV::WriteOn(netutil::Conn& conn, std::string_view msg) {
  std::lock_guard lock(write_mu_);
  (void)conn.SetWriteDeadline(clock_.Now() + opt_.write_timeout);
  return WriteMsg(conn, msg);
}

void TV::Handle(const ConnPtr& conn, const Message& msg) {
  const Fields& f = msg.fields();
  // Only the first field with one of these numbers decides how the message is handled; a message
  // with none of them is ignored.
  auto first = std::find_if(f.begin(), f.end(), [](const Field& x) {
    switch (x.num) {
      case 1:
      case 2:
      case 3:
      case 8:
      case 20:
      case 21:
      case 40:
      case 50:
        return true;
      default:
        return false;
    }
  });
  if (first == f.end()) return;
  switch (first->num) {
    case 1: {
      Identity id = GetIdentity();
      (void)WriteOn(*conn, ConfigureAnswer(id.client, id.service));
      break;
    }
    // The connection becomes conn_ only on its first field-2 message. Firing ready_ wakes Send and
    // Reach; after Close the connection is not promoted.
    case 2: {
      (void)WriteOn(*conn, SetActiveAnswer());
      std::lock_guard lock(mu_);
      if (conn_ != conn && !life_.closed()) {
        conn_ = conn;
        ready_->Fire();
      }
      break;
    }
    // The answer carries the value from field 1 inside field 8.
    case 8:
      (void)WriteOn(*conn, PingAnswer(UintOf(Get(Sub(f, 8), 1))));
      break;
    case 40: {
      bool on = UintOf(Get(Sub(f, 40), 1)) != 0;
      life_.hub().Update([on](core::Device& d) {
        d.online = true;
        d.error.clear();
        d.caps[core::kCapPower]["on"] = on;
      });
      break;
    }
    case 50: {
      Fields v = Sub(f, 50);
      // Bounded before any arithmetic: the level by the TV's maximum.
      uint64_t max = std::min(UintOf(Get(v, 6)), kVolumeCeiling);
      uint64_t level = std::min(UintOf(Get(v, 7)), max == 0 ? kVolumeCeiling : max);
      bool muted = UintOf(Get(v, 8)) != 0, blind;
      {
        std::lock_guard lock(mu_);
        vol_level_ = level;
        vol_max_ = max;
        ++vol_reports_;
        blind = vol_blind_;
      }
      // The figures are always stored; the volume capability is replaced only when the scale is
      // known and vol_blind_ is not set.
      if (max != 0 && !blind) {
        life_.hub().Update([&](core::Device& d) {
          d.caps[core::kCapVolume] = {{"level", static_cast<double>(level)},
                                      {"max", static_cast<double>(max)},
                                      {"step", 1.0},
                                      {"muted", muted},
                                      {"relative", false}};
        });
      }
      break;
    }
    case 20: {
      // The package is in field 20.1.12; field 20.2.1, when present, updates only the second half
      // of ime_.
      std::string package = StrOf(Get(Sub(Sub(f, 20), 1), 12));
      Fields inner = Sub(Sub(f, 20), 2);
      if (!inner.empty()) {
        std::lock_guard lock(mu_);
        ime_.second = UintOf(Get(inner, 1));
      }
      if (!package.empty()) SetApp(package);
      break;
    }
    case 21: {
      Fields v = Sub(f, 21);
      std::lock_guard lock(mu_);
      ime_ = {UintOf(Get(v, 1)), UintOf(Get(v, 2))};
      break;
    }
    case 3:
      Logf("googletv {}: the TV reported an error", host_);
      break;
  }
}

void TV::SetApp(const std::string& package) {
  if (package.size() > kMaxPackageName) return;
  std::lock_guard lock(mu_);
  bool system = SystemApp(package);
  // A system app becomes the current app but never joins the options.
  if (!system && !seen_.contains(package) && seen_.size() < kMaxSeenApps) {
    seen_.insert(package);
    apps_grew_ = true;
  }
  app_ = package;
  app_pending_ = true;
}

void TV::PublishApps() {
  std::string package;
  bool grew;
  {
    std::lock_guard lock(mu_);
    // Nothing is published unless SetApp has run since the last publish.
    if (!app_pending_) return;
    app_pending_ = false;
    package = app_;
    grew = apps_grew_;
    apps_grew_ = false;
  }
  std::optional<Json> options;
  // The options are rebuilt only when the seen list grew.
  if (grew) options = core::OptionsJson(CurrentAppOptions());
  std::string label = androidtv::AppLabel(package);
  life_.hub().Update([&](core::Device& d) {
    Json& apps = d.caps[core::kCapApps];
    if (!apps.is_object()) apps = Json::object();
    // searchNote is removed only when the current app changes.
    if (!apps.contains("current") || apps["current"] != Json(package)) apps.erase("searchNote");
    apps["current"] = package;
    apps["currentName"] = label;
    if (options) apps["options"] = *options;
  });
}

std::vector<core::Option> TV::CurrentAppOptions() {
  std::vector<std::string> seen;
  {
    std::lock_guard lock(mu_);
    seen.assign(seen_.begin(), seen_.end());
  }
  return AppOptions(seen);
}

void TV::LearnMAC() {
  std::string mac = Extra("mac");
  // A stored MAC is reused; otherwise the trace's lines are noted, and a MAC it finds is stored.
  if (mac.empty()) {
    netutil::MACTraceResult r = opt_.mac_trace(life_.ctx(), host_);
    for (const std::string& line : r.lines) {
      Note("looking for the TV's network (MAC) address: {}", line);
    }
    if (!r.mac.empty()) {
      mac = r.mac;
      life_.hub().SetExtra("mac", mac);
      Note("learned the TV's network address {} (to turn it on from standby)", mac);
    }
  }
  // Wake is offered whether the MAC was stored or just learnt.
  if (!mac.empty()) life_.hub().SetCap(core::kCapPower, {{"wake", true}});
}

bool TV::Relocate(const Context& ctx) {
  std::string pin;
  {
    std::lock_guard lock(mu_);
    SteadyTime now = clock_.Now();
    if (!lost_since_) lost_since_ = now;
    // A search is due only after lost_before_search has passed since the loss began, and no more
    // than once every search_every. Without a pin the TV cannot be recognised, so no search runs.
    bool due = now - *lost_since_ >= opt_.lost_before_search &&
               (!looked_at_ || now - *looked_at_ >= opt_.search_every);
    if (!due || pin_.empty()) return false;
    looked_at_ = now;
    pin = pin_;
  }
  Context limited = ctx.WithTimeout(opt_.search_limit);
  std::set<std::string> candidates;
  // Addresses from mDNS and the port scan go into one set, so each is dialled once, and both stay
  // under search_limit.
  for (const auto& [addr, name] : opt_.browse(limited, kRemoteService, opt_.browse_wait)) {
    candidates.insert(addr);
  }
  for (const std::string& addr : opt_.scan(limited, opt_.remote_port, opt_.scan_dial)) {
    candidates.insert(addr);
  }
  for (const std::string& addr : candidates) {
    if (addr == host_) continue;
    auto dialed = opt_.dial(ctx, addr, opt_.remote_port, opt_.candidate_dial);
    if (!dialed) continue;
    std::string print = netutil::PeerCertPrint(**dialed);
    (void)(*dialed)->Close();
    // Only a candidate whose certificate print equals the pin counts as the same TV.
    if (print != pin) continue;
    Note("the TV moved from {} to {}: following it", host_, addr);
    // An earlier relocation still under way is joined outside the lock, which
    // it takes itself.
    std::jthread earlier;
    {
      std::lock_guard lock(mu_);
      if (life_.closed()) return true;
      // An earlier mover is taken out under the lock and joined outside it, because its SetHost
      // call takes mu_ itself.
      earlier = std::move(mover_);
    }
    if (earlier.joinable()) earlier.join();
    std::lock_guard lock(mu_);
    if (life_.closed()) return true;
    // SetHost runs on its own thread, holding a shared pointer to the TV, and Run returns right
    // after.
    mover_ =
        std::jthread([self = shared_from_this(), addr] { (void)self->life_.hub().SetHost(addr); });
    return true;
  }
  // The count includes the current host, which was skipped.
  Note("looked for the TV at other addresses: not found ({} answered)", candidates.size());
  return false;
}

// ---- Sending.

void TV::Drop(const ConnPtr& conn) {
  (void)conn->Close();
  std::lock_guard lock(mu_);
  // Clears conn_ only if it is still this connection, so a newer one is left alone.
  if (conn_ == conn) {
    conn_.reset();
    ready_ = std::make_shared<Once>();
  }
}

Status TV::Send(const std::string& msg) {
  // Two attempts at most: a failed write or a stale connection is dropped, the loop is poked, and
  // the second pass writes on the next connection once ready fires.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConnPtr conn;
    std::shared_ptr<Once> ready;
    Duration silence;
    std::string pair_text;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      ready = ready_;
      silence = clock_.Now() - last_rx_;
      pair_text = pair_text_;
    }
    // A TV that waits for a pairing takes nothing else: say so at once.
    if (!conn && !pair_text.empty()) return Fail(Error(pair_text));
    // A connection silent for longer than send_silence is dropped before writing.
    if (conn && silence > opt_.send_silence) {
      Note("no word from the TV for {}: reconnecting", Seconds(silence));
      Drop(conn);
      conn.reset();
      // The signal read above fired for the dropped connection; wait for
      // the next one's.
      std::lock_guard lock(mu_);
      ready = ready_;
    }
    if (conn) {
      Status written = WriteOn(*conn, msg);
      if (written) return {};
      Note("send failed: {}", written.error().message());
      Drop(conn);
      continue;
    }
    Poke();
    // A time-out or a stop request gives up with kCantReachText.
    if (!ready->Wait(clock_, clock_.Now() + opt_.send_wait, life_.stop_token())) break;
  }
  return Fail(Error(kCantReachText));
}

bool TV::Connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

bool TV::Reach(Duration timeout) {
  // ready is copied before Poke, so a connection made right after the poke still fires the signal
  // being waited on.
  std::shared_ptr<Once> ready;
  {
    std::lock_guard lock(mu_);
    ready = ready_;
  }
  Poke();
  (void)ready->Wait(clock_, clock_.Now() + timeout, life_.stop_token());
  return Connected();
}

void TV::Poll() {
  bool idle;
  {
    std::lock_guard lock(mu_);
    // A TV that forgot the hub is not dialled sooner: only a pairing helps.
    idle = !conn_ && !forgotten_;
  }
  if (idle) Poke();
}

}  // namespace tx::googletv
