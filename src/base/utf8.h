// UTF-8 decoding and encoding of one code point, and counting characters.
//
// Thread safety: pure functions.
#ifndef TX_BASE_UTF8_H_
#define TX_BASE_UTF8_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tx {

// Decodes the code point that starts at s[pos]. Returns its length in bytes,
// or 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t pos, uint32_t* cp);

// Appends the UTF-8 form of cp (U+FFFD for values that are not code points).
void AppendUtf8(uint32_t cp, std::string* out);

// The number of characters in s: every byte but UTF-8's continuation
// bytes counts, so that a name's length is what a person sees ("é" is one).
size_t CharCount(std::string_view s);

// The first `n` characters of s (all of s when it has fewer), never cut
// inside a character.
std::string_view CharPrefix(std::string_view s, size_t n);

#ifdef _WIN32
// The UTF-16 form of UTF-8 text, for the system's wide-character calls, and
// the UTF-8 form of what they return. In utf8_win.cc.
std::wstring Utf16(std::string_view text);
std::string Utf8(std::wstring_view text);
#endif

}  // namespace tx

#endif  // TX_BASE_UTF8_H_
