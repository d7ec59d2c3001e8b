// The Shelly instance: probe, polls and commands. See shelly.h.
#include "drivers/shelly/shelly.h"

#include "core/caps.h"

namespace tx::shelly {
namespace {

// The brightness capability of a dimming device before its first reading.
Json FreshBrightness() { return {{"level", 100}, {"min", 1}, {"max", 100}}; }

// The status text of a device that a poll could not read.
const char* PollTrouble(const Error& e) {
  // A refused login shows the password advice; every other failure, including not-found and
  // decoding errors, shows the not-answering text.
  return e.Is(ErrPasswordSet()) ? kPasswordSet : kNotAnswering;
}

bool HasBrightness(const core::Device& d) { return d.caps.contains(core::kCapBrightness); }

}  // namespace

std::shared_ptr<const netutil::HttpClient> NewHttpClient() {
  netutil::HttpOptions o;
  // With OverCap::kCut an answer over kAnswerCap comes back marked `cut`, which GetJSON turns into
  // its own error when it decodes.
  o.timeout = 3s;
  o.max_body = kAnswerCap;
  o.over_cap = netutil::OverCap::kCut;
  return std::make_shared<const netutil::HttpClient>(o);
}

const Error& ErrPasswordSet() {
  // Function-local statics give one shared instance for Is to compare against, built once even
  // with concurrent first calls.
  static const Error e = Error::Sentinel(kPasswordSet);
  return e;
}

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel("not found");
  return e;
}

Result<Json> GetJSON(const netutil::HttpClient& http, const Context& ctx, const std::string& url,
                     bool decode) {
  Result<netutil::HttpResponse> r = http.Get(ctx, url);
  if (!r) return Fail(r.error());
  // 401 is tested before the general non-200 case so that it maps to the sentinel and not to a
  // status-line error.
  if (r->head.code == 401) return Fail(ErrPasswordSet());
  if (r->head.code == 404) {
    return Fail(Error::Wrap(fmt::format("Shelly answered {}", r->head.status), ErrNotFound()));
  }
  if (r->head.code != 200) return Fail(Errorf("Shelly answered {}", r->head.status));
  // Without decoding, the cut flag is not checked either, so a switch request succeeds on any 200
  // answer.
  if (!decode) return Json();
  // kAnswerCap >> 10 is 256, so the message reads "longer than 256 KiB".
  if (r->cut) return Fail(Errorf("{}: the answer is longer than {} KiB", url, kAnswerCap >> 10));
  return json::Parse(r->body, json::kMaxDeviceValues);
}

Result<Info> Probe(const netutil::HttpClient& http, const Context& ctx, const std::string& base) {
  Result<Json> answer = GetJSON(http, ctx, base + "/shelly", true);
  if (!answer) return Fail(answer.error());
  Result<Info> in = ParseInfo(*answer);
  if (!in) return Fail(in.error());
  // "{}" or a null body gets past ParseInfo and is refused here.
  if (!Known(*in)) return Fail(Error(kNotAShelly));
  return in;
}

Shelly::Shelly(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
               ShellyOptions options)
    : opt_(std::move(options)),
      base_(BaseURL(config.host, config.port)),
      in_(FromExtras(config.extra)),
      life_(std::move(sink), config.id, opt_.clock) {}

std::shared_ptr<Shelly> Shelly::Start(const core::DeviceConfig& config,
                                      std::unique_ptr<core::Sink> sink, ShellyOptions options) {
  // Supplies the default client when options came without one.
  if (!options.http) options.http = NewHttpClient();
  std::shared_ptr<Shelly> s(new Shelly(config, std::move(sink), std::move(options)));
  // A failed probe is ignored: the instance keeps the Info built from the stored extras and polls
  // probe again while nothing is known.
  if (Result<Info> in = Probe(*s->opt_.http, s->life_.ctx(), s->base_)) s->Learn(*in);
  // Read back through info() so the record reflects either the probe or, when it failed, the
  // cached settings.
  const Info in = s->info();
  core::Device d;
  d.id = config.id;
  d.driver = "shelly";
  d.kind = IsDimmer(in) ? core::kKindLight : core::kKindPlug;
  // The configured name wins, then the device's own name; the placeholder "Shelly" is replaced by
  // a later poll once a name is learned.
  d.name = !config.name.empty() ? config.name : !in.name.empty() ? in.name : "Shelly";
  d.model = ModelOf(in);
  d.host = config.host;
  // The record starts offline; only a successful poll marks it online.
  d.online = false;
  d.caps[core::kCapPower] = {{"on", false}};
  if (IsDimmer(in)) d.caps[core::kCapBrightness] = FreshBrightness();
  // Captures a raw pointer so the task holds no ownership of the instance; Close, also run by the
  // destructor, ends the first poll before the instance goes away.
  s->life_.StartPolled(std::move(d), [raw = s.get()] { raw->Poll(); });
  return s;
}

Shelly::~Shelly() { Close(); }

void Shelly::Close() { life_.Close(); }

Info Shelly::info() const {
  std::lock_guard lock(mu_);
  return in_;
}

void Shelly::Learn(const Info& in) {
  {
    std::lock_guard lock(mu_);
    in_ = in;
  }
  for (const auto& [key, value] : ToExtras(in)) life_.hub().SetExtra(key, value);
}

