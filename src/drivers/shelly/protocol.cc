// The Shelly HTTP interface. See protocol.h.
#include "drivers/shelly/protocol.h"

#include <cmath>

#include <fmt/format.h>

#include "base/numbers.h"
#include "base/strings.h"
#include "core/caps.h"
#include "netutil/http_client.h"

namespace tx::shelly {
namespace {

// The value of `key`, or null when absent or null.
const Json* Member(const Json& obj, const char* key) {
  // Absent keys and keys holding JSON null both come back as null, so each reader below leaves its
  // output at the caller's default in either case.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error WrongType(const char* key, const char* want) {
  return Errorf("Shelly answer: \"{}\" is not {}", key, want);
}

// Only writes `*out` when the key holds text; absent or null keeps what was there, and any other
// JSON type fails with the key's name in the message.
Status ReadText(const Json& obj, const char* key, std::string* out) {
  const Json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(WrongType(key, "a text"));
  *out = v->get<std::string>();
  return {};
}

Status ReadFlag(const Json& obj, const char* key, bool* out) {
  const Json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return Fail(WrongType(key, "true or false"));
  *out = v->get<bool>();
  return {};
}

// Reads the number as a double so that integer and floating JSON numbers both pass the type check,
// then keeps only whole values that fit an int.
Status ReadInt(const Json& obj, const char* key, int* out) {
  const Json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_number()) return Fail(WrongType(key, "a number"));
  double x = v->get<double>();
  // 2.5 truncates to 2, which differs from 2.5, so it fails; 3e9 is above 2147483647 and fails
  // too; 2.0 passes and stores 2.
  if (std::trunc(x) != x || x < -2147483648.0 || x > 2147483647.0) {
    return Fail(WrongType(key, "a whole number"));
  }
  *out = static_cast<int>(x);
  return {};
}

// A JSON null answer is accepted here, and callers treat it as an answer with every key absent.
Status CheckObject(const Json& answer) {
  if (answer.is_object() || answer.is_null()) return {};
  return Fail(Error("Shelly answer: not a JSON object"));
}

// "Light" or "Switch", the RPC component of the first channel.
const char* Component(const Info& in) { return IsDimmer(in) ? "Light" : "Switch"; }
// "/light/0" or "/relay/0", the first generation's resource.
const char* Resource(const Info& in) { return IsDimmer(in) ? "/light/0" : "/relay/0"; }

}  // namespace

std::string BaseURL(const std::string& host, int port) {
  return netutil::BaseURL(host, port == 0 ? kPort : port);
}

Result<Info> ParseInfo(const Json& answer) {
  if (Status s = CheckObject(answer); !s) return Fail(s.error());
  Info in;
  // A null answer has no members to look up, so the defaults are returned at once.
  if (answer.is_null()) return in;
  // Every reader in the list runs before the loop looks at any status, so fields may already be
  // written when an error is returned; the error reported is the first failing key in list order.
  for (Status s : {ReadText(answer, "type", &in.type), ReadInt(answer, "gen", &in.gen),
                   ReadText(answer, "app", &in.app), ReadText(answer, "model", &in.model),
                   ReadText(answer, "name", &in.name), ReadFlag(answer, "auth", &in.auth),
                   ReadFlag(answer, "auth_en", &in.auth_en)}) {
    if (!s) return Fail(s.error());
  }
  return in;
}

// Model and name alone do not count: an answer with only those is not known.
bool Known(const Info& in) { return in.gen != 0 || !in.type.empty() || !in.app.empty(); }

bool IsDimmer(const Info& in) {
  // Type and app are joined with no separator, so "SHS" with app "DIMx" gives "shsdimx", which
  // contains "dim". "shdm" is needed because "shdm-2" has no "dim" in it; "SHBLB-1" matches none
  // of the words and is not a dimmer.
  const std::string s = AsciiLower(in.type + in.app);
  return in.light || s.find("dim") != std::string::npos || StartsWith(s, "shdm") ||
         s.find("bulb") != std::string::npos || s.find("rgbw") != std::string::npos;
}

bool IsGen2(const Info& in) { return in.gen >= 2; }

std::string ModelOf(const Info& in) {
  // An app is only set on later generations, so they report the app and first-generation devices
  // fall back to model, then type.
  if (!in.app.empty()) return in.app;
  if (!in.model.empty()) return in.model;
  return in.type;
}

Info FromExtras(const std::map<std::string, std::string>& extra) {
  Info in;
  auto text = [&](const char* key) {
    auto it = extra.find(key);
    return it == extra.end() ? std::string() : it->second;
  };
  // A gen that does not parse ("x", "2x", "") leaves gen at 0, the same as a first-generation
  // device.
  if (std::optional<int> gen = ParseInt<int>(text("gen"))) in.gen = *gen;
  in.type = text("type");
  in.app = text("app");
  return in;
}

std::map<std::string, std::string> ToExtras(const Info& in) {
  // Only these three keys are stored: model, name and the `light` flag learned from the status
  // fallback are not cached.
  return {{"gen", std::to_string(in.gen)}, {"type", in.type}, {"app", in.app}};
}

std::string StatusPath(const Info& in) {
  // Later generations use an RPC call whose component follows the dimming test; first-generation
  // devices read the bare resource.
  if (IsGen2(in)) return fmt::format("/rpc/{}.GetStatus?id=0", Component(in));
  return Resource(in);
}

Result<Reading> ParseReading(const Info& in, const Json& answer) {
  if (Status s = CheckObject(answer); !s) return Fail(s.error());
  Reading r;
  if (answer.is_null()) return r;
  // The key depends on the generation, so a first-generation answer holding only "output" reads as
  // off.
  if (Status s = ReadFlag(answer, IsGen2(in) ? "output" : "ison", &r.on); !s) {
    return Fail(s.error());
  }
  if (Status s = ReadInt(answer, "brightness", &r.brightness); !s) return Fail(s.error());
  return r;
}

std::string SetPath(const Info& in, bool on, int level) {
  // The map keeps keys sorted, which gives the byte order the header promises: "brightness" before
  // "id" before "on" before "turn".
  std::map<std::string, std::string> query;  // in byte order of its keys
  if (IsGen2(in)) {
    query["id"] = "0";
    query["on"] = on ? "true" : "false";
  } else {
    query["turn"] = on ? "on" : "off";
  }
  // A relay never gets a brightness key even with a level, and a level of 0 means no brightness
  // key; for example a first-generation relay with level 30 gives "/relay/0?turn=on".
  if (level > 0 && IsDimmer(in)) query["brightness"] = std::to_string(level);
  std::vector<std::string> parts;
  for (const auto& [key, value] : query)
    parts.push_back(QueryEscape(key) + "=" + QueryEscape(value));
  const std::string head =
      IsGen2(in) ? fmt::format("/rpc/{}.Set", Component(in)) : std::string(Resource(in));
  return head + "?" + Join(parts, "&");
}

int CommandLevel(const core::Command& cmd, double current) {
  // The clamping range 1..100 is fixed here.
  return core::BrightnessLevel(cmd, current, 1, 100);
}

}  // namespace tx::shelly
