// Wall-clock times as the hub stores and shows them, and duration texts.
//
// Times are written as RFC 3339 in local time with up to nine fractional
// digits (trailing zeros dropped), "Z" for a zero offset; the zero time is
// "0001-01-01T00:00:00Z". Thread safety: plain values and pure functions.
#ifndef TX_BASE_TIME_H_
#define TX_BASE_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tx {

// A point in wall time with nanosecond precision, or the zero time.
class Time {
 public:
  Time() = default;  // the zero time
  static Time FromWall(WallTime t);
  static Time FromUnixNanos(int64_t ns);
  static Time Now(const Clock& clock) { return FromWall(clock.WallNow()); }

  bool IsZero() const { return zero_; }
  // Nanoseconds since the Unix epoch (0 for the zero time).
  int64_t UnixNanos() const { return ns_; }
  int64_t UnixMillis() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  bool zero_ = true;
  int64_t ns_ = 0;
};

// RFC 3339 text in the local time zone (see the file comment).
std::string FormatRFC3339(Time t);
// Reads RFC 3339 text with any offset and 0 to 9 fractional digits.
// Returns an error for anything else.
Result<Time> ParseRFC3339(std::string_view text);

// A duration as people read it: "1h2m3s", "1m5s", "1.5s", "500ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace tx

#endif  // TX_BASE_TIME_H_
