#include "lookup/text.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace tx::lookup {
namespace {

// Names of U+00A0 to U+00FF, in code point order.
constexpr std::array<std::string_view, 96> kLatin1Names = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
    "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
    "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
    "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
    "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
    "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
    "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
    "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

struct NamedRef {
  std::string_view name;
  uint32_t cp;
};

constexpr NamedRef kOtherNames[] = {
    {"quot", 0x22},     {"amp", 0x26},      {"apos", 0x27},    {"lt", 0x3C},
    {"gt", 0x3E},       {"OElig", 0x152},   {"oelig", 0x153},  {"Scaron", 0x160},
    {"scaron", 0x161},  {"Yuml", 0x178},    {"fnof", 0x192},   {"circ", 0x2C6},
    {"tilde", 0x2DC},   {"ensp", 0x2002},   {"emsp", 0x2003},  {"thinsp", 0x2009},
    {"zwnj", 0x200C},   {"zwj", 0x200D},    {"lrm", 0x200E},   {"rlm", 0x200F},
    {"ndash", 0x2013},  {"mdash", 0x2014},  {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"sbquo", 0x201A},  {"ldquo", 0x201C},  {"rdquo", 0x201D}, {"bdquo", 0x201E},
    {"dagger", 0x2020}, {"Dagger", 0x2021}, {"bull", 0x2022},  {"hellip", 0x2026},
    {"permil", 0x2030}, {"prime", 0x2032},  {"Prime", 0x2033}, {"lsaquo", 0x2039},
    {"rsaquo", 0x203A}, {"euro", 0x20AC},   {"trade", 0x2122},
};

// What browsers make of the references &#128; to &#159;.
constexpr std::array<uint16_t, 32> kWindows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::optional<uint32_t> LookUpName(std::string_view name) {
  for (size_t i = 0; i < kLatin1Names.size(); i++) {
    if (kLatin1Names[i] == name) return 0xA0 + i;
  }
  for (const NamedRef& ref : kOtherNames) {
    if (ref.name == name) return ref.cp;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decodes the reference that starts with the "&" at s[pos]. On success
// appends the character to *out and returns the reference's length; returns
// 0 when there is no reference there.
size_t DecodeOne(std::string_view s, size_t pos, std::string* out) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == '#') {
    i++;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) i++;
    size_t start = i;
    uint64_t value = 0;
    while (i < s.size() && (hex ? IsHexDigit(s[i]) : IsDigit(s[i]))) {
      if (value <= 0x10FFFF) value = value * (hex ? 16 : 10) + HexValue(s[i]);
      i++;
    }
    if (i == start) return 0;
    if (i < s.size() && s[i] == ';') i++;
    uint32_t cp = static_cast<uint32_t>(value);
    if (value >= 0x80 && value <= 0x9F) {
      cp = kWindows1252[value - 0x80];
    } else if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      cp = 0xFFFD;
    }
    AppendUtf8(cp, out);
    return i - pos;
  }
  size_t start = i;
  while (i < s.size() && IsAlnum(s[i])) i++;
  if (i == start || i >= s.size() || s[i] != ';') return 0;
  std::optional<uint32_t> cp = LookUpName(s.substr(start, i - start));
  if (!cp) return 0;
  AppendUtf8(*cp, out);
  return i + 1 - pos;
}

bool IsSpace(uint32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The simple lower-case form of Latin, Greek and Cyrillic capitals.
uint32_t Lower(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 32;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 32;
  if (cp == 0x130 || cp == 0x131) return cp;  // dotted and dotless i fold only to themselves
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) {
    return cp % 2 == 1 ? cp + 1 : cp;
  }
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
  return cp;
}

// The code point at s[*pos] (an invalid byte stands for itself, above the
// code point range) and moves *pos past it.
uint32_t Next(std::string_view s, size_t* pos) {
  uint32_t cp = 0;
  size_t n = DecodeUtf8(s, *pos, &cp);
  if (n == 0) {
    cp = 0x110000 + static_cast<unsigned char>(s[*pos]);
    n = 1;
  }
  *pos += n;
  return cp;
}

}  // namespace

std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t amp = s.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, amp - pos));
    size_t n = DecodeOne(s, amp, &out);
    if (n == 0) {
      out.push_back('&');
      n = 1;
    }
    pos = amp + n;
  }
  return out;
}

std::string PlainText(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  size_t pos = 0;
  while (pos < html.size()) {
    size_t open = html.find('<', pos);
    size_t close = open == std::string_view::npos ? open : html.find('>', open);
    if (close == std::string_view::npos) {
      text.append(html.substr(pos));
      break;
    }
    text.append(html.substr(pos, open - pos));
    pos = close + 1;
  }
  return std::string(TrimText(DecodeEntities(text)));
}

std::string_view TrimText(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsSpace(Next(s, &next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    size_t next = start;
    uint32_t cp = Next(s, &next);
    if (next != end) {
      // Not one whole code point: the last byte is a stray one.
      break;
    }
    if (!IsSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool SameName(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Lower(Next(a, &i)) != Lower(Next(b, &j))) return false;
  }
  return i == a.size() && j == b.size();
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace tx::lookup
