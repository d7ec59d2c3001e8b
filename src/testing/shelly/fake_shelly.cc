// The fake Shelly. See fake_shelly.h.
#include "testing/shelly/fake_shelly.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <httplib.h>

#include "base/fs.h"
#include "base/strings.h"

#ifndef TX_SHELLY_FIXTURES
#error "TX_SHELLY_FIXTURES must name the fixture folder"
#endif

namespace tx::testing {
namespace {

using OJson = nlohmann::ordered_json;

// The content type set on every JSON answer, including the 1 MiB filler of the huge mode.
constexpr char kJsonType[] = "application/json";

// The value of a query parameter, or "".
std::string Param(const httplib::Request& req, const char* key) {
  // A missing parameter and one with an empty value both come back as "", and every caller here
  // treats "" as not given.
  return req.has_param(key) ? req.get_param_value(key) : "";
}

}  // namespace

// The folder is fixed at build time by the TX_SHELLY_FIXTURES macro, and the build stops if it is
// not defined.
std::string ShellyFixtures() { return TX_SHELLY_FIXTURES; }

// Private, so instances come from Start, which loads the dump before the server starts answering.
FakeShelly::FakeShelly(FakeShellyOptions options) : opt_(std::move(options)) {}

FakeShelly::~FakeShelly() {
  // http_ is still null when Start failed before the server was made, so this check keeps a
  // half-built fake from being dereferenced.
  if (http_) http_->Stop();
}

Result<std::unique_ptr<FakeShelly>> FakeShelly::Start(FakeShellyOptions options) {
  // Built with new rather than make_unique because the constructor is private.
  std::unique_ptr<FakeShelly> f(new FakeShelly(std::move(options)));
  Result<std::string> text = fs::ReadFile(fs::Join(ShellyFixtures(), f->opt_.fixture));
  if (!text) return Fail(text.error());
  // With exceptions off, bad JSON parses to a discarded value, which is not an object. Malformed
  // text and a top-level array or number therefore fail the same check below.
  OJson dump = OJson::parse(*text, nullptr, false);
  if (!dump.is_object()) return Fail(Errorf("{}: not a JSON object", f->opt_.fixture));
  // Two fixture shapes are accepted: a full dump with "shelly", "settings" and "status" keys, or
  // the "/shelly" answer alone, whose settings and status start empty.
  if (dump.contains("shelly")) {
    f->shelly_ = dump["shelly"];
    f->settings_ = dump.value("settings", OJson::object());
    f->status_ = dump.value("status", OJson::object());
  } else {
    f->shelly_ = dump;  // the "/shelly" answer alone
    f->settings_ = OJson::object();
    f->status_ = OJson::object();
  }
  // A missing "gen" counts as 0 and takes the first-generation branch; gen 2 and 3 share the RPC
  // branch.
  f->gen_ = f->shelly_.value("gen", 0);
  if (f->gen_ >= 2) {
    // The channel kind comes from the status: a "light:0" key makes it a light, anything else a
    // switch. A bare fixture gets {"switch:0": {"id": 0, "output": false}}, so Channel has an
    // entry to point at.
    f->light_ = f->status_.contains("light:0");
    const char* key = f->light_ ? "light:0" : "switch:0";
    if (!f->status_.contains(key)) f->status_[key] = {{"id", 0}, {"output", false}};
  } else {
    // Generation 1 keeps channels in an array, so a bare fixture gets "relays": [{"ison": false}].
    f->light_ = f->status_.contains("lights");
    const char* key = f->light_ ? "lights" : "relays";
    if (!f->status_.contains(key)) f->status_[key] = OJson::array({{{"ison", false}}});
  }
  // The handler holds a raw pointer. This holds up because the destructor stops the server before
  // the state the handler reads is destroyed.
  auto http = HttpFake::Start(
      f->opt_.addr, f->opt_.port,
      [raw = f.get()](const HttpSeen&, const httplib::Request& req, httplib::Response& res) {
        raw->Handle(req, res);
      },
      f->opt_.on_request);
  // On failure f is destroyed with http_ still null, which the destructor allows for.
  if (!http) return Fail(http.error());
  f->http_ = std::move(*http);
  return f;
}

// Callers must hold mu_. It returns a reference into the mutable status_, so a write through it
// also changes what "/status" and Shelly.GetStatus report.
OJson& FakeShelly::Channel() const {
  if (gen_ >= 2) return status_[light_ ? "light:0" : "switch:0"];
  return status_[light_ ? "lights" : "relays"][0];
}

void FakeShelly::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void FakeShelly::SetOutput(bool on) {
  std::lock_guard lock(mu_);
  // The on/off key differs by generation: "output" for gen 2 and up, "ison" for gen 1.
  Channel()[gen_ >= 2 ? "output" : "ison"] = on;
}

void FakeShelly::SetBrightness(int level) {
  std::lock_guard lock(mu_);
  Channel()["brightness"] = level;
}

bool FakeShelly::output() const {
  std::lock_guard lock(mu_);
  // A missing key reads as off, and a missing brightness below reads as 0.
  return Channel().value(gen_ >= 2 ? "output" : "ison", false);
}

int FakeShelly::brightness() const {
  std::lock_guard lock(mu_);
  return Channel().value("brightness", 0);
}

std::vector<std::string> FakeShelly::Targets() const {
  std::vector<std::string> out;
  // Read from the HttpFake request log, so mu_ is not taken here.
  for (const HttpSeen& s : http_->Requests()) out.push_back(s.target);
  return out;
}

size_t FakeShelly::Count(const std::string& target) const {
  size_t n = 0;
  // The bool adds 1 on each exact match.
  for (const std::string& t : Targets()) n += t == target;
  return n;
}

// The 401, 500 and huge modes are checked first so they cover every path. The empty mode only
// changes "/shelly". Generation-specific routes follow, and any other path ends in 404.
void FakeShelly::Handle(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (mode_ == Mode::kPassword) {
    res.status = 401;
    res.set_content("401 Unauthorized", "text/plain");
    return;
  }
  if (mode_ == Mode::kBroken) {
    res.status = 500;
    return;
  }
  if (mode_ == Mode::kHuge) {
    // 1 << 20 is 1048576, the 1 MiB the header promises.
    res.set_content(EmptyObjects(1 << 20), kJsonType);
    return;
  }
  auto answer = [&res](const OJson& j) { res.set_content(j.dump(), kJsonType); };
  const std::string& path = req.path;
  if (path == "/shelly") return answer(mode_ == Mode::kEmpty ? OJson::object() : shelly_);

  OJson& ch = Channel();
  const std::string on_key = gen_ >= 2 ? "output" : "ison";
  // The brightness parameter only counts on a light. On a switch it is dropped without an error,
  // and atoi turns non-numeric text into 0.
  auto take_brightness = [&] {
    std::string b = Param(req, "brightness");
    if (!b.empty() && light_) ch["brightness"] = std::atoi(b.c_str());
  };
  if (gen_ < 2) {
    if (path == "/settings") return answer(settings_);
    if (path == "/status") return answer(status_);
    // Only channel 0 is routed: "/light/0" for a light, "/relay/0" for a relay.
    if (path == (light_ ? "/light/0" : "/relay/0")) {
      const std::string turn = Param(req, "turn");
      // "on" and "off" set the state and "toggle" flips it. Any other value leaves it, but
      // brightness is still applied and the channel answered. For example, ison false with
      // "?turn=toggle&brightness=40" on a light gives ison true and brightness 40.
      if (turn == "on" || turn == "off") ch[on_key] = turn == "on";
      if (turn == "toggle") ch[on_key] = !ch.value(on_key, false);
      take_brightness();
      return answer(ch);
    }
  } else {
    const std::string comp = light_ ? "Light" : "Switch";
    if (path == "/rpc/Shelly.GetConfig") return answer(settings_);
    if (path == "/rpc/Shelly.GetStatus") return answer(status_);
    if (path == "/rpc/Shelly.GetDeviceInfo") return answer(shelly_);
    // The id must be exactly "0"; a missing or different id falls through to 404.
    if (path == "/rpc/" + comp + ".GetStatus" && Param(req, "id") == "0") return answer(ch);
    if (path == "/rpc/" + comp + ".Set" && Param(req, "id") == "0") {
      // The state before the change is captured first, because Set answers with the previous
      // state. For example, with output true and on=false, the answer is {"was_on": true} and
      // output becomes false.
      OJson was = {{"was_on", ch.value(on_key, false)}};
      const std::string on = Param(req, "on");
      // Only the literal strings "true" and "false" change the state.
      if (on == "true" || on == "false") ch[on_key] = on == "true";
      take_brightness();
      return answer(was);
    }
  }
  res.status = 404;
  res.set_content("Not Found", "text/plain");
}

std::string FakeShelly::Apply(const std::string& line) {
  std::vector<std::string> w = Split(line, " ");
  const std::string& verb = w[0];
  // Each verb needs its exact word count, so "on 5" falls through to the help text.
  if ((verb == "on" || verb == "off") && w.size() == 1) {
    SetOutput(verb == "on");
    return "output " + verb;
  }
  if (verb == "brightness" && w.size() == 2) {
    // Non-numeric text sets brightness 0 through atoi, and the reply echoes the word as typed.
    SetBrightness(std::atoi(w[1].c_str()));
    return "brightness " + w[1];
  }
  if (verb == "delay" && w.size() == 2) {
    // The delay word is handed to ApplyDelayLine, whose callback sets the HTTP server's reply
    // delay.
    return ApplyDelayLine(w[1], [this](Duration d) { http_->SetReplyDelay(d); });
  }
  if (verb == "mode" && w.size() == 2) {
    // The tool words "401" and "500" map to kPassword and kBroken. The function-local map is built
    // once.
    static const std::map<std::string, Mode> kModes = {{"normal", Mode::kNormal},
                                                       {"401", Mode::kPassword},
                                                       {"500", Mode::kBroken},
                                                       {"empty", Mode::kEmpty},
                                                       {"huge", Mode::kHuge}};
    auto it = kModes.find(w[1]);
    if (it == kModes.end()) return "mode normal, 401, 500, empty or huge";
    SetMode(it->second);
    return "mode " + w[1];
  }
  // Unknown verbs or a wrong word count return the help text and change nothing.
  return "commands: on, off, brightness N, mode normal|401|500|empty|huge, delay MS";
}

}  // namespace tx::testing
