/*
 * Converts between Time values, RFC 3339 text and readable duration text. Formatting splits
 * nanoseconds into whole seconds by floor division, lets localtime_r supply the local calendar
 * fields and offset, and appends the fraction and offset. Parsing reads fixed-width digit fields,
 * computes days from the civil date and subtracts the stated offset. The zero time is
 * special-cased in both directions so it survives a round trip.
 */
#include "base/time.h"

#include "base/strings.h"

#include <ctime>

#include <fmt/format.h>

namespace tx {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero. When the remainder is non-zero and the signs differ, this
  // steps the quotient down by one, so FloorDiv(-1, 1000000) is -1 rather than 0.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends a year. Trace for 1970-01-01: y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Fails without touching *out when the field runs past the end or holds a non-digit.
bool ReadDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::FromWall(WallTime t) {
  return FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Time Time::FromUnixNanos(int64_t ns) {
  Time t;
  t.zero_ = false;
  t.ns_ = ns;
  return t;
}

int64_t Time::UnixMillis() const { return FloorDiv(ns_, 1'000'000); }

std::string FormatRFC3339(Time t) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  int64_t secs = FloorDiv(t.UnixNanos(), kNanosPerSecond);
  // Floor division keeps frac in [0, 1e9) for times before 1970: -1 ns gives secs -1 and frac
  // 999999999.
  int64_t frac = t.UnixNanos() - secs * kNanosPerSecond;
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Trailing zeros are dropped, so a frac of 500000000 ends as ".5".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
#ifdef _WIN32
  // Windows keeps no offset in the broken-down time: the local time read as
  // UTC, less the instant.
  long off = static_cast<long>(_mkgmtime(&tm) - tt);
#else
  long off = tm.tm_gmtoff;
#endif
  if (off == 0) {
    out += "Z";
  } else {
    // tm_gmtoff is in seconds east of UTC, so -12600 gives "-03:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error("bad time " + Quote(s))); };
  int year, mon, day, hour, min, sec;
  // The size check comes right after the year and before s[4] is read. Twenty is the shortest
  // valid form: 19 date-time characters plus "Z". ReadDigits checks its own bounds.
  if (!ReadDigits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !ReadDigits(s, 5, 2, &mon) ||
      s[7] != '-' || !ReadDigits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') ||
      !ReadDigits(s, 11, 2, &hour) || s[13] != ':' || !ReadDigits(s, 14, 2, &min) ||
      s[16] != ':' || !ReadDigits(s, 17, 2, &sec)) {
    return bad();
  }
  // Only field ranges are checked here; a second of 60 is allowed and simply adds 60 seconds.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Digit k is worth 10^(9-k) ns, so ".5" adds 500000000. A tenth digit is rejected, and so is a
    // '.' with no digits.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return bad();
      frac += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be in the full "+hh:mm" form; pos + 3 < size is checked before s[pos + 3] is
    // read.
    if (!ReadDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ReadDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // This is subtracted below because local time is UTC plus the offset: 01:00+01:00 gives 0 s.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The zero time's own text returns Time() so that IsZero survives a round trip through
  // FormatRFC3339.
  if (year == 1 && mon == 1 && day == 1 && hour == 0 && min == 0 && sec == 0 && frac == 0 &&
      offset == 0) {
    return Time();
  }
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return Time::FromUnixNanos(secs * kNanosPerSecond + frac);
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Takes the magnitude without negating ns itself, so the most negative value does not overflow.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  // Below a second, the largest fitting unit is used with three or six fractional digits and
  // trailing zeros trimmed: 1500000 ns is "1.5ms".
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1'000'000) return sign + trim(fmt::format("{}.{:03d}", u / 1000, u % 1000)) + "µs";
  if (u < 1'000'000'000) {
    return sign + trim(fmt::format("{}.{:06d}", u / 1'000'000, u % 1'000'000)) + "ms";
  }
  uint64_t total_secs = u / 1'000'000'000;
  uint64_t frac = u % 1'000'000'000;
  uint64_t h = total_secs / 3600, m = (total_secs % 3600) / 60, s = total_secs % 60;
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes show whenever hours do, so 3h plus 2s is "3h0m2s"; 1500ms gives "1.5s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += trim(fmt::format("{}.{:09d}", s, frac)) + "s";
  return out;
}

}  // namespace tx
