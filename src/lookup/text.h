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
// stays), then decodes character references (DecodeCharRefs of
// base/xml.h) and trims white space at both ends.
std::string PlainText(std::string_view html);

// Removes leading and trailing white space, Unicode spaces included.
std::string_view TrimText(std::string_view s);

// True when a and b are equal ignoring case, for ASCII, Latin, Greek and
// Cyrillic letters.
bool SameName(std::string_view a, std::string_view b);

}  // namespace tx::lookup

#endif  // TX_LOOKUP_TEXT_H_
