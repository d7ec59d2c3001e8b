/*
 * Tests for the eISCP layer. The framed bytes of a command are checked byte for byte. ReadMessage
 * is driven by a reader that hands out a few bytes per call, across valid packets, size limits,
 * wrong magic and early end of input. Back-to-back packets are read from one stream. ParseECN is
 * run on discovery answers. CheckCommand is run on accepted and rejected command shapes. Header
 * builds headers with sizes that Frame never writes, so every limit can be hit.
 */
#include "drivers/onkyo/eiscp.h"

#include <gtest/gtest.h>

namespace tx::onkyo {
namespace {

using std::string_literals::operator""s;

// A reader over fixed bytes that hands out at most `chunk` bytes a call.
ReadFn Bytes(const std::string& data, size_t chunk = 3) {
  // The position is shared, so the reader keeps its place across calls and across copies of the
  // ReadFn. ReadsBackToBackPackets depends on this to read its second packet.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos](char* buf, size_t n) -> Result<size_t> {
    if (*pos >= data.size()) return Fail(Error("EOF"));
    // The default chunk of 3 makes ReadFull loop: the 16-byte header takes six calls.
    size_t k = std::min({n, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

std::string Header(uint32_t header_size, uint32_t data_size) {
  std::string h = "ISCP";
  for (uint32_t v : {header_size, data_size}) {
    for (int s = 24; s >= 0; s -= 8) h += static_cast<char>(v >> s);
  }
  // The "s" literal keeps the embedded NULs; a plain char pointer would end at the first zero
  // byte.
  return h + "\x01\0\0\0"s;
}

TEST(EiscpTest, FrameBytes) {
  // 0x10 is the header size 16, and 0x0a is the 10 data bytes "!1PWRQSTN\r".
  EXPECT_EQ(Frame('1', "PWRQSTN"), "ISCP\0\0\0\x10\0\0\0\x0a\x01\0\0\0!1PWRQSTN\r"s);
  EXPECT_EQ(Frame('1', "PWRQSTN").size(), 26u);
  EXPECT_EQ(Frame('x', "ECNQSTN"), "ISCP\0\0\0\x10\0\0\0\x0a\x01\0\0\0!xECNQSTN\r"s);
}

TEST(EiscpTest, ReadMessage) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;   // message on success
    std::string error;  // error text on failure
  };
  // "long header skipped" claims 20 header bytes, so "abcd" is discarded as header. "largest
  // header" pads 1024 - 16 = 1008 bytes. "magic before sizes" has a bad size too, but the magic is
  // checked first. The EOF cases show the reader's error passed through unchanged.
  const Case cases[] = {
      {"own frame", Frame('1', "PWR01"), "PWR01", ""},
      {"trailer trimmed", Header(16, 8) + "!1PWR01\x1a\r\n", "PWR01", ""},
      {"long header skipped", Header(20, 7) + "abcd!1MVL28", "MVL28", ""},
      {"one byte of data", Header(16, 1) + "!", "", ""},
      {"no data", Header(16, 0), "", ""},
      {"bad magic", "ISCQ" + Header(16, 7).substr(4) + "!1PWR01", "", "not an eISCP packet"},
      {"magic before sizes", "XXXX" + Header(15, 7).substr(4), "", "not an eISCP packet"},
      {"header too small", Header(15, 7) + "!1PWR01", "", "bad eISCP sizes"},
      {"header too big", Header(1025, 7) + "!1PWR01", "", "bad eISCP sizes"},
      {"largest header", Header(1024, 3) + std::string(1008, 'h') + "!1X", "X", ""},
      {"data too big", Header(16, (1 << 20) + 1), "", "bad eISCP sizes"},
      {"short header", "ISCP\0\0"s, "", "EOF"},
      {"short data", Header(16, 10) + "!1PWR", "", "EOF"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ReadMessage(Bytes(c.bytes));
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(EiscpTest, ReadsBackToBackPackets) {
  // With 7 bytes per call the 16-byte header arrives as 7, 7 and 2, yet no read reaches into the
  // second packet.
  ReadFn read = Bytes(Frame('1', "PWR01") + Frame('1', "MVL28"), 7);
  EXPECT_EQ(ReadMessage(read).value(), "PWR01");
  EXPECT_EQ(ReadMessage(read).value(), "MVL28");
}

TEST(EiscpTest, ParseECN) {
  struct Case {
    const char* name;
    std::string packet;
    std::optional<std::string> model;
  };
  // "answer" is cut at the first "/", so the port and the bytes after it, including 0x19, never
  // reach the model. "header beyond packet" says 64 header bytes in a 25-byte packet.
  const Case cases[] = {
      {"answer", Header(16, 33) + "!1ECNTX-NR676E/60128/DX/0009B0XXXX\x19\r\n", "TX-NR676E"},
      {"no slash", Frame('1', "ECNVSX-1131"), "VSX-1131"},
      {"not ECN", Frame('1', "PWR01"), std::nullopt},
      {"too short", "ISCP\0\0\0\x10"s, std::nullopt},
      {"bad magic", "ISCX" + Frame('1', "ECNX/1").substr(4), std::nullopt},
      {"header beyond packet", Header(64, 10) + "!1ECNX/1\r", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseECN(c.packet), c.model) << c.name;
}

TEST(EiscpTest, CheckCommand) {
  struct Case {
    std::string command;
    std::string error;  // "" when accepted
  };
  // "PWR01\r!1MVL00" would smuggle in a second command. The SLI and NKY pairs sit just inside and
  // just outside the 48- and 64-character limits. The Cyrillic text counts characters, not bytes.
  // "NKY\xff" is not valid UTF-8.
  const Case cases[] = {
      {"PWRQSTN", ""},
      {"MVL51", ""},
      {"NLAL0001000000019", ""},
      {"TFRB+2T-4", ""},
      {"pwrqstn", "invalid command \"pwrqstn\""},
      {"PWR", "invalid command \"PWR\""},
      {"PWR01\r!1MVL00", "invalid command \"PWR01\\r!1MVL00\""},
      {"PWR 01", "invalid command \"PWR 01\""},
      {"SLI" + std::string(48, 'A'), ""},
      {"SLI" + std::string(49, 'A'), "invalid command \"SLI" + std::string(49, 'A') + "\""},
      {"NKYRock & Roll, 'live'!?.-", ""},
      {"NKYCaf\u00e9 \u0441\u043b\u043e\u0432\u043e 42", ""},
      {"NKY" + std::string(64, 'a'), ""},
      {"NKY" + std::string(65, 'a'), "invalid text"},
      {"NKY", "invalid text"},
      {"NKYa/b", "invalid text"},
      {"NKYa\rb", "invalid text"},
      {"NKY\xff", "invalid text"},
  };
  for (const Case& c : cases) {
    Status s = CheckCommand(c.command);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << c.command << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.command;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tx::onkyo
