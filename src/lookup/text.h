// Text helpers of the title look-up: HTML summaries to plain text, white
// space trimming and case-blind comparison of names beyond ASCII.
//
// Thread safety: pure functions.
#ifndef TX_LOOKUP_TEXT_H_
#define TX_LOOKUP_TEXT_H_

#include <string>
#include <string_view>

namespace tx::lookup {

// Removes every tag (a "<" up to the next ">"; a "<" with no ">" after it
// stays), then decodes character references (named, decimal and
// hexadecimal) and trims white space at both ends. Unknown or malformed
// references are kept as written.
std::string PlainText(std::string_view html);

// Decodes the character references in `s`: "&amp;", "&#38;", "&#x26;" and
// the named references of Latin-1 and common punctuation. Numeric ones may
// lack their ";". Code points that are not characters become U+FFFD; the
// values 128 to 159 are read as Windows-1252, as browsers do.
std::string DecodeEntities(std::string_view s);

// Removes leading and trailing white space, Unicode spaces included.
std::string_view TrimText(std::string_view s);

// True when a and b are equal ignoring case, for ASCII, Latin, Greek and
// Cyrillic letters.
bool SameName(std::string_view a, std::string_view b);

// The URL query form of s: letters, digits and "-_.~" kept, a blank as
// "+", every other byte as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tx::lookup

#endif  // TX_LOOKUP_TEXT_H_
