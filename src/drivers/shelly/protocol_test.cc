// The "/shelly" answer and what it tells, the status answers, the paths and
// the brightness levels of commands.
#include "drivers/shelly/protocol.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::shelly {
namespace {

// A decoding failure marks the test as failed but still returns JSON null, so the case runs on and
// ParseInfo sees an empty answer.
Json Parse(const std::string& text) {
  Result<Json> j = json::Parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// The "/shelly" member of a device dump, or the whole file.
Json FixtureInfo(const std::string& name) {
  // A file that cannot be read marks the test failed and is treated as "{}", which makes the
  // fixture case fail on Known.
  Result<std::string> text = fs::ReadFile(fs::Join(TX_SHELLY_FIXTURES, name));
  EXPECT_TRUE(text.has_value()) << name;
  Json dump = Parse(text ? *text : "{}");
  // Fixtures are either whole device dumps with the "/shelly" answer under "shelly", or that
  // answer alone.
  return dump.contains("shelly") ? dump["shelly"] : dump;
}

TEST(ProtocolTest, BaseURL) {
  EXPECT_EQ(BaseURL("192.168.1.30", 0), "http://192.168.1.30:80");
  EXPECT_EQ(BaseURL("192.168.1.30", 8080), "http://192.168.1.30:8080");
  // An IPv6 host must be bracketed so the port's colon stays apart from the address.
  EXPECT_EQ(BaseURL("fe80::1", 0), "http://[fe80::1]:80");
}

TEST(ProtocolTest, Fixtures) {
  struct Case {
    std::string file;
    bool dimmer;
    bool gen2;
    std::string model;
    std::string name;
    bool password;
  };
  // The Bulb Duo's type says neither "dim" nor "bulb", so it is not a dimmer from its answer
  // alone; the dimmer fixtures show that first-generation "SHDM" and third-generation "Dimmer"
  // apps both match.
  const Case cases[] = {
      {"gen1-shellyplug-s-4022D88349C4.json", false, false, "SHPLG-S", "", false},
      {"gen1-shellydimmer2-98CDAC0D01BB.json", true, false, "SHDM-2", "", true},
      {"gen1-shellybulbduo-34945479CFA4.json", false, false, "SHBDUO-1", "", false},
      {"gen2-shellyplus1pm-441793D69718.json", false, true, "Plus1PM", "1PM Plus", false},
      {"gen2-shellyplusplugs-E86BEAEAA000.json", false, true, "PlusPlugS", "PlugS Plus", false},
      {"gen2-shellyplus2pm-shelly.json", false, true, "Plus2PM", "Shelly Plus 2PM", true},
      {"gen3-shellyddimmerg3-84FCE636832C.json", true, true, "DDimmerG3", "DALI Dimmer Gen3",
       false},
  };
  for (const Case& c : cases) {
    Result<Info> in = ParseInfo(FixtureInfo(c.file));
    ASSERT_TRUE(in.has_value()) << c.file << ": " << in.error().message();
    EXPECT_TRUE(Known(*in)) << c.file;
    EXPECT_EQ(IsDimmer(*in), c.dimmer) << c.file;
    EXPECT_EQ(IsGen2(*in), c.gen2) << c.file;
    EXPECT_EQ(ModelOf(*in), c.model) << c.file;
    EXPECT_EQ(in->name, c.name) << c.file;
    // Either generation's login flag counts as a password.
    EXPECT_EQ(in->auth || in->auth_en, c.password) << c.file;
  }
}

TEST(ProtocolTest, Dimmer) {
  struct Case {
    std::string type;
    std::string app;
    bool dimmer;
  };
  // Edge cases of the joined text: "xsh" with "dmx" gives "xshdmx", which matches nothing;
  // "SHVIN-1" with "RGBW" matches on the app; "SHBLB-1" has "blb", not "bulb"; empty type and app
  // are not a dimmer.
  const Case cases[] = {
      {"shdm-2", "", true},     {"SHDM-1", "", true},      {"SHRGBW2", "", true},
      {"", "PlusDimmer", true}, {"", "bulb", true},        {"SHBLB-1", "", false},
      {"", "ColorBulb", true},  {"SHSW-1", "", false},     {"SHPLG-S", "", false},
      {"", "Plus1PM", false},   {"xsh", "dmx", false},     {"SHS", "DIMx", true},
      {"", "", false},          {"SHVIN-1", "RGBW", true},
  };
  for (const Case& c : cases) {
    Info in;
    in.type = c.type;
    in.app = c.app;
    EXPECT_EQ(IsDimmer(in), c.dimmer) << c.type << "/" << c.app;
  }
}

TEST(ProtocolTest, ParseInfo) {
  struct Case {
    std::string text;
    bool ok;
    std::string type;
    int gen;
    std::string name;
  };
  // Nulls and unknown keys keep defaults; a text "2", a fractional 2.5, a number for a text key, a
  // text for a flag and an array for a name are each type errors, as are answers that are arrays
  // or bare strings.
  const Case cases[] = {
      {R"({"type":"SHSW-1","auth":false})", true, "SHSW-1", 0, ""},
      // An unnamed second-generation device says "name": null.
      {R"({"name":null,"gen":2,"app":"Plus1","auth_en":false,"auth_domain":null})", true, "", 2,
       ""},
      {R"({"type":null,"gen":null,"auth":null})", true, "", 0, ""},
      {"null", true, "", 0, ""},
      {"{}", true, "", 0, ""},
      {R"({"gen":"2"})", false, "", 0, ""},
      {R"({"gen":2.5})", false, "", 0, ""},
      {R"({"type":5})", false, "", 0, ""},
      {R"({"auth":"yes"})", false, "", 0, ""},
      {R"({"name":["x"]})", false, "", 0, ""},
      {"[]", false, "", 0, ""},
      {"\"SHSW-1\"", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    Result<Info> in = ParseInfo(Parse(c.text));
    ASSERT_EQ(in.has_value(), c.ok) << c.text;
    if (!in) continue;
    EXPECT_EQ(in->type, c.type) << c.text;
    EXPECT_EQ(in->gen, c.gen) << c.text;
    EXPECT_EQ(in->name, c.name) << c.text;
  }
  // "{}" parses without error but says nothing, so it is not known.
  EXPECT_FALSE(Known(*ParseInfo(Parse("{}"))));
}

TEST(ProtocolTest, Extras) {
  struct Case {
    std::map<std::string, std::string> extra;
    int gen;
    std::string type;
  };
  // A "gen" that is not a whole number, has trailing characters or is empty reads as 0; missing
  // keys give empty text.
  const Case cases[] = {
      {{}, 0, ""},
      {{{"gen", "2"}, {"type", ""}, {"app", "Plus1"}}, 2, ""},
      {{{"gen", "x"}, {"type", "SHDM-2"}}, 0, "SHDM-2"},
      {{{"gen", "2x"}}, 0, ""},
      {{{"gen", ""}}, 0, ""},
  };
  for (const Case& c : cases) {
    Info in = FromExtras(c.extra);
    EXPECT_EQ(in.gen, c.gen);
    EXPECT_EQ(in.type, c.type);
  }
  Info in;
  in.gen = 3;
  in.type = "";
  in.app = "DDimmerG3";
  // Name is set only to show that ToExtras leaves it out.
  in.name = "not cached";
  std::map<std::string, std::string> want = {{"gen", "3"}, {"type", ""}, {"app", "DDimmerG3"}};
  EXPECT_EQ(ToExtras(in), want);
  // App survives the round trip through the stored map.
  EXPECT_EQ(FromExtras(ToExtras(in)).app, "DDimmerG3");
}

// Later generations are identified by app, first-generation ones by type; gen 0 and 1 both build
// first-generation devices.
Info Device(int gen, bool dimmer) {
  Info in;
  in.gen = gen;
  if (gen >= 2) {
    in.app = dimmer ? "PlusDimmer" : "PlusPlugS";
  } else {
    in.type = dimmer ? "SHDM-2" : "SHSW-1";
  }
  return in;
}

TEST(ProtocolTest, Paths) {
  struct Case {
    int gen;
    bool dimmer;
    bool on;
    int level;
    std::string status;
    std::string set;
  };
  // A first-generation relay given level 30 drops the brightness; the query keys come out sorted,
  // so "brightness" precedes "id" and "turn".
  const Case cases[] = {
      {1, true, true, 50, "/light/0", "/light/0?brightness=50&turn=on"},
      {0, true, true, 0, "/light/0", "/light/0?turn=on"},
      {1, false, false, 0, "/relay/0", "/relay/0?turn=off"},
      {1, false, true, 30, "/relay/0", "/relay/0?turn=on"},
      {2, false, false, 0, "/rpc/Switch.GetStatus?id=0", "/rpc/Switch.Set?id=0&on=false"},
      {2, true, true, 50, "/rpc/Light.GetStatus?id=0", "/rpc/Light.Set?brightness=50&id=0&on=true"},
      {3, true, false, 0, "/rpc/Light.GetStatus?id=0", "/rpc/Light.Set?id=0&on=false"},
  };
  for (const Case& c : cases) {
    Info in = Device(c.gen, c.dimmer);
    EXPECT_EQ(StatusPath(in), c.status);
    EXPECT_EQ(SetPath(in, c.on, c.level), c.set);
  }
}

TEST(ProtocolTest, ParseReading) {
  struct Case {
    int gen;
    std::string text;
    bool ok;
    bool on;
    int brightness;
  };
  // The first-generation "output" case reads off because only "ison" is read there; null
  // brightness reads 0; "on" and "50" as texts are errors.
  const Case cases[] = {
      {1, R"({"ison":true,"brightness":40,"source":"http"})", true, true, 40},
      {1, R"({"ison":false})", true, false, 0},
      {1, R"({"output":true})", true, false, 0},
      {2, R"({"id":0,"output":true,"apower":0})", true, true, 0},
      {2, R"({"output":true,"brightness":null})", true, true, 0},
      {2, R"({"output":"on"})", false, false, 0},
      {2, R"({"output":true,"brightness":"50"})", false, false, 0},
      {1, "[true]", false, false, 0},
  };
  for (const Case& c : cases) {
    // Every device here dims, so the status key depends on the generation only.
    Result<Reading> r = ParseReading(Device(c.gen, true), Parse(c.text));
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->on, c.on) << c.text;
    EXPECT_EQ(r->brightness, c.brightness) << c.text;
  }
}

TEST(ProtocolTest, CommandLevel) {
  struct Case {
    std::string action;
    Json value;
    double current;
    int want;
  };
  // Worked values: up from 95 is 105, clamped to 100; up from 33.9 is 43.9, cut to 43; down from 5
  // is -5, clamped to 1; set 0.5 cuts to 0 and clamps to 1; "abc", "50" and null count as 0, so 1.
  const Case cases[] = {
      {"up", nullptr, 95, 100}, {"up", nullptr, 40, 50},   {"up", nullptr, 0, 10},
      {"down", nullptr, 5, 1},  {"down", nullptr, 60, 50}, {"down", nullptr, 0, 1},
      {"set", 0.5, 80, 1},      {"set", 250, 80, 100},     {"set", "abc", 80, 1},
      {"set", 55.7, 80, 55},    {"set", "50", 80, 1},      {"set", -20, 80, 1},
      {"set", nullptr, 80, 1},  {"up", nullptr, 33.9, 43}, {"set", 1e300, 0, 100},
  };
  for (const Case& c : cases) {
    core::Command cmd{"brightness", c.action, c.value};
    EXPECT_EQ(CommandLevel(cmd, c.current), c.want) << c.action << " " << c.value.dump();
  }
}

}  // namespace
}  // namespace tx::shelly
