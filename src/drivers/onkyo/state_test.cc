/*
 * Checks the Onkyo state parsers: receiver-information records read from fixture files and built
 * inline, the clamp on the volume maximum, the network player's time line and the name helpers.
 * Fixture files are read from the directory named by TX_ONKYO_FIXTURES. Table-driven cases print
 * the failing input next to each expectation, so a broken row is named in the output.
 */
#include "drivers/onkyo/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::onkyo {
namespace {

// A missing fixture records a failure but still returns an empty string, so the parse that follows
// fails its assertion instead of the test crashing.
std::string Fixture(const std::string& name) {
  auto text = fs::ReadFile(std::string(TX_ONKYO_FIXTURES) + "/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Returns the IDs in list order, so expectations check both membership and order.
std::vector<std::string> Ids(const std::vector<core::Option>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.id);
  return out;
}

TEST(StateTest, ReceiverInfoFixtures) {
  struct Case {
    const char* file;
    std::string brand, model;
    std::optional<int> divisor;
    double max_vol;
    bool zone2;
  };
  // Only the TX-NR676E row is compared field by field. For the other rows only the model, a
  // non-empty brand and a non-empty main input list are checked, plus VSX-1131's divisor and zone
  // 2 below.
  const Case cases[] = {
      {"nri-TX-NR676E.xml", "ONKYO", "TX-NR676E", 2, 82, true},
      {"nri-VSX-1131.xml", "PIONEER", "VSX-1131", 1, 82, true},
      {"nri-DRX-3.2.xml", "INTEGRA", "DRX-3.2", std::nullopt, 0, true},
      {"nri-SC-LX502.xml", "PIONEER", "SC-LX502", std::nullopt, 0, true},
      {"nri-TX-RZ840.xml", "ONKYO", "TX-RZ840", std::nullopt, 0, true},
  };
  for (const Case& c : cases) {
    // Receivers send the record after the code's payload marker; text before
    // the first "<" is skipped.
    auto info = ParseReceiverInfo(fmt::format("x{}", Fixture(c.file)));
    // The streamed message, including info.error(), is evaluated only when the assertion fails,
    // that is, only when there is an error to read.
    ASSERT_TRUE(info.has_value()) << c.file << ": " << info.error().message();
    EXPECT_EQ(info->model, c.model) << c.file;
    EXPECT_FALSE(info->brand.empty()) << c.file;
    EXPECT_FALSE(info->main_inputs.empty()) << c.file;
    if (std::string(c.file) == "nri-TX-NR676E.xml") {
      EXPECT_EQ(info->brand, c.brand);
      EXPECT_EQ(info->divisor, c.divisor);
      EXPECT_EQ(info->max_vol, c.max_vol);
      EXPECT_EQ(info->zone2, c.zone2);
      // "PC" is main-zone only (zone "01"); "Source" (zone "02") is zone 2 only.
      EXPECT_EQ(Ids(info->main_inputs),
                (std::vector<std::string>{"10", "01", "02", "11", "05", "03", "25", "24", "23",
                                          "12", "22", "2B", "2E"}));
      // Zone 2's list lacks the main list's "05", and it ends with "80", which the main list
      // lacks.
      EXPECT_EQ(Ids(info->zone2_inputs),
                (std::vector<std::string>{"10", "01", "02", "11", "03", "25", "24", "23", "12",
                                          "22", "2B", "2E", "80"}));
    }
    if (std::string(c.file) == "nri-VSX-1131.xml") {
      EXPECT_EQ(info->divisor, 1);
      EXPECT_TRUE(info->zone2);
    }
  }
}

TEST(StateTest, ReceiverInfoRules) {
  // Wraps the given zone and selector XML in a minimal record with brand ONKYO and model M.
  auto doc = [](const std::string& zones, const std::string& selectors) {
    return "<response><device><brand>ONKYO</brand><model>M</model><zonelist>" + zones +
           "</zonelist><selectorlist>" + selectors + "</selectorlist></device></response>";
  };
  // The selectors test each rule in turn. "2b" with zone 03 goes to both lists as "2B", "02" goes
  // to zone 2 only, and "03" with an empty zone goes to the main list only. "04" (value 0) and
  // "05" (no name) are skipped. "06" with zone "zz" reaches neither list.
  auto a = ParseReceiverInfo(doc("<zone id=\"1\" value=\"1\" volmax=\"98\" volstep=\"0\"/>",
                                 "<selector id=\"2b\" value=\"1\" name=\"NET\" zone=\"03\"/>"
                                 "<selector id=\"02\" value=\"1\" name=\"GAME\" zone=\"02\"/>"
                                 "<selector id=\"03\" value=\"1\" name=\"AUX\" zone=\"\"/>"
                                 "<selector id=\"04\" value=\"0\" name=\"OFF\" zone=\"03\"/>"
                                 "<selector id=\"05\" value=\"1\" name=\"\" zone=\"03\"/>"
                                 "<selector id=\"06\" value=\"1\" name=\"BAD\" zone=\"zz\"/>"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->divisor, 1);
  EXPECT_EQ(a->max_vol, 98);
  // There is no zone with id 2, so zone2 stays false.
  EXPECT_FALSE(a->zone2);
  EXPECT_EQ(Ids(a->main_inputs), (std::vector<std::string>{"2B", "03"}));
  EXPECT_EQ(Ids(a->zone2_inputs), (std::vector<std::string>{"2B", "02"}));

  // volstep "1" gives divisor 2, the unreadable volmax "x" leaves max_vol unset, and zone 2 with
  // value 1 sets zone2. The selector list is empty.
  auto b =
      ParseReceiverInfo(doc("<zone id=\"1\" volmax=\"x\" volstep=\"1\"/>"
                            "<zone id=\"2\" value=\"1\"/>",
                            ""));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->divisor, 2);
  EXPECT_EQ(b->max_vol, std::nullopt);
  EXPECT_TRUE(b->zone2);

  // The three failures are an empty model, XML missing its closing </response>, and text with no
  // "<" at all.
  EXPECT_FALSE(ParseReceiverInfo("<response><device><model></model></device></response>"));
  EXPECT_FALSE(ParseReceiverInfo("<response><device><model>M</model></device>"));
  EXPECT_FALSE(ParseReceiverInfo("N/A"));
  // A record far longer than any receiver's is not read.
  std::string big = "<response><device><model>M</model>";
  // The 34-byte prefix plus 262,144 spaces already passes the cap, so the first document fails.
  big.append(256 << 10, ' ');
  EXPECT_FALSE(ParseReceiverInfo(big + "</device></response>"));
  // Cut to 262,124 bytes, plus the 20-byte closing tags, this document is exactly 262,144 bytes,
  // which is still accepted.
  EXPECT_TRUE(ParseReceiverInfo(big.substr(0, (256 << 10) - 20) + "</device></response>"));
}

TEST(StateTest, VolumeMaximumStaysInRange) {
  struct Case {
    const char* volmax;
    std::optional<double> want;
  };
  // Values above 200 are cut to 200. Zero, negative, NaN and infinite values leave max_vol unset.
  const Case cases[] = {
      {"82", 82.0},          {"200", 200.0},        {"200.5", 200.0},     {"1e300", 200.0},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"-5", std::nullopt}, {"0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto info = ParseReceiverInfo(
        std::string("<response><device><model>M</model><zonelist><zone id=\"1\" volmax=\"") +
        c.volmax + "\" volstep=\"1\"/></zonelist></device></response>");
    ASSERT_TRUE(info.has_value()) << c.volmax;
    EXPECT_EQ(info->max_vol, c.want) << c.volmax;
  }
}

TEST(StateTest, TimeLine) {
  struct Case {
    const char* payload;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // 83 is 1*60+23 and 296 is 4*60+56. The padded row shows trimming and one-digit fields. An
  // unreadable or missing total gives 0, but an unreadable elapsed part, a four-field clock, a
  // negative field or empty text give nullopt.
  const Case cases[] = {
      {"00:01:23/00:04:56", std::pair<int64_t, int64_t>{83, 296}},
      {"01:23/--:--", std::pair<int64_t, int64_t>{83, 0}},
      {" 1:02:03/4:05 ", std::pair<int64_t, int64_t>{3723, 245}},
      {"01:23", std::pair<int64_t, int64_t>{83, 0}},
      {"--:--/--:--", std::nullopt},
      {"1:2:3:4/00:10", std::nullopt},
      {"-1:00/00:10", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = ParseNTM(c.payload);
    // Comparing presence first stops the loop before an empty c.want could be dereferenced.
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.payload;
    if (t) {
      EXPECT_EQ(t->position, c.want->first) << c.payload;
      EXPECT_EQ(t->duration, c.want->second) << c.payload;
    }
  }
}

TEST(StateTest, Names) {
  // "2b" finds the table's "2B" because FindName ignores case.
  EXPECT_EQ(FindName(DefaultInputs(), "2b"), "NET");
  EXPECT_EQ(FindName(DefaultInputs(), "FF"), std::nullopt);
  EXPECT_EQ(TitleWords("ONKYO"), "Onkyo");
  EXPECT_EQ(TitleWords("pioneer corp"), "Pioneer Corp");
}

}  // namespace
}  // namespace tx::onkyo
