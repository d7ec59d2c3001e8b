// Level and tone texts, the published speakers and tone, and their commands.
#include "drivers/onkyo/sound.h"

#include <gtest/gtest.h>

namespace tx::onkyo {
namespace {

// Copies of sound.cc's refusal texts; the unsupported cases expect core::ErrUnsupported() to carry
// kUnsupported's text.
constexpr char kCantMute[] = "this receiver can't turn single speakers off from the app";
constexpr char kCantLevel[] = "this receiver doesn't allow changing that speaker from the app";
constexpr char kCantReset[] = "this receiver doesn't allow changing speaker levels from the app";
constexpr char kUnsupported[] = "this device doesn't support that";

// Each pair is checked both ways: reading the text and writing the value back.
TEST(SoundTest, LevelAndToneTexts) {
  struct Case {
    std::string text;
    int value;
  };
  for (const Case& c :
       {Case{"000", 0}, Case{"+0A", 10}, Case{"-18", -24}, Case{"+01", 1}, Case{"-1E", -30}}) {
    EXPECT_EQ(ReadLevel(c.text), c.value) << c.text;
    EXPECT_EQ(LevelText(c.value), c.text) << c.value;
  }
  for (const Case& c : {Case{"00", 0}, Case{"+A", 10}, Case{"-2", -2}, Case{"-A", -10}}) {
    EXPECT_EQ(ReadTone(c.text), c.value) << c.text;
    EXPECT_EQ(ToneText(c.value), c.text) << c.value;
  }
  // Lowercase hexadecimal reads, though writing gives uppercase.
  EXPECT_EQ(ReadLevel("+0a"), 10);
  // A missing sign, a non-hex digit, too few or too many digits, the empty string and the
  // receiver's "N/A" reply all fail.
  for (const char* bad : {"0A", "+0G", "+0", "+00A", "", "N/A"}) {
    EXPECT_EQ(ReadLevel(bad), std::nullopt) << bad;
  }
  for (const char* bad : {"0", "+G", "+AA", "A0", ""})
    EXPECT_EQ(ReadTone(bad), std::nullopt) << bad;
}

// Collects the channel ids in published order.
std::vector<std::string> Ids(const Json& cap) {
  std::vector<std::string> out;
  for (const Json& c : cap["channels"]) out.push_back(c["id"]);
  return out;
}

// SPI lists eight channels; the 39-character TCL gives fl +2, fr -4, c +8 and sw -6 steps; CMT
// marks all 13 unmuted.
SpeakerState FullState() {
  SpeakerState s;
  ApplySpeakerMessage(s, "SPI", "1111010");
  ApplySpeakerMessage(s, "TCL", "+02-04+08000000000000-06000000000000000");
  ApplySpeakerMessage(s, "CMT", "00000000000000000000000000");
  return s;
}

TEST(SoundTest, SpeakersFromTheLayoutAndLevels) {
  SpeakerState s;
  ApplySpeakerMessage(s, "SPI", "1111010");
  ApplySpeakerMessage(s, "TCL", "+02-04+08000000000000-06000000000000000");
  Json cap = SpeakersCap(s);
  // sbl, sbr, the height-2 pair and sw2 are left out by the layout, and sw comes sixth, at index
  // 5.
  EXPECT_EQ(Ids(cap), (std::vector<std::string>{"fl", "fr", "c", "sl", "sr", "sw", "h1l", "h1r"}));
  EXPECT_EQ(cap["channels"][0], (Json{{"id", "fl"},
                                      {"name", "Front left"},
                                      {"muted", false},
                                      {"min", -12},
                                      {"max", 12},
                                      {"level", 1.0}}));
  EXPECT_EQ(cap["channels"][2]["level"], 4.0);
  // sw's -6 steps read as -3.0 dB, with the subwoofer's -15 floor.
  EXPECT_EQ(cap["channels"][5]["level"], -3.0);
  EXPECT_EQ(cap["channels"][5]["min"], -15);
  EXPECT_EQ(cap["levels"], true);
  EXPECT_EQ(cap["limited"], false);
  // There is no CMT yet, so mute is false, but TCL gave the levels, so the state is not limited.
  EXPECT_EQ(cap["mute"], false);

  // A second subwoofer and the height-2 pair; short payloads change nothing.
  ApplySpeakerMessage(s, "SPI", "2111111");
  ApplySpeakerMessage(s, "TCL", "+02");
  ApplySpeakerMessage(s, "CMT", "0101");
  EXPECT_EQ(Ids(SpeakersCap(s)).size(), 13u);
  EXPECT_EQ(SpeakersCap(s)["channels"][0]["level"], 1.0);
  EXPECT_FALSE(ApplySpeakerMessage(s, "PWR", "01"));
}

TEST(SoundTest, CentreAndSubwooferAlone) {
  SpeakerState s;
  // Only the single-level messages: +4 steps is 2.0 dB for c and -6 is -3.0 dB for sw.
  ApplySpeakerMessage(s, "CTL", "+04");
  ApplySpeakerMessage(s, "SWL", "-06");
  Json cap = SpeakersCap(s);
  EXPECT_EQ(Ids(cap), (std::vector<std::string>{"c", "sw"}));
  EXPECT_EQ(cap["channels"][0]["level"], 2.0);
  EXPECT_EQ(cap["channels"][1]["level"], -3.0);
  EXPECT_EQ(cap["levels"], true);
  EXPECT_EQ(cap["limited"], true);
  EXPECT_EQ(cap["mute"], false);
  // "00" reads as 0 through ReadShort.
  ApplySpeakerMessage(s, "CTL", "00");
  EXPECT_EQ(SpeakersCap(s)["channels"][0]["level"], 0.0);
  // With the mute message every channel of the first eight is listed.
  ApplySpeakerMessage(s, "CMT", "00000000000001000000000000");
  cap = SpeakersCap(s);
  EXPECT_EQ(Ids(cap).size(), 8u);
  EXPECT_EQ(cap["limited"], false);
  EXPECT_EQ(cap["channels"][6]["muted"], true);
  EXPECT_FALSE(cap["channels"][0].contains("level"));
}

TEST(SoundTest, SpeakerCommands) {
  // full has every report, limited only CTL and SWL, centre only CTL, and none nothing.
  SpeakerState full = FullState();
  SpeakerState limited;
  ApplySpeakerMessage(limited, "CTL", "+04");
  ApplySpeakerMessage(limited, "SWL", "-06");
  SpeakerState centre;
  ApplySpeakerMessage(centre, "CTL", "+04");
  SpeakerState none;
  struct Case {
    const SpeakerState* state;
    std::string action;
    Json value;
    std::vector<std::string> want;
    std::string error;
  };
  // Channels 3 to 12 of FullState's levels, untouched by edits to the first three.
  const std::string rest = "000000000000-06000000000000000";
  // "c:-3.5" doubles to -7 ("-07"), "sw:-20" clamps to -30 ("-1E") and "fl:13" clamps to 24
  // ("+18"); muting sbl sets pair 5; limited can change only c and sw, and centre still resets
  // both.
  const Case cases[] = {
      {&full, "level", "c:-3.5", {"TCL+02-04-07" + rest}, ""},
      {&full, "level", "sw:-20", {"TCL+02-04+08000000000000-1E000000000000000"}, ""},
      {&full, "level", "fl:13", {"TCL+18-04+08" + rest}, ""},
      {&full, "level", "fl:+1.5", {"TCL+03-04+08" + rest}, ""},
      {&full, "level", "fl:1e300", {}, "level missing"},
      {&full, "level", "fl:nan", {}, "level missing"},
      {&full, "level", "fl:inf", {}, "level missing"},
      {&full, "level", "fl:", {}, "level missing"},
      {&full, "level", "c", {}, "which speaker?"},
      {&full, "level", "xx:1", {}, "which speaker?"},
      {&full, "nudge", "fr:+", {"TCL+02-03+08" + rest}, ""},
      {&full, "nudge", "fr:-", {"TCL+02-05+08" + rest}, ""},
      {&limited, "nudge", "sw:+", {"SWLUP"}, ""},
      {&limited, "nudge", "c:-", {"CTLDOWN"}, ""},
      {&limited, "level", "c:0", {"CTL00"}, ""},
      {&limited, "level", "sw:-1", {"SWL-02"}, ""},
      {&limited, "level", "fl:1", {}, kCantLevel},
      {&full, "reset", nullptr, {"TCL" + std::string(39, '0')}, ""},
      {&centre, "reset", nullptr, {"CTL00", "SWL00"}, ""},
      {&none, "reset", nullptr, {}, kCantReset},
      {&full, "mute", "sbl", {"CMT00000000000100000000000000"}, ""},
      {&full, "mute", "xx", {}, kCantMute},
      {&limited, "mute", "c", {}, kCantMute},
      {&none, "a", "on", {"SPA01"}, ""},
      {&none, "b", "off", {"SPB00"}, ""},
      {&none, "b", nullptr, {"SPB00"}, ""},
      {&full, "solo", "c", {}, kUnsupported},
  };
  for (const Case& c : cases) {
    // The command carries the "speakers" name, the action and the value.
    auto got = SpeakerCommands(*c.state, {"speakers", c.action, c.value});
    std::string what = c.action + " " + c.value.dump();
    // An empty error means success is expected.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << what;
    } else {
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), c.error) << what;
    }
  }
}

