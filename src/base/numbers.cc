// Whole-text number readers. See numbers.h.
#include "base/numbers.h"

#include <cmath>

namespace tx {

std::optional<int64_t> ParseIntIn(std::string_view s, int64_t lo, int64_t hi, int base) {
  // The range check follows a full parse, so text past the int64_t range already fails in
  // ParseInt.
  std::optional<int64_t> v = ParseInt<int64_t>(s, base);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return v;
}

std::optional<double> ParseFloat(std::string_view s, bool exponent) {
  double v = 0;
  auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), v,
                      exponent ? std::chars_format::general : std::chars_format::fixed);
  // from_chars reads "inf" and "nan", which isfinite turns away; the end check turns away any
  // trailing text.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int> ParsePort(std::string_view s) {
  // The sign is refused before parsing, so "-0" fails; the five-character cap refuses "000080"
  // even though it reads as 80.
  if (s.empty() || s.size() > 5 || s[0] == '-') return std::nullopt;
  std::optional<int> v = ParseInt<int>(s);
  if (!v || *v > 65535) return std::nullopt;
  return v;
}

}  // namespace tx