Status Shelly::Set(const Info& in, bool on, int level) {
  // The answer to a switch request is not decoded.
  Result<Json> r = GetJSON(*opt_.http, life_.ctx(), base_ + SetPath(in, on, level), false);
  if (!r) return Fail(r.error());
  return {};
}

// ---- Commands.

Status Shelly::Command(const std::string&, const core::Command& cmd) {
  // The current record supplies the toggle's previous state and the base for relative brightness;
  // with no record the caps are empty, so a toggle turns on and "up" starts from 0.
  const std::optional<core::Device> d = life_.hub().Read();
  const Json caps = d ? d->caps : Json::object();
  const bool has_brightness = d && HasBrightness(*d);
  const Json& power = caps.contains(core::kCapPower) ? caps[core::kCapPower] : Json();
  // A power capability without "on" counts as off, so toggling it turns the device on.
  const bool was_on = power.is_object() && json::GetBool(power, "on");
  const Json& bright = caps.contains(core::kCapBrightness) ? caps[core::kCapBrightness] : Json();
  const double current = bright.is_object() ? json::GetNumber(bright, "level") : 0;

  const std::string what = cmd.Joined();
  // Brightness commands keep `on` true, so changing the level also switches the light on.
  bool on = true;
  int level = 0;
  if (what == "power.on") {
    on = true;
  } else if (what == "power.off") {
    on = false;
  } else if (what == "power.toggle") {
    on = !was_on;
  } else if (what == "brightness.up" || what == "brightness.down" || what == "brightness.set") {
    // The record's capability decides, so a relay that later turned out to be a light accepts
    // brightness once its record gains the capability.
    if (!has_brightness) return Fail(core::ErrUnsupported());
    level = CommandLevel(cmd, current);
  } else {
    return Fail(core::ErrUnsupported());
  }
  // A snapshot of the Info is taken under the lock; the request runs without it.
  if (Status st = Set(info(), on, level); !st) return st;
  // The record changes only after the device accepted the request; a power command leaves level 0,
  // so the stored brightness stays as it was.
  life_.hub().Update([on, level](core::Device& rec) {
    rec.caps[core::kCapPower]["on"] = on;
    if (level > 0 && HasBrightness(rec)) rec.caps[core::kCapBrightness]["level"] = level;
  });
  return {};
}

// ---- Poll.

Result<Json> Shelly::ReadStatus(Info& in) {
  Result<Json> answer = GetJSON(*opt_.http, life_.ctx(), base_ + StatusPath(in), true);
  // Only a not-found status read of a first-generation non-dimmer falls back; any other result,
  // success or failure, is returned as it is.
  if (answer || !answer.error().Is(ErrNotFound()) || IsGen2(in) || IsDimmer(in)) return answer;
  {
    std::lock_guard lock(mu_);
    // The flag is checked and set under the lock, so overlapping polls try the light path at most
    // once per instance.
    if (tried_light_) return answer;
    tried_light_ = true;
  }
  Info lit = in;
  lit.light = true;
  Result<Json> light = GetJSON(*opt_.http, life_.ctx(), base_ + StatusPath(lit), true);
  // When the light path fails too, the relay's own error is returned.
  if (!light) return answer;
  in = lit;
  {
    std::lock_guard lock(mu_);
    in_.light = true;
  }
  // From here on the record is a light, with the fresh brightness capability until a reading fills
  // in the level.
  life_.hub().Update([](core::Device& d) {
    d.kind = core::kKindLight;
    d.caps[core::kCapBrightness] = FreshBrightness();
  });
  return light;
}

void Shelly::Poll() {
  // After Close nothing is asked or changed.
  if (life_.closed()) return;
  Info in = info();
  // While nothing is known each poll probes first; a failed probe marks the record offline and
  // skips the status read.
  if (!Known(in)) {
    Result<Info> probed = Probe(*opt_.http, life_.ctx(), base_);
    if (!probed) {
      life_.hub().SetOnline(false, PollTrouble(probed.error()));
      return;
    }
    in = *probed;
    Learn(in);
    life_.hub().Update([&in](core::Device& d) {
      d.model = ModelOf(in);
      // Only the placeholder name is replaced, so a configured name or one set earlier stays.
      if (d.name == "Shelly" && !in.name.empty()) d.name = in.name;
      if (IsDimmer(in)) {
        d.kind = core::kKindLight;
        d.caps[core::kCapBrightness] = FreshBrightness();
      }
    });
  }
  Result<Json> answer = ReadStatus(in);
  // A failed read carries its error into the same Result type so both failures go through one
  // offline branch.
  Result<Reading> r = answer ? ParseReading(in, *answer) : Result<Reading>(Fail(answer.error()));
  if (!r) {
    life_.hub().SetOnline(false, PollTrouble(r.error()));
    return;
  }
  life_.hub().Update([&r](core::Device& d) {
    d.online = true;
    d.error.clear();
    d.caps[core::kCapPower]["on"] = r->on;
    // A reported brightness of 0 leaves the stored level alone, so a dimmer that answers 0 keeps
    // its last level.
    if (r->brightness > 0 && HasBrightness(d))
      d.caps[core::kCapBrightness]["level"] = r->brightness;
  });
}

}  // namespace tx::shelly
