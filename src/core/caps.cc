#include "core/caps.h"

#include "base/strings.h"

namespace tx::core {

namespace {

// The value printed as plain text, the way an option's id or name is read
// when a driver stored it as a number.
std::string PlainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return json::FormatPlain(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "";
  return json::Write(v);
}

}  // namespace

std::string OptionName(const Json& cap, const std::string& id) {
  if (!cap.is_object()) return id;
  auto it = cap.find("options");
  if (it == cap.end() || !it->is_array()) return id;
  for (const Json& opt : *it) {
    if (!opt.is_object()) continue;
    auto oid = opt.find("id");
    if (oid == opt.end()) continue;
    if (EqualFold(PlainText(*oid), id)) {
      auto name = opt.find("name");
      return name == opt.end() ? "" : PlainText(*name);
    }
  }
  return id;
}

}  // namespace tx::core
