// Base64 in its standard form with padding and its URL form without.
//
// Thread safety: pure functions.
#ifndef TX_BASE_BASE64_H_
#define TX_BASE_BASE64_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx {

std::string Base64Encode(std::string_view bytes);     // standard, padded
std::string Base64UrlEncode(std::string_view bytes);  // URL alphabet, no padding
// Decoders refuse characters outside their alphabet and bad lengths.
Result<std::string> Base64Decode(std::string_view text);
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace tx

#endif  // TX_BASE_BASE64_H_
