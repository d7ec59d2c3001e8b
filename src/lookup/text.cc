#include "lookup/text.h"

#include <cstdint>

#include "base/utf8.h"
#include "base/xml.h"

namespace tx::lookup {
namespace {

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
  return std::string(TrimText(DecodeCharRefs(text)));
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

}  // namespace tx::lookup
