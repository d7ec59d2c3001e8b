/*
 * Tests Time formatting, parsing and duration text. Formatting depends on the process's local
 * zone, so the fixture saves TZ in SetUp and restores or removes it in TearDown. Each test sets
 * the zone it needs through Zone, and tzset makes localtime_r see each change.
 */
#include "base/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace tx {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // had_tz_ records whether TZ existed, so TearDown either restores the old value or unsets it.
    if (tz != nullptr) old_tz_ = tz, had_tz_ = true;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string old_tz_;
  bool had_tz_ = false;
};

TEST_F(TimeTest, FormatsLocalTime) {
  Zone("UTC");
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(1'500'000'000)), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(123'456'789)), "1970-01-01T00:00:00.123456789Z");
  // POSIX zone strings give the offset west of UTC. "CET-1" is one hour ahead, so epoch 0 reads
  // 01:00+01:00; "<-0330>3:30" is three and a half hours behind, on the previous day.
  Zone("CET-1");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(0)), "1970-01-01T01:00:00+01:00");
  Zone("<-0330>3:30");
  EXPECT_EQ(FormatRFC3339(Time::FromUnixNanos(0)), "1969-12-31T20:30:00-03:30");
}

TEST_F(TimeTest, ParsesWhatItWrites) {
  struct Case {
    const char* text;
    int64_t ns;
  };
  // Each row is a text and the Unix nanoseconds it must parse to. These hold in any zone because
  // the offset comes from the text.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T01:00:00+01:00", 0},
      {"2026-12-16T07:17:33.5Z", 1797405453'500'000'000},
      {"1970-01-01T00:00:00.000000001Z", 1},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->UnixNanos(), c.ns) << c.text;
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  // These are rejected: empty text, a date alone, a time with no offset, a '.' with no digits,
  // month 13, and ten fractional digits.
  for (const char* bad : {"", "2026-12-16", "2026-12-16T07:17:33", "2026-12-16T07:17:33.Z",
                          "2026-13-01T00:00:00Z", "2026-12-16T07:17:33.1234567890Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST_F(TimeTest, Durations) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(500ms), "500ms");
  EXPECT_EQ(FormatDuration(65s), "1m5s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(3h + 2s), "3h0m2s");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
}

}  // namespace
}  // namespace tx
