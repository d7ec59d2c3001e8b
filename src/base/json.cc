#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tx::json {

namespace {

constexpr uint64_t kRawSubtype = 0x52;  // marks a Raw value inside a binary node

// The text being written: a std::string written through a pointer, grown in
// steps, so that a byte costs a store and not a call.
class Out {
 public:
  Out() { Reset(text_.capacity()); }  // the string's own room first
  void push_back(char c) {
    if (at_ == end_) Grow(1);
    *at_++ = c;
  }
  void append(const char* p, size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    std::memcpy(at_, p, n);
    at_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(size_t n, char c) {
    if (static_cast<size_t>(end_ - at_) < n) Grow(n);
    std::memset(at_, c, n);
    at_ += n;
  }
  Out& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
  // The text written.
  std::string Take() {
    text_.resize(Used());
    return std::move(text_);
  }

 private:
  size_t Used() const { return static_cast<size_t>(at_ - text_.data()); }
  // Makes the string `size` bytes long, keeping what is written.
  void Reset(size_t size) {
    size_t used = at_ == nullptr ? 0 : Used();
    text_.resize(size);
    at_ = text_.data() + used;
    end_ = text_.data() + text_.size();
  }
  void Grow(size_t n) { Reset(std::max(text_.size() * 2, Used() + n)); }

  std::string text_;  // written up to at_, room after it up to end_
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// True for the ASCII bytes a string holds as they are.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Writes a quoted string. Bytes that need no escape are copied in runs.
void WriteString(std::string_view s, Out* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  size_t run = 0;  // the first byte not copied yet
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (Plain(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, &cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;  // valid UTF-8 goes out as it is
        continue;
      }
      out->append(s.data() + run, i - run);
      if (n == 0) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        i += n;
      }
      run = i;
      continue;
    }
    out->append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default: {  // other control bytes, "<", ">" and "&"
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out->append(esc, sizeof(esc));
      }
    }
    run = ++i;
  }
  out->append(s.data() + run, i - run);
  out->push_back('"');
}

void Newline(Layout layout, int depth, Out* out) {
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
void WriteRaw(std::string_view text, Layout layout, int depth, Out* out) {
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

template <typename T>
void AppendInteger(T n, Out* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), n);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// Writes a value that is neither a non-empty array nor a non-empty object.
template <typename J>
void WriteLeaf(const J& v, Layout layout, int depth, Out* out) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      *out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      *out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      AppendInteger(v.template get<int64_t>(), out);
      return;
    case nlohmann::detail::value_t::number_unsigned:
      AppendInteger(v.template get<uint64_t>(), out);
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
    case nlohmann::detail::value_t::array:
      *out += "[]";
      return;
    case nlohmann::detail::value_t::object:
      *out += "{}";
      return;
  }
}

// Writes the value depth first with a stack of open containers instead of
// recursion, so any nesting fits the thread's stack.
template <typename J>
void WriteValue(const J& root, Layout layout, Out* out) {
  struct Open {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  // Writes a leaf, or the opening bracket of a container it then enters.
  auto begin = [&](const J& v, int depth) {
    if ((v.is_array() || v.is_object()) && !v.empty()) {
      out->push_back(v.is_array() ? '[' : '{');
      open.push_back(Open{&v, v.cbegin()});
    } else {
      WriteLeaf(v, layout, depth, out);
    }
  };
  begin(root, 0);
  while (!open.empty()) {
    const int depth = static_cast<int>(open.size());  // of the items inside
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      Newline(layout, depth - 1, out);
      out->push_back(top.container->is_array() ? ']' : '}');
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out->push_back(',');
    Newline(layout, depth, out);
    if (top.container->is_object()) {
      WriteString(top.next.key(), out);
      out->push_back(':');
      if (layout != Layout::kCompact) out->push_back(' ');
    }
    const J& item = *top.next;
    ++top.next;  // before begin(), which may grow `open`
    begin(item, depth);
  }
}

template <typename J>
Result<J> ParseBounded(std::string_view text, size_t max_values = 0) {
  // The reader takes a NUL byte for the end of the text; no JSON text holds
  // one (inside a string it must be escaped).
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Fail(Errorf("invalid JSON: a NUL byte at {}", nul));
  }
  J value;
  BoundedReader<J> reader(value, kMaxDepth, max_values);
  if (!J::sax_parse(text.begin(), text.end(), &reader)) {
    return Fail(Error("invalid JSON: " + reader.error));
  }
  return value;
}

std::string ToChars(double x, std::chars_format f) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), x, f);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string Write(const OrderedJson& value, Layout layout) {
  Out out;
  WriteValue(value, layout, &out);
  return out.Take();
}

std::string Write(const Json& value, Layout layout) {
  Out out;
  WriteValue(value, layout, &out);
  return out.Take();
}

int Depth(std::string_view text) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) break;
    }
  }
  return deepest;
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

Result<Json> Parse(std::string_view text) { return Parse(text, 0); }

Result<Json> Parse(std::string_view text, size_t max_values) {
  Result<Json> v = ParseBounded<Json>(text, max_values);
  if (v) NumbersToFloat(&*v);
  return v;
}

Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseBounded<OrderedJson>(text); }

namespace {

template <typename J>
void NumbersToFloatIn(J* value) {
  switch (value->type()) {
    case nlohmann::detail::value_t::number_integer:
      *value = static_cast<double>(value->template get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      *value = static_cast<double>(value->template get<uint64_t>());
      return;
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
      for (auto& item : *value) NumbersToFloatIn(&item);
      return;
    default:
      return;
  }
}

}  // namespace

void NumbersToFloat(Json* value) { NumbersToFloatIn(value); }
void NumbersToFloat(OrderedJson* value) { NumbersToFloatIn(value); }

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
