#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tx::json {

namespace {

constexpr uint64_t kRawSubtype = 0x52;  // marks a Raw value inside a binary node

void WriteString(std::string_view s, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '<': case '>': case '&':
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            *out += "\\u00";
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      *out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      *out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

void Newline(Layout layout, int depth, std::string* out) {
  if (layout == Layout::kCompact) return;
  out->push_back('\n');
  if (layout == Layout::kTabs) {
    out->append(static_cast<size_t>(depth), '\t');
  } else {
    out->append(static_cast<size_t>(depth) * 2, ' ');
  }
}

// Writes raw JSON text re-laid out for `layout`, escaping "<", ">" and "&"
// inside strings as the writer does; escapes already in the text are kept.
void WriteRaw(std::string_view text, Layout layout, int depth, std::string* out) {
  bool need_indent = false;  // a container was just opened
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      Newline(layout, depth, out);
    }
    switch (c) {
      case '"': {
        size_t j = i + 1;
        out->push_back('"');
        while (j < text.size() && text[j] != '"') {
          if (text[j] == '\\' && j + 1 < text.size()) {
            out->append(text.substr(j, 2));
            j += 2;
            continue;
          }
          char d = text[j];
          if (d == '<' || d == '>' || d == '&') {
            *out += fmt::format("\\u{:04x}", static_cast<unsigned>(d));
          } else {
            out->push_back(d);
          }
          ++j;
        }
        out->push_back('"');
        i = j + 1;
        continue;
      }
      case '{':
      case '[':
        out->push_back(c);
        need_indent = true;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (need_indent) {
          need_indent = false;  // empty container stays on one line
        } else {
          Newline(layout, depth, out);
        }
        out->push_back(c);
        break;
      case ',':
        out->push_back(',');
        Newline(layout, depth, out);
        break;
      case ':':
        out->push_back(':');
        if (layout != Layout::kCompact) out->push_back(' ');
        break;
      default:
        out->push_back(c);
    }
    ++i;
  }
}

template <typename J>
void WriteValue(const J& v, Layout layout, int depth, std::string* out) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      *out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      *out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      *out += fmt::format("{}", v.template get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      *out += fmt::format("{}", v.template get<uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      *out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      WriteString(v.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::detail::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kRawSubtype && !bin.empty()) {
        WriteRaw(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()), layout,
                 depth, out);
      } else {
        *out += "null";
      }
      return;
    }
    case nlohmann::detail::value_t::array: {
      if (v.empty()) {
        *out += "[]";
        return;
      }
      out->push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out->push_back(',');
        first = false;
        Newline(layout, depth + 1, out);
        WriteValue(item, layout, depth + 1, out);
      }
      Newline(layout, depth, out);
      out->push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        *out += "{}";
        return;
      }
      out->push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out->push_back(',');
        first = false;
        Newline(layout, depth + 1, out);
        WriteString(it.key(), out);
        out->push_back(':');
        if (layout != Layout::kCompact) out->push_back(' ');
        WriteValue(it.value(), layout, depth + 1, out);
      }
      Newline(layout, depth, out);
      out->push_back('}');
      return;
    }
  }
}

std::string ToChars(double x, std::chars_format f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, f);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Write(const OrderedJson& value, Layout layout) {
  std::string out;
  WriteValue(value, layout, 0, &out);
  return out;
}

std::string Write(const Json& value, Layout layout) {
  std::string out;
  WriteValue(value, layout, 0, &out);
  return out;
}

std::string FormatPlain(double x) {
  if (!std::isfinite(x)) return "";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  return ToChars(x, std::chars_format::fixed);
}

std::string FormatNumber(double x) {
  if (!std::isfinite(x)) return "null";
  double a = std::fabs(x);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return FormatPlain(x);
  std::string s = ToChars(x, std::chars_format::scientific);
  // Drop a leading zero of a two-digit negative exponent: 1e-07 -> 1e-7.
  size_t e = s.find('e');
  if (e != std::string::npos && s.size() == e + 4 && s[e + 1] == '-' && s[e + 2] == '0') {
    s.erase(e + 2, 1);
  }
  return s;
}

Result<Json> Parse(std::string_view text) {
  try {
    Json v = Json::parse(text.begin(), text.end());
    NumbersToFloat(&v);
    return v;
  } catch (const Json::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

Result<OrderedJson> ParseOrdered(std::string_view text) {
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const OrderedJson::exception& e) {
    return Fail(Error(std::string("invalid JSON: ") + e.what()));
  }
}

void NumbersToFloat(Json* value) {
  switch (value->type()) {
    case nlohmann::detail::value_t::number_integer:
      *value = static_cast<double>(value->get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      *value = static_cast<double>(value->get<uint64_t>());
      return;
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      for (auto& item : *value) NumbersToFloat(&item);
      return;
    default:
      return;
  }
}

Json Raw(std::string text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  return Json::binary(std::move(bytes), kRawSubtype);
}

bool IsRaw(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawSubtype;
}

std::string RawText(const Json& value) {
  if (!IsRaw(value)) return "";
  const auto& bin = value.get_binary();
  return std::string(bin.begin(), bin.end());
}

std::string GetString(const Json& obj, std::string_view key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool GetBool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

double GetNumber(const Json& obj, std::string_view key, double fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

}  // namespace tx::json
