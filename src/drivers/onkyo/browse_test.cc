// Title lines, list pages and browse commands.
#include "drivers/onkyo/browse.h"

#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::onkyo {
namespace {

// The cases place the list total in hexadecimal after the service and two flag characters, so
// "003C" reads as 60 and "01" as one layer, with the status code last before the title. A
// non-hexadecimal count ("GG") or a payload of 20 characters gives nullopt, while exactly 22
// characters still parses with an empty title.
TEST(BrowseTest, TitleLines) {
  struct Case {
    std::string payload;
    std::optional<TitleLine> want;
  };
  const Case cases[] = {
      {"0E010000003C0100000000TuneIn", TitleLine{"0E", '0', '1', 60, 1, "", "TuneIn"}},
      {"0e1000000005020000000cSpotify  ",
       TitleLine{"0E", '1', '0', 5, 2, "Paused: Spotify is playing on another device", "Spotify"}},
      {"F2500000000A0100000009", TitleLine{"F2", '5', '0', 10, 1, "", ""}},
      {"0E01000000GG0100000000TuneIn", std::nullopt},
      {"0E010000003C0100000000", TitleLine{"0E", '0', '1', 60, 1, "", ""}},
      {"0E010000003C01000000", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<TitleLine> t = ParseTitleLine(c.payload);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.payload;
    if (!t) continue;
    EXPECT_EQ(t->service, c.want->service) << c.payload;
    EXPECT_EQ(t->ui, c.want->ui) << c.payload;
    EXPECT_EQ(t->layer_info, c.want->layer_info) << c.payload;
    EXPECT_EQ(t->total, c.want->total) << c.payload;
    EXPECT_EQ(t->layers, c.want->layers) << c.payload;
    EXPECT_EQ(t->status, c.want->status) << c.payload;
    EXPECT_EQ(t->title, c.want->title) << c.payload;
  }
  // Only the first case qualifies: ui '0' with 60 items; ui '2' (playback) and a total of 0 both
  // make WantsList false.
  EXPECT_TRUE(ParseTitleLine("0E010000003C0100000000TuneIn")->WantsList());
  EXPECT_FALSE(ParseTitleLine("0E210000003C0100000000TuneIn")->WantsList());
  EXPECT_FALSE(ParseTitleLine("0E01000000000100000000TuneIn")->WantsList());
}

// Each code goes through all three tables at once, because the same code can mean something
// different in each: "0c" is the radiko service and also the paused status. Lower-case codes match
// after upper-casing, and a one-character code matches nothing.
TEST(BrowseTest, Tables) {
  struct Case {
    std::string code, kind, service, status;
  };
  const Case cases[] = {
      {"2d", "play", "", ""},
      {"43", "search", "", ""},
      {"1F", "", "", ""},
      {"29", "folder", "", ""},
      {"0e", "", "TuneIn", "Can't skip"},
      {"FF", "", "", ""},
      {"03", "", "SiriusXM", "Buffering\u2026"},
      {"0c", "", "radiko", "Paused: Spotify is playing on another device"},
      {"09", "", "Mediafly", ""},
      {"2", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ItemKind(c.code), c.kind) << c.code;
    EXPECT_EQ(ServiceName(c.code), c.service) << c.code;
    EXPECT_EQ(StatusText(c.code), c.status) << c.code;
  }
}

// The prefix makes a list answer: 'X' first, 'S' at position 5 for success, and the XML from
// position 9. TX_ONKYO_FIXTURES comes from the build.
TEST(BrowseTest, TheFixturePageReadWhole) {
  auto xml = fs::ReadFile(std::string(TX_ONKYO_FIXTURES) + "/nla-tunein-root.xml");
  ASSERT_TRUE(xml.has_value());
  auto page = ParseListPage("X0001S000" + *xml);
  ASSERT_TRUE(page.has_value());
  ASSERT_TRUE(page->has_value()) << page->error().message();
  const ListPage& p = **page;
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.offset, 0);
  std::vector<std::string> names;
  for (const ListItem& item : p.items) {
    EXPECT_EQ(item.kind, "folder");
    // With offset 0, items must be numbered 0, 1, 2 and so on, in document order.
    EXPECT_EQ(item.i, static_cast<int>(names.size()));
    names.push_back(item.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"My Presets", "Local Radio", "Music", "Talk", "Sports",
                                             "By Location", "By Language", "Podcasts", "Login"}));
}

// The offset "19" is hexadecimal, so the first item gets index 25 and the next 26. The item inside
// <group> is still found, the entity is decoded, and the unclosed <br> does not fail the page.
TEST(BrowseTest, ListPages) {
  // A later page, items nested deeper, an HTML entity and an unclosed element.
  auto later = ParseListPage(
      "X0002S000<response><items offset=\"19\"><group><item iconid=\"2D\" title=\"Caf&eacute;\"/>"
      "</group><item iconid=\"43\" title=\"Search\"><br></item></items></response>");
  ASSERT_TRUE(later && *later) << (later ? later->error().message() : "");
  ASSERT_EQ((*later)->items.size(), 2u);
  EXPECT_EQ((*later)->items[0].i, 25);
  EXPECT_EQ((*later)->items[0].name, "Caf\u00e9");
  EXPECT_EQ((*later)->items[1].i, 26);
  EXPECT_EQ((*later)->items[1].kind, "search");

  // An 'E' at position 5 is still a list answer: it has a value, but ok is false.
  auto refused = ParseListPage("X0003E000");
  ASSERT_TRUE(refused && *refused);
  EXPECT_FALSE((*refused)->ok);
  // Eight characters is too short to be a list answer, so the result is nullopt, not an error.
  EXPECT_FALSE(ParseListPage("X0003S00"));       // too short
  EXPECT_FALSE(ParseListPage("L0003S000<a/>"));  // not an XML answer
  // A list answer whose XML does not read gives a present outer optional holding an error.
  auto broken = ParseListPage("X0003S000not xml at all");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->has_value());
  // Anything between position 9 and the first '<' is dropped.
  EXPECT_EQ(ListXml("X0003S000junk<response/>"), "<response/>");
}

