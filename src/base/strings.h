// Small text helpers shared by every subsystem.
//
// Thread safety: pure functions.
#ifndef TX_BASE_STRINGS_H_
#define TX_BASE_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tx {

// Removes leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// ASCII lower and upper case; other bytes are kept.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
// Compares ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// Whether c is an ASCII letter or digit.
bool IsAsciiAlnum(char c);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
// Splits on every occurrence of sep (sep must not be empty).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The text in double quotes with backslash escapes, as people read quoted
// input in messages: Quote("lg\"tv") is "\"lg\\\"tv\"". Invalid UTF-8 bytes
// are written as \x escapes, control characters as \n, \t or \x escapes.
std::string Quote(std::string_view s);

// The URL query-component form of s: letters, digits and "-_.~" kept, a
// blank as "+", every other byte as "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// The URL path-segment form of s: letters, digits and "-_.~$&+:=@" kept,
// every other byte (a blank included) as "%" and two upper-case hex digits.
std::string PathEscape(std::string_view s);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);

// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace tx

#endif  // TX_BASE_STRINGS_H_
