/*
 * Checks that each form round-trips empty input and one, two and three bytes, and that "\xfb\xff"
 * reaches the alphabets' last two characters. It also checks that each decoder refuses a bad
 * length or a character outside its own alphabet.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(Base64Test, RoundTrips) {
  struct Case {
    std::string in, std_form, url_form;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std_form);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url_form);
    EXPECT_EQ(Base64Decode(c.std_form).value(), c.in);
    EXPECT_EQ(Base64UrlDecode(c.url_form).value(), c.in);
  }
}

TEST(Base64Test, RefusesBadInput) {
  EXPECT_FALSE(Base64Decode("Zg="));
  EXPECT_FALSE(Base64Decode("Z!=="));
  EXPECT_FALSE(Base64UrlDecode("Z"));
  EXPECT_FALSE(Base64UrlDecode("+/8"));
}

}  // namespace
}  // namespace tx
