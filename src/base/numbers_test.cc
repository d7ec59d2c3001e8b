// The whole-text number readers.
#include "base/numbers.h"

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(NumbersTest, WholeTextOrNothing) {
  // Each row gives one text and what each of the five readers must return for it; std::nullopt
  // means the reader refuses the text.
  struct Case {
    const char* text;
    std::optional<int64_t> dec;        // ParseInt<int64_t>
    // The same text is read in base 16, so "65535" is 0x65535 and "1e3" is 0x1e3, while "0x1F"
    // fails because from_chars takes no prefix.
    std::optional<uint32_t> hex;       // ParseInt<uint32_t>(16)
    // A 20-digit text past the int64_t range still reads as the double 1e20, and "1e3" is refused
    // here but read as 1000 when the exponent is allowed.
    std::optional<double> plain;       // ParseFloat
    std::optional<double> scientific;  // ParseFloat with an exponent
    std::optional<int> port;           // ParsePort
  } cases[] = {
      {"80", 80, 0x80, 80, 80, 80},
      {"0", 0, 0, 0, 0, 0},
      {"65535", 65535, 0x65535, 65535, 65535, 65535},
      {"65536", 65536, 0x65536, 65536, 65536, std::nullopt},
      {"-1", -1, std::nullopt, -1, -1, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"0x1F", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1F", std::nullopt, 0x1f, std::nullopt, std::nullopt, std::nullopt},
      {"ff", std::nullopt, 0xff, std::nullopt, std::nullopt, std::nullopt},
      {"12.5", std::nullopt, std::nullopt, 12.5, 12.5, std::nullopt},
      {"1e3", std::nullopt, 0x1e3, std::nullopt, 1000, std::nullopt},
      {"inf", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e999", std::nullopt, 0x1e999, std::nullopt, std::nullopt, std::nullopt},
      {"000080", 80, 0x80, 80, 80, std::nullopt},  // a port has at most five digits
      {"99999999999999999999", std::nullopt, std::nullopt, 1e20, 1e20, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInt<int64_t>(c.text), c.dec);
    EXPECT_EQ(ParseInt<uint32_t>(c.text, 16), c.hex);
    EXPECT_EQ(ParseFloat(c.text), c.plain);
    EXPECT_EQ(ParseFloat(c.text, true), c.scientific);
    EXPECT_EQ(ParsePort(c.text), c.port);
  }
  // The bounds are inclusive; "-1" parses but fails the lower bound, and the base is passed
  // through, so "7f" read as hex is 127.
  EXPECT_EQ(ParseIntIn("5", 0, 9), 5);
  EXPECT_EQ(ParseIntIn("10", 0, 9), std::nullopt);
  EXPECT_EQ(ParseIntIn("-1", 0, 9), std::nullopt);
  EXPECT_EQ(ParseIntIn("7f", 0, 255, 16), 0x7f);
}

}  // namespace
}  // namespace tx
