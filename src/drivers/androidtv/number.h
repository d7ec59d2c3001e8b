// Range-checked reading of the numbers that TV output carries (internal to
// this folder).
//
// Thread safety: pure functions.
#ifndef TX_DRIVERS_ANDROIDTV_NUMBER_H_
#define TX_DRIVERS_ANDROIDTV_NUMBER_H_

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tx::androidtv {

// `s` as a whole decimal number ("-" allowed in front) within [lo, hi];
// nullopt for anything else, an overflowing number included.
inline std::optional<int64_t> ReadInt(std::string_view s, int64_t lo, int64_t hi) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_NUMBER_H_
