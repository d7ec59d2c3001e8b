// ECP texts and records: addresses, times, key texts, app ids and the
// captured answers.
#include "drivers/roku/ecp.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::roku {
namespace {

// Reads one captured answer from the fixture directory. A read or parse failure is recorded
// without stopping the test, and an empty XmlNode comes back, so the later checks fail on empty
// fields.
XmlNode Fixture(const std::string& name) {
  Result<std::string> text = fs::ReadFile(fs::Join(TX_ROKU_FIXTURES, name));
  EXPECT_TRUE(text.has_value()) << name;
  Result<XmlNode> root = ParseXml(text ? *text : "");
  EXPECT_TRUE(root.has_value()) << name;
  return root ? *root : XmlNode{};
}

// Port 0 takes the default 8060, and an IPv6 host gets brackets.
TEST(EcpTest, BaseURL) {
  EXPECT_EQ(BaseURL("192.168.1.20", 0), "http://192.168.1.20:8060");
  EXPECT_EQ(BaseURL("192.168.1.20", 9000), "http://192.168.1.20:9000");
  EXPECT_EQ(BaseURL("fe80::1", 0), "http://[fe80::1]:8060");
}

// The cases cover spacing on either side, the unit with or without a space, a bare number, and
// refusal of letters, negatives, "", the unit alone and another unit.
TEST(EcpTest, RokuMS) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1500 ms", 1.5},        {" 38813 ms ", 38.813}, {"0 ms", 0},
      {"250", 0.25},           {"12.5ms", 0.0125},     {"abc", std::nullopt},
      {"-5 ms", std::nullopt}, {"", std::nullopt},     {"ms", std::nullopt},
      {"5 s", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RokuMS(c.text), c.want) << c.text;
}

// "a b" shows a space sent as "+". 0xFF shows an invalid byte typed as U+FFFD, which is escaped to
// %EF%BF%BD. "~" stays unescaped.
TEST(EcpTest, TextKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a b", {"Lit_a", "Lit_+", "Lit_b"}},
      {"\xC3\xA9", {"Lit_%C3%A9"}},
      {"x\xFFy", {"Lit_x", "Lit_%EF%BF%BD", "Lit_y"}},
      {"1/~", {"Lit_1", "Lit_%2F", "Lit_~"}},
  };
  for (const Case& c : cases) EXPECT_EQ(TextKeys(c.text), c.want) << c.text;
}

// The 64-bit boundary: 9223372036854775807 is accepted and one more is refused. A sign alone,
// spaces, trailing letters and "Dev" are refused.
TEST(EcpTest, LaunchableID) {
  for (const char* ok : {"12", "0", "-5", "+7", "dev", "dev_app", "9223372036854775807"}) {
    EXPECT_TRUE(LaunchableID(ok)) << ok;
  }
  for (const char* bad : {"netflix", "", "+", "1 2", "12a", "9223372036854775808", "Dev"}) {
    EXPECT_FALSE(LaunchableID(bad)) << bad;
  }
}

// The checks include two nav names sharing one key, buffering reading as playing, and an empty
// state reading as stopped.
TEST(EcpTest, Tables) {
  EXPECT_EQ(NavKey("ok"), "Select");
  EXPECT_EQ(NavKey("menu"), "Info");
  EXPECT_EQ(NavKey("settings"), std::nullopt);
  EXPECT_EQ(MediaKey("prev"), "InstantReplay");
  EXPECT_EQ(MediaKey("seek"), std::nullopt);
  EXPECT_EQ(MediaState("buffer"), "playing");
  EXPECT_EQ(MediaState("pause"), "paused");
  EXPECT_EQ(MediaState("close"), "stopped");
  EXPECT_EQ(MediaState(""), "stopped");
  ASSERT_EQ(TVInputs().size(), 6u);
  EXPECT_EQ(TVInputs()[0].id, "InputTuner");
  EXPECT_EQ(TVInputs()[5].name, "AV");
}

// Parses real answers of a TV and a stick. The apps capture holds seven apps and three "tvin"
// inputs, and the final check shows that a list of only an input gives no options.
TEST(EcpTest, Captures) {
  DeviceInfo tv = ReadDeviceInfo(Fixture("device-info-7820x.xml"));
  EXPECT_EQ(tv.name, "58\" Onn Roku TV");
  EXPECT_EQ(tv.model, "100005844");
  EXPECT_EQ(tv.model_num, "7820X");
  EXPECT_EQ(tv.is_tv, "true");
  EXPECT_EQ(tv.power_mode, "PowerOn");
  DeviceInfo stick = ReadDeviceInfo(Fixture("device-info-3500x.xml"));
  EXPECT_EQ(stick.name, "My Roku Stick");
  EXPECT_EQ(stick.is_tv, "false");

  ActiveApp app = ReadActiveApp(Fixture("active-app-netflix.xml"));
  EXPECT_EQ(app.id, "12");
  EXPECT_EQ(app.name, "Netflix");
  MediaPlayer player = ReadMediaPlayer(Fixture("media-player-pluto-play.xml"));
  EXPECT_EQ(player.state, "play");
  EXPECT_EQ(player.position, "38813 ms");
  EXPECT_EQ(player.duration, "6496762 ms");

  std::vector<core::Option> apps = AppOptions(ReadApps(Fixture("apps-tv.xml")));
  ASSERT_EQ(apps.size(), 7u);  // the three TV inputs are left out
  EXPECT_EQ(apps[0].id, "11");
  EXPECT_EQ(apps[3].name, "MLB.TV\xC2\xAE");
  EXPECT_TRUE(AppOptions({{"tvinput.hdmi1", "tvin", "HDMI"}}).empty());
}

}  // namespace
}  // namespace tx::roku
