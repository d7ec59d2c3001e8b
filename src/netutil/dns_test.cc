// DNS queries and names: the names a query refuses, and names read through
// compression pointers, cut off or looping.
#include "netutil/dns.h"

#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tx::netutil {
namespace {

TEST(DnsTest, Query) {
  Result<std::string> q = DnsQuery(0x1234, 0x0100, "a.example.", kDnsTypeA, kDnsClassIN);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(HexEncode(*q),
            "123401000001000000000000"
            "0161076578616d706c6500"
            "00010001");
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..example"),
                                 std::string(64, 'a') + ".x", std::string(254, 'a')}) {
    EXPECT_FALSE(DnsQuery(1, 0, bad, kDnsTypeA, kDnsClassIN).has_value()) << bad;
  }
}

TEST(DnsTest, ReadName) {
  // "tv.local" at offset 2 (10 bytes), then "my" and a pointer to it at 12.
  const std::string msg("\0\0\x02tv\x05local\0\x02my\xC0\x02", 17);
  std::optional<DnsName> plain = ReadDnsName(msg, 2);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->text, "tv.local");
  EXPECT_EQ(plain->next, 12u);
  std::optional<DnsName> via = ReadDnsName(msg, 12);
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(via->text, "my.tv.local");
  EXPECT_EQ(via->next, 17u);  // just after the first pointer

  EXPECT_FALSE(ReadDnsName(std::string("\xC0\0", 2), 0).has_value())
      << "a pointer to itself ends after 128 steps";
  EXPECT_FALSE(ReadDnsName("\xC0", 0).has_value()) << "a pointer cut off";
  EXPECT_FALSE(ReadDnsName("\x05"
                           "ab",
                           0)
                   .has_value())
      << "a label cut off";
  EXPECT_FALSE(ReadDnsName("\x01"
                           "a",
                           0)
                   .has_value())
      << "no end";
  EXPECT_FALSE(ReadDnsName("", 0).has_value());

  // 127 one-letter labels and the end are 128 steps; one label more is too
  // many.
  std::string labels;
  for (int i = 0; i < 127; i++) labels += "\x01x";
  std::optional<DnsName> longest = ReadDnsName(labels + std::string(1, '\0'), 0);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->text.size(), 253u);
  EXPECT_FALSE(ReadDnsName(labels + "\x01x" + std::string(1, '\0'), 0).has_value());

  // Four labels of 63 bytes make 255 bytes of text, the most that is read;
  // one label more is refused.
  const std::string label = "\x3f" + std::string(63, 'a');
  std::optional<DnsName> widest = ReadDnsName(label + label + label + label + '\0', 0);
  ASSERT_TRUE(widest.has_value());
  EXPECT_EQ(widest->text.size(), 255u);
  EXPECT_FALSE(ReadDnsName(label + label + label + label + label + '\0', 0).has_value());
  EXPECT_FALSE(ReadDnsName(label + label + label + label + "\x01x" + '\0', 0).has_value());
}

}  // namespace
}  // namespace tx::netutil
