// The WiZ instance and its requests. See wiz.h.
#include "drivers/wiz/wiz.h"

#include "core/caps.h"
#include "netutil/udp.h"

namespace tx::wiz {
namespace {

// Replies longer than kMaxReply are read only up to it; each Ask sends the request at most
// kAttempts times.
constexpr size_t kMaxReply = 2048;
constexpr int kAttempts = 3;

bool HasBrightness(const core::Device& d) { return d.caps.contains(core::kCapBrightness); }

// A light's brightness before its first reading, in percent.
Json FreshBrightness() { return {{"level", 100}, {"min", 10}, {"max", 100}}; }

// The name of a device the user did not name.
const char* DefaultName(const std::string& module) {
  return IsPlug(module) ? "WiZ plug" : "WiZ light";
}

// caps[cap][key] when the capability map holds it, else null.
Json CapValue(const core::Device& d, const char* cap, const char* key) {
  auto it = d.caps.find(cap);
  if (it == d.caps.end() || !it->is_object() || !it->contains(key)) return nullptr;
  return (*it)[key];
}

// No reply came to any attempt.
const Error& ErrNoAnswer() {
  // One static sentinel, so Poll can tell "no reply at all" apart from other failures with
  // Is(ErrNoAnswer()).
  static const Error e = Error::Sentinel(kNoAnswer);
  return e;
}

}  // namespace

// One socket aimed at host:kPort serves all attempts; each attempt gets its own deadline, so an
// unanswered Ask waits about kAttempts times `attempt` unless the context ends sooner.
Result<Json> Ask(const Context& ctx, const std::string& host, const std::string& method,
                 const Json& params, Duration attempt) {
  netutil::UDPOptions o;
  o.peer_host = host;
  o.peer_port = kPort;
  Result<netutil::UDPSocket> sock = netutil::UDPSocket::Open(o);
  if (!sock) return Fail(sock.error());
  const std::string request = Request(method, params);
  for (int i = 0; i < kAttempts; ++i) {
    const SteadyTime deadline = ctx.clock().Now() + attempt;
    (void)sock->Send(request);  // a lost datagram is a failed attempt
    Result<netutil::Datagram> got = sock->Read(ctx, deadline, kMaxReply);
    // Checked after every read so that cancellation returns the context's error instead of
    // retrying or reporting no answer.
    if (ctx.Done()) return Fail(ctx.Err());
    if (!got) continue;
    Result<Reply> reply = ParseReply(got->data);
    // An undecodable reply counts as a lost one and the same request is sent again.
    if (!reply) continue;
    // A refusal is final and is not retried.
    if (reply->error) return Fail(Error("the light said: " + *reply->error));
    return reply->result;
  }
  return Fail(ErrNoAnswer());
}

// named_ keeps Learn from renaming a device the user named; life_ reads opt_.clock, so opt_ must
// be set before it.
Wiz::Wiz(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, WizOptions options)
    : opt_(std::move(options)),
      host_(config.host),
      named_(!config.name.empty()),
      life_(std::move(sink), config.id, opt_.clock) {}

std::shared_ptr<Wiz> Wiz::Start(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink,
                                WizOptions options) {
  std::shared_ptr<Wiz> w(new Wiz(config, std::move(sink), std::move(options)));
  std::string module;
  // A module stored in the config skips the startup question; one learned here is stored with
  // SetExtra for later starts.
  if (auto it = config.extra.find("module"); it != config.extra.end()) module = it->second;
  if (module.empty()) {
    if (Result<Json> result = w->Ask("getSystemConfig", Json::object())) {
      module = ModuleName(*result);
      if (!module.empty()) w->life_.hub().SetExtra("module", module);
    }
  }
  {
    std::lock_guard lock(w->mu_);
    w->module_ = module;
  }
  core::Device d;
  d.id = config.id;
  d.driver = "wiz";
  // An unknown module "" is treated as a light with brightness until Learn corrects it.
  d.kind = IsPlug(module) ? core::kKindPlug : core::kKindLight;
  d.name = config.name.empty() ? DefaultName(module) : config.name;
  d.model = module;
  d.host = config.host;
  // The device shows offline until a poll gets a pilot answer.
  d.online = false;
  d.caps[core::kCapPower] = {{"on", false}};
  if (!IsPlug(module)) d.caps[core::kCapBrightness] = FreshBrightness();
  // The poll callback captures a raw pointer, so it holds no ownership of the Wiz.
  w->life_.StartPolled(std::move(d), [raw = w.get()] { raw->Poll(); });
  return w;
}

Wiz::~Wiz() { Close(); }

void Wiz::Close() { life_.Close(); }

Result<Json> Wiz::Ask(const std::string& method, const Json& params) {
  return wiz::Ask(life_.ctx(), host_, method, params, opt_.attempt);
}

// ---- Commands.

Status Wiz::Command(const std::string&, const core::Command& cmd) {
  // When the record cannot be read, an empty Device makes both `on` and `level` null.
  const core::Device d = life_.hub().Read().value_or(core::Device{});
  const Json on = CapValue(d, core::kCapPower, "on");
  const Json level = CapValue(d, core::kCapBrightness, "level");

  const std::string what = cmd.Joined();
  Json params = Json::object();
  if (what == "power.on" || what == "power.off") {
    params["state"] = what == "power.on";
  } else if (what == "power.toggle") {
    // A missing or non-boolean "on" counts as off, so a toggle then turns the device on.
    params["state"] = !(on.is_boolean() && on.get<bool>());
  } else if (what == "brightness.up" || what == "brightness.down" || what == "brightness.set") {
    // No level counts as 0, so "up" then sends 10.
    params["dimming"] = CommandDimming(cmd, level.is_number() ? level.get<double>() : 0);
    // Any brightness command also turns the device on.
    params["state"] = true;
  } else {
    return Fail(core::ErrUnsupported());
  }
  // The record changes only after the device accepted the request.
  if (Result<Json> r = Ask("setPilot", params); !r) return Fail(r.error());
  life_.hub().Update([&params](core::Device& rec) {
    rec.caps[core::kCapPower]["on"] = params["state"];
    // Plugs carry no brightness capability, so their dimming is not stored.
    if (params.contains("dimming") && HasBrightness(rec)) {
      rec.caps[core::kCapBrightness]["level"] = params["dimming"];
    }
  });
  return {};
}

// ---- Poll.

void Wiz::Learn(const std::string& module) {
  // An empty module (unknown or undecodable) never overwrites a known one.
  if (module.empty()) return;
  {
    std::lock_guard lock(mu_);
    module_ = module;
  }
  life_.hub().SetExtra("module", module);
  const bool plug = IsPlug(module);
  const bool named = named_;
  life_.hub().Update([&](core::Device& d) {
    d.model = module;
    d.kind = plug ? core::kKindPlug : core::kKindLight;
    // Renames only a device the user did not name that still has the unknown-module default:
    // learning "ESP10_SOCKET_06" turns "WiZ light" into "WiZ plug".
    if (!named && d.name == DefaultName("")) d.name = DefaultName(module);
    // A plug loses brightness; a light without it gets the fresh 100 percent capability back.
    if (plug) {
      d.caps.erase(core::kCapBrightness);
    } else if (!HasBrightness(d)) {
      d.caps[core::kCapBrightness] = FreshBrightness();
    }
  });
}

void Wiz::Poll() {
  if (life_.closed()) return;
  bool known;
  {
    std::lock_guard lock(mu_);
    known = !module_.empty();
  }
  if (!known) {
    Result<Json> config = Ask("getSystemConfig", Json::object());
    // A closed or cancelled context leaves the record unchanged instead of marking it offline.
    if (life_.ctx().Done()) return;
    if (config) {
      // Other failures, such as a refusal, fall through to the state question.
      Learn(ModuleName(*config));
    } else if (config.error().Is(ErrNoAnswer())) {
      // Silent: the state question would go unanswered too.
      life_.hub().SetOnline(false, kNotAnswering);
      return;
    }
  }
  // Any failure of the state question marks the device offline.
  Result<Json> result = Ask("getPilot", Json::object());
  if (!result) {
    life_.hub().SetOnline(false, kNotAnswering);
    return;
  }
  // A malformed pilot still marks the device online and clears its error; only the capabilities
  // stay as they were.
  const Result<Pilot> pilot = ParsePilot(*result);
  life_.hub().Update([&pilot](core::Device& d) {
    d.online = true;
    d.error.clear();
    if (!pilot) return;
    if (pilot->state) d.caps[core::kCapPower]["on"] = *pilot->state;
    if (pilot->dimming && HasBrightness(d)) d.caps[core::kCapBrightness]["level"] = *pilot->dimming;
  });
}

}  // namespace tx::wiz
