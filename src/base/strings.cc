/*
 * Byte-level text helpers: ASCII trimming, case mapping and comparison, splitting and joining,
 * quoting for messages, URL escaping, hex encoding and a UTF-8 check. Most functions treat text as
 * plain bytes. Quote and ValidUtf8 walk it one code point at a time through DecodeUtf8.
 * QueryEscape and PathEscape share the Escape template and differ only in which punctuation they
 * keep and in how a blank is written.
 */
#include "base/strings.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tx {

namespace {
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// Shifts ASCII letters by 32, the distance between the upper- and lower-case ranges; every other
// byte, non-ASCII ones included, passes through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Writes s with every byte that `keep` refuses as %XX, and a blank as "+"
// when `plus` is set.
template <typename Keep>
std::string Escape(std::string_view s, Keep keep, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // This is only a lower bound, since each escaped byte takes three output bytes.
  out.reserve(s.size());
  for (char c : s) {
    // Letters and digits are kept before `keep` is asked, so the lambdas only need to list
    // punctuation.
    if (IsAsciiAlnum(c) || keep(c)) {
      out.push_back(c);
    } else if (plus && c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      // High nibble, then low nibble: '/' (0x2F) becomes "%2F". The unsigned cast keeps bytes
      // above 0x7F from shifting as negative values.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}
}  // namespace

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The result views into s and is valid only while s's storage lives. An all-blank input leaves b
// equal to e and gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

// Texts of different lengths are unequal without a byte loop. Non-ASCII bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Adjacent separators give empty parts, and an empty s gives one empty string: "a,,b" on ","
// yields a, "", b. With an empty sep, find returns start each time and start never advances.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// Sep goes only between parts, and an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    // The sequence here is not valid, so only this one byte is written as \x and skipped; the
    // bytes after it are decoded afresh.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Remaining control characters and DEL become two hex digits, so byte 0x01 becomes \x01.
        // Anything else, multi-byte characters included, is copied as its original bytes.
        if (cp < 0x20 || cp == 0x7f) {
          out += fmt::format("\\x{:02x}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string QueryEscape(std::string_view s) {
  // A literal '+' is not kept, so it becomes %2B and stays distinct from the '+' written for a
  // blank.
  auto keep = [](char c) { return c == '-' || c == '_' || c == '.' || c == '~'; };
  return Escape(s, keep, /*plus=*/true);
}

std::string PathEscape(std::string_view s) {
  auto keep = [](char c) {
    constexpr std::string_view kKept = "-_.~$&+:=@";
    return kKept.find(c) != std::string_view::npos;
  };
  // With plus off, a blank falls through to %20.
  return Escape(s, keep, /*plus=*/false);
}

// Writes two lower-case digits per byte, high nibble first, unlike Escape's upper-case digits.
std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool ValidUtf8(std::string_view s) {
  // An empty s has no code points and counts as valid.
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tx
