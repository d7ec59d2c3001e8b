// The WiZ UDP interface. See protocol.h.
#include "drivers/wiz/protocol.h"

#include <cmath>
#include <set>

#include "base/strings.h"
#include "core/caps.h"

namespace tx::wiz {
namespace {

// The member `key` of an object, or null when absent or null.
const Json* Member(const Json& obj, const char* key) {
  // Anything that is not an object, such as a null or array "result", gives null here, so callers
  // may pass any JSON and simply see every member as absent.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A member present as null counts as absent, so {"error":null} parses exactly like a reply with
  // no "error".
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A text member: absent or null gives "", another type fails.
Result<std::string> Text(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (!v) return std::string();
  // A member of the wrong type is a failure, unlike absence, which gives "".
  if (!v->is_string()) return Fail(Errorf("\"{}\" is not a text", key));
  return v->get<std::string>();
}

Error NotAnObject() { return Error("not a JSON object"); }

}  // namespace

std::string Request(const std::string& method, const Json& params) {
  Json req = Json::object();
  req["method"] = method;
  req["params"] = params;
  return json::Write(req);
}

Result<Reply> ParseReply(std::string_view datagram) {
  // Text that is not JSON, including empty text, fails with the parser's own error.
  Result<Json> j = json::Parse(datagram);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NotAnObject());
  Reply r;
  // Without a usable "result", r.result keeps its default null Json.
  if (const Json* result = Member(*j, "result")) r.result = *result;
  // An error object without "message" still sets r.error, to "", so the caller sees a refusal:
  // {"error":{"code":-32600}} gives error "".
  if (const Json* error = Member(*j, "error")) {
    if (!error->is_object()) return Fail(Error("\"error\" is not an object"));
    Result<std::string> message = Text(*error, "message");
    if (!message) return Fail(message.error());
    r.error = *message;
  }
  return r;
}

bool IsPlug(const std::string& module) {
  // Lowering first lets "SOCKET", "Socket" and "socket" all match.
  return AsciiLower(module).find("socket") != std::string::npos;
}

std::string ModuleName(const Json& result) {
  Result<std::string> name = Text(result, "moduleName");
  // A failed Text (for example "moduleName":5) becomes "", which callers treat as an unknown
  // module.
  return name ? *name : "";
}

Result<Pilot> ParsePilot(const Json& result) {
  // Null passes because Member on null finds nothing, so both fields stay unset.
  if (!result.is_object() && !result.is_null()) return Fail(NotAnObject());
  Pilot p;
  if (const Json* state = Member(result, "state")) {
    if (!state->is_boolean()) return Fail(Error("\"state\" is not true or false"));
    p.state = state->get<bool>();
  }
  if (const Json* dimming = Member(result, "dimming")) {
    // A non-number becomes NaN, and NaN fails the trunc(x) == x test, so "40" is rejected by the
    // same check as 40.5; the 1e9 bound keeps the cast inside int range, and 40.0 passes as 40.
    const double x = dimming->is_number() ? dimming->get<double>() : NAN;
    if (!(std::trunc(x) == x && std::abs(x) <= 1e9)) {
      return Fail(Error("\"dimming\" is not a whole number"));
    }
    p.dimming = static_cast<int>(x);
  }
  return p;
}

int CommandDimming(const core::Command& cmd, double current) {
  return core::BrightnessLevel(cmd, current, 10, 100);
}

std::vector<core::Found> Finds(const std::vector<netutil::Datagram>& answers) {
  std::vector<core::Found> out;
  // Hosts are marked only after an answer counts, so a sender whose first answers are unusable can
  // still be found later.
  std::set<std::string> taken;
  for (const netutil::Datagram& d : answers) {
    if (taken.contains(d.host)) continue;
    Result<Json> j = json::Parse(d.data);
    if (!j || !j->is_object()) continue;
    const Json* result = Member(*j, "result");
    // A "result" that is not an object is skipped; an absent one is read as the empty object
    // `none`, which then fails on its empty "mac".
    if (result && !result->is_object()) continue;
    const Json none = Json::object();
    Result<std::string> module = Text(result ? *result : none, "moduleName");
    Result<std::string> mac = Text(result ? *result : none, "mac");
    // Wrong types, or an absent or empty "mac", skip the answer without marking the host.
    if (!module || !mac || mac->empty()) continue;
    taken.insert(d.host);
    core::Found f;
    f.driver = "wiz";
    f.host = d.host;
    f.port = kPort;
    f.name = IsPlug(*module) ? "WiZ plug" : "WiZ light";
    f.model = *module;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tx::wiz
