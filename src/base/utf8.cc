/*
 * Decodes and encodes single UTF-8 code points, and counts characters by their lead bytes.
 * DecodeUtf8 is the strict check that Quote and ValidUtf8 build on. CharCount and CharPrefix only
 * skip continuation bytes and do no validation.
 */
#include "base/utf8.h"

namespace tx {

size_t DecodeUtf8(std::string_view s, size_t pos, uint32_t* cp) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // pos must be below s.size(), because the first byte is read without a bounds check.
  unsigned char c = byte(pos);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  // The lead byte's high bits give the length, and min is the smallest value that length may
  // encode. A stray continuation byte or 0xF8-0xFF falls to the else and returns 0.
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (pos + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    unsigned char k = byte(pos + i);
    if ((k & 0xC0) != 0x80) return 0;
    v = (v << 6) | (k & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void AppendUtf8(uint32_t cp, std::string* out) {
  // Invalid values become U+FFFD, which then takes the three-byte branch.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // For example, U+00E9 gives 0xC3 0xA9.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

size_t CharCount(std::string_view s) {
  size_t n = 0;
  // An invalid byte that is not a continuation byte counts as one character.
  for (char c : s) n += IsContinuation(c) ? 0 : 1;
  return n;
}

std::string_view CharPrefix(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsContinuation(s[i])) continue;
    // Stops at the lead byte of character n+1, so the continuation bytes of character n stay in:
    // "a😀b" with n = 2 cuts at byte 5, giving "a😀".
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

}  // namespace tx