TEST(SoundTest, ToneKeys) {
  struct Case {
    std::string code, payload;
    std::optional<Json> want;
  };
  // "B00T+A" reads bass 0 through "00", "B" is too short, and TSW ignores a treble field.
  const Case cases[] = {
      {"TFR", "B+4T-2", Json{{"bass", 4}, {"treble", -2}, {"min", -10}, {"max", 10}}},
      {"ZTN", "B00T+A", Json{{"bass", 0}, {"treble", 10}, {"min", -10}, {"max", 10}}},
      {"TFR", "T-1", Json{{"treble", -1}, {"min", -10}, {"max", 10}}},
      {"TFR", "xx", std::nullopt},
      {"TFR", "B", std::nullopt},
      {"TSW", "B-3", Json{{"sub", -3}}},
      {"TSW", "T+1", std::nullopt},
      {"LTN", "02", Json{{"lateNight", 2}}},
      {"LTN", "x", std::nullopt},
      {"MOT", "01", Json{{"optimizer", true}}},
      {"MOT", "00", Json{{"optimizer", false}}},
      {"PWR", "01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ToneKeys(c.code, c.payload), c.want) << c.code << c.payload;
}

TEST(SoundTest, ToneCommands) {
  struct Case {
    bool zone2;
    std::string action;
    Json value;
    std::vector<std::string> want;
    std::string error;
  };
  // "+12" clamps to 10 ("+A"); sub rounds toward zero to even, -3 to -2 and 5 to 4; a number
  // beyond an int fails as "which setting?"; zone 2 has no sub, late night or optimizer.
  const Case cases[] = {
      {false, "set", "bass:+12", {"TFRB+A"}, ""},
      {false, "set", "treble:-3", {"TFRT-3"}, ""},
      {false, "set", "bass:0", {"TFRB00"}, ""},
      {false, "set", "sub:-3", {"TSWB-2"}, ""},
      {false, "set", "sub:5", {"TSWB+4"}, ""},
      {false, "set", "treble:x", {}, "which setting?"},
      {false, "set", "bass", {}, "which setting?"},
      {false, "set", "mid:1", {}, "which setting?"},
      {false, "set", "bass:99999999999", {}, "which setting?"},
      {true, "set", "bass:-4", {"ZTNB-4"}, ""},
      {true, "set", "sub:2", {}, kUnsupported},
      {false, "flat", nullptr, {"TFRB00", "TFRT00", "TSWB00"}, ""},
      {true, "flat", nullptr, {"ZTNB00", "ZTNT00"}, ""},
      {false, "latenight", 2.0, {"LTN02"}, ""},
      {false, "latenight", "3", {"LTN03"}, ""},
      {false, "latenight", 4.0, {}, "late night is off, low, high or auto"},
      {false, "latenight", 1.5, {}, "late night is off, low, high or auto"},
      {true, "latenight", 1.0, {}, kUnsupported},
      {false, "optimizer", "on", {"MOT01"}, ""},
      {false, "optimizer", "off", {"MOT00"}, ""},
      {true, "optimizer", "on", {}, kUnsupported},
      {false, "loud", nullptr, {}, kUnsupported},
  };
  for (const Case& c : cases) {
    auto got = ToneCommands(c.zone2, {"tone", c.action, c.value});
    std::string what = (c.zone2 ? "zone 2 " : "") + c.action + " " + c.value.dump();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << what;
    } else {
      // Failures compare the message text exactly.
      ASSERT_FALSE(got.has_value()) << what;
      EXPECT_EQ(got.error().message(), c.error) << what;
    }
  }
}

}  // namespace
}  // namespace tx::onkyo
