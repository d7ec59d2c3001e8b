/*
 * Parses the hub's command line against the fixed flag table kFlags, which ParseFlags uses for
 * lookup and Usage uses for the help text. ParseFlags reads the arguments left to right, writing
 * each recognised flag into a copy of the defaults it was given. It stops at the first argument
 * that is not a flag, or at "--", and returns at once when help is asked for. Each -listen value
 * is checked by ListenForm, which relies on ParsePort and api::PlainHost.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include "api/access.h"
#include "base/numbers.h"
#include "base/strings.h"

namespace tx::app {

namespace {

// A switch never takes the following argument; it takes only an optional "=value" that must parse
// as a boolean.
struct FlagInfo {
  const char* name;
  bool is_switch;
  const char* help;
};

// Entries appear in the usage text in this order, and ParseFlags matches names exactly. A new
// entry also needs its own assignment in ParseFlags, or it is accepted and then ignored.
constexpr FlagInfo kFlags[] = {
    {"app", true, "running inside the Android app"},
    {"data", false, "folder for hub.json and keys"},
    {"listen", false,
     "address to listen on (default: all interfaces on the configured port, 8765)"},
    {"noinstall", true, "run without installing (Windows) or adding a login item (Mac)"},
    {"open", true, "open the app window on start"},
    {"uninstall", true, "remove the hub from this computer"},
};

// Only these twelve spellings are accepted; for any other string *out is left as it was and the
// result is false.
bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

// Whether `address` has the form HOST:PORT that the listener takes: HOST
// empty (every interface) or a plain host without port (a name, an IPv4
// address, an IPv6 address in brackets); PORT a number from 0 to 65535.
bool ListenForm(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!ParsePort(address.substr(colon + 1))) return false;
  std::string_view host = address.substr(0, colon);
  if (host.empty()) return true;
  bool bracketed = host.front() == '[' && host.back() == ']';
  std::string plain;
  return (bracketed || host.find(':') == std::string_view::npos) && api::PlainHost(host, &plain);
}

}  // namespace

Result<Flags> ParseFlags(const std::vector<std::string>& args, Flags f) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument without a leading dash ends parsing, and everything after it is
    // left unread.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string_view body = a.substr(dashes);
    // This rejects three dashes (body "-data"), an empty name ("-=x") and a bare "-" after "--"
    // handling.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(Errorf("bad flag syntax: {}", a));
    }
    size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    bool has_value = eq != std::string_view::npos;
    std::string value = has_value ? std::string(body.substr(eq + 1)) : "";
    // Help returns straight away, so no later argument is checked, even a bad one.
    if (name == "h" || name == "help") {
      f.help = true;
      return f;
    }
    const FlagInfo* flag = nullptr;
    for (const FlagInfo& s : kFlags) {
      if (name == s.name) flag = &s;
    }
    if (flag == nullptr) return Fail(Errorf("flag provided but not defined: -{}", name));
    if (flag->is_switch) {
      bool v = true;
      // A bare switch means true. "-open false" sets open to true and then stops parsing at
      // "false".
      if (has_value && !ParseBool(value, &v)) {
        return Fail(Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      if (name == "app") f.app = v;
      if (name == "open") f.open = v;
      if (name == "noinstall") f.noinstall = v;
      if (name == "uninstall") f.uninstall = v;
      continue;
    }
    if (!has_value) {
      // The next argument is taken even when it starts with a dash, so "-data -x" sets data to
      // "-x".
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -{}", name));
      value = args[++i];
    }
    if (name == "data") f.data = value;
    if (name == "listen") {
      // An empty value is allowed and keeps the meaning "every interface on the stored port".
      if (!value.empty() && !ListenForm(value)) {
        return Fail(Error("-listen: expected HOST:PORT, e.g. 127.0.0.1:8765"));
      }
      f.listen = value;
    }
  }
  return f;
}

std::string Usage(const std::string& default_data) {
  std::string out = "Usage of tarnixhub:\n";
  for (const FlagInfo& s : kFlags) {
    // Switches get no " string" after their name, and help goes on the next line after four spaces
    // and a tab.
    out += fmt::format("  -{}{}\n    \t{}", s.name, s.is_switch ? "" : " string", s.help);
    if (std::string_view(s.name) == "data")
      out += fmt::format(" (default {})", Quote(default_data));
    if (std::string_view(s.name) == "open") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace tx::app