// A page keeps only what its list can hold: indexes below the total, at
// most one page's worth, and nothing of a page that starts past the end.
TEST(BrowseTest, ListPageBounds) {
  // Each item is titled with its position within the page, so the check below can compare name
  // with i - offset.
  auto page = [](const std::string& offset, int items) {
    std::string s = "X0004S000<response><items" +
                    (offset.empty() ? std::string() : " offset=\"" + offset + "\"") + ">";
    for (int i = 0; i < items; ++i)
      s += "<item iconid=\"2D\" title=\"" + std::to_string(i) + "\"/>";
    return s + "</items></response>";
  };
  struct Case {
    std::string name;
    std::string offset;
    int items;
    int total;
    std::optional<std::vector<int>> want;  // the indexes kept; nullopt: page ignored
  };
  // "0019" is 25: with 30 in the list, only 25 to 29 survive, and with a total of 25 the page
  // starts at the end and is ignored. Eight digits or five digits do not read even when the value
  // is small. A total of 0 rejects every offset.
  const Case cases[] = {
      {"a huge page under a title of 2", "0000", 20000, 2, std::vector<int>{0, 1}},
      {"more than a page", "", 30, 100,
       [] {
         std::vector<int> v;
         for (int i = 0; i < kListPage; ++i) v.push_back(i);
         return v;
       }()},
      {"the last page", "0019", 30, 30, std::vector<int>{25, 26, 27, 28, 29}},
      {"offset at the total", "0019", 3, 25, std::nullopt},
      {"offset far past any total", "7FFFFFFF", 3, 100, std::nullopt},
      {"offset of five digits", "00001", 3, 100, std::nullopt},
      {"offset not a number", "x", 3, 100, std::nullopt},
      {"no title line yet", "0000", 3, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseListPage(page(c.offset, c.items), c.total);
    // Whether the page was ignored must match first; only kept pages go on to the inner check.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    ASSERT_TRUE(*got) << got->error().message();
    std::vector<int> indexes;
    for (const ListItem& item : (*got)->items) {
      EXPECT_EQ(item.name, std::to_string(item.i - (*got)->offset));
      indexes.push_back(item.i);
    }
    EXPECT_EQ(indexes, *c.want);
  }
}

// The fields are four hex digits of seq, two of layers, four of first and four of count: 25
// becomes "0019", 50 becomes "0032".
TEST(BrowseTest, Requests) {
  EXPECT_EQ(PageRequest(1, 1, 0, 25),
            "NLAL0001010000"
            "0019");
  EXPECT_EQ(PageRequest(0xABCD, 0x1F, 50, 10), "NLALABCD1F0032000A");
  uint16_t seq = 65535;
  // Incrementing the uint16_t 65535 wraps it to 0, which is written as "0000".
  EXPECT_EQ(PageRequest(++seq, 1, 0, 25), "NLAL00000100000019");
  EXPECT_EQ(SelectRequest(3, 2, 3), "NLAI0003020003----");
}

// OpenIndex reads the command's value. 3.9 truncates to 3; the string "3", negatives, 65536 and
// null are all refused with the same message.
TEST(BrowseTest, CommandValues) {
  struct OpenCase {
    Json value;
    std::optional<int> want;
  };
  const OpenCase opens[] = {{3.0, 3},
                            {3.9, 3},
                            {0.0, 0},
                            {65535.0, 65535},
                            {"3", std::nullopt},
                            {-1.0, std::nullopt},
                            {65536.0, std::nullopt},
                            {nullptr, std::nullopt}};
  for (const OpenCase& c : opens) {
    Result<int> got = OpenIndex({"browse", "open", c.value});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value.dump();
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), "item number missing");
    }
  }
  struct TextCase {
    std::string text;
    std::string want;  // "" for the refusal
  };
  // Spaces around the text are trimmed and é counts as a letter. A text of only spaces trims to
  // nothing and is refused, as are '/' and 65 characters.
  const TextCase texts[] = {{"  jazz radio ", "NKYjazz radio"},
                            {"caf\u00e9", "NKYcaf\u00e9"},
                            {"   ", ""},
                            {"a/b", ""},
                            {std::string(65, 'a'), ""}};
  for (const TextCase& c : texts) {
    Result<std::string> got = KeyboardCommand(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), "letters, numbers and spaces only");
    } else {
      EXPECT_EQ(got.value_or(""), c.want);
    }
  }
  struct ServiceCase {
    std::string code, input;
    std::vector<std::string> want;  // empty for the refusal
  };
  // The code is upper-cased in "NSV0E0". The input switch is skipped for input "2B" and for the
  // local code "F0", but not for an empty input; "xyz" and "0G" are not two hex digits.
  const ServiceCase services[] = {
      {"0e", "10", {"SLI2B", "NSV0E0"}}, {"0E", "2B", {"NSV0E0"}}, {"F0", "10", {"NSVF00"}},
      {"0e", "", {"SLI2B", "NSV0E0"}},   {"xyz", "10", {}},        {"0G", "10", {}},
  };
  for (const ServiceCase& c : services) {
    auto got = ServiceCommands(c.code, c.input);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.code;
      EXPECT_EQ(got.error().message(), "unknown service");
    } else {
      EXPECT_EQ(got.value_or(std::vector<std::string>{}), c.want) << c.code << " " << c.input;
    }
  }
}

}  // namespace
}  // namespace tx::onkyo
