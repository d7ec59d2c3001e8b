/*
 * Table-driven tests of the string and UTF-8 helpers. Each case pairs an input with the exact
 * expected text, and failures print the input, through Quote where it may hold unprintable bytes.
 */
#include "base/strings.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in, want;
  };
  // Covers named escapes, an invalid byte written as \xff, a multi-byte character copied
  // unchanged, and an unnamed control byte written as \x01.
  const Case cases[] = {
      {"lgtv", "\"lgtv\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("x\xff"), "\"x\\xff\""},
      {"café", "\"café\""},
      {std::string("\x01", 1), "\"\\x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EscapeTest, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  // Each row gives the query and path forms; the third row is where the two kept sets differ. The
  // byte row is built with an explicit length of 4 so its leading zero byte is part of the input.
  const Case cases[] = {
      {"the office", "the+office", "the%20office"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {"a/b?c#d%e'f\"", "a%2Fb%3Fc%23d%25e%27f%22", "a%2Fb%3Fc%23d%25e%27f%22"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("\0\n\x7f\xff", 4), "%00%0A%7F%FF", "%00%0A%7F%FF"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << Quote(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path) << Quote(c.in);
  }
}

TEST(StringsTest, Helpers) {
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_TRUE(EqualFold("2B", "2b"));
  EXPECT_FALSE(EqualFold("2B", "2c"));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Join({"a", "b"}, "/"), "a/b");
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(ValidUtf8("日本"));
}

TEST(StringsTest, CharactersCounted) {
  struct Case {
    std::string_view s;
    size_t count;
    size_t n;
    std::string_view prefix;
  };
  // Each row holds the text, its character count, n and the expected CharPrefix(text, n). An n
  // above the count returns the whole text, and an n of 0 returns an empty view even for non-empty
  // text.
  const Case cases[] = {
      {"", 0, 3, ""},      {"abc", 3, 2, "ab"},  {"éé", 2, 1, "é"}, {"日本語", 3, 2, "日本"},
      {"a😀b", 3, 2, "a😀"}, {"abc", 3, 5, "abc"}, {"é", 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(CharCount(c.s), c.count);
    EXPECT_EQ(CharPrefix(c.s, c.n), c.prefix);
  }
}

}  // namespace
}  // namespace tx
