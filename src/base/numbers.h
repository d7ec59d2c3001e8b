// Numbers read from text that outside peers and users write: each reader
// takes the whole text or nothing. No spaces, no "+", no exponent unless
// asked for; a number past its type's range is nothing.
//
// Thread safety: pure functions.
#ifndef TX_BASE_NUMBERS_H_
#define TX_BASE_NUMBERS_H_

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tx {

// All of `s` as a whole number of type T in `base` (2 to 36; letters of
// either case), with "-" in front allowed for a signed T.
template <std::integral T>
std::optional<T> ParseInt(std::string_view s, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// As ParseInt<int64_t>, and within [lo, hi].
std::optional<int64_t> ParseIntIn(std::string_view s, int64_t lo, int64_t hi, int base = 10);

// All of `s` as a finite decimal number ("-" allowed in front): in plain
// notation ("12.5"), or also with an exponent ("1e3") when `exponent`.
std::optional<double> ParseFloat(std::string_view s, bool exponent = false);

// All of `s` as a port number: one to five decimal digits, at most 65535
// (0 included).
std::optional<int> ParsePort(std::string_view s);

}  // namespace tx

#endif  // TX_BASE_NUMBERS_H_
