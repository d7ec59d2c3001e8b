/*
 * Tests Slug against a table of inputs and checks that DefaultHubName is never empty or
 * "localhost". Most of the file checks the Config JSON codec. A sample Config that fills every
 * section is written, parsed, decoded and written again, and the two texts must match byte for
 * byte; then decoded fields and exact text fragments pin the key order and omission rules. Further
 * cases decode JSON over a defaults record to check that null and unknown keys keep defaults and
 * that wrong types fail, and a last test covers decoding activities and steps.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace tx::core {
namespace {

TEST(SlugTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Living Room TV", "living-room-tv"},
      {"192.168.1.20", "192-168-1-20"},
      {"  --Movie  Night!! ", "movie-night"},
      {"Café Bar", "caf-bar"},
      {"!!!", ""},
      {"Kitchen Echo 2", "kitchen-echo-2"},
      {"---", ""},
      {"", ""},
      {"ÉCOLE", "cole"},  // non-ASCII letters are separators
      {"\xe2\x84\xaa"
       "elvin",
       "kelvin"},                  // the Kelvin sign lower-cases to k
      {"\xc4\xb0zmir", "i-zmir"},  // capital dotted I: "i" and a combining dot
      {"a\xff"
       "b",
       "a-b"},  // bytes that are not UTF-8 separate too
      {"fe80::1%eth0", "fe80-1-eth0"},
  };
  // Streaming the input makes a failing row name itself.
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(DefaultHubNameTest, NeverEmptyOrLocalhost) {
  std::string name = DefaultHubName();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, "localhost");
}

Config Sample() {
  Config c;
  c.name = "Den <1>";
  c.port = 9000;
  c.allowed_origins = {"https://a.example", "http://b.example:8080"};
  Token t;
  t.id = "0123456789ab";
  t.name = "phone";
  // The hash is 64 hex digits, the length of a SHA-256 in hexadecimal.
  t.hash = std::string(64, 'f');
  t.created = Time::FromUnixNanos(1'700'000'000'123'000'000);
  c.tokens.push_back(t);  // last_used stays the zero time
  DeviceConfig d;
  d.id = "lgtv-192-168-1-20";
  d.driver = "lgtv";
  d.host = "192.168.1.20";
  // extra holds text values only; the decode cases below expect a number there to fail.
  d.extra = {{"key", "k1"}, {"mac", "aa:bb"}};
  c.devices.push_back(d);
  DeviceConfig e;
  e.id = "kodi-den-9090";
  e.driver = "kodi";
  e.host = "den";
  e.port = 9090;
  e.name = "Den Kodi";
  c.devices.push_back(e);
  c.meta["lgtv-192-168-1-20"] = {"TV", "Den", true, {"netflix", "youtube"}};
  // An all-default meta entry must still be written, as {}, as checked below.
  c.meta["kodi-den-9090"] = {};
  c.remote = {"kodi-den-9090", "lgtv-192-168-1-20"};
  // user and device are left empty so that the spotify fragment below shows them omitted.
  c.spotify = {"cid", "rt", "", "me@example.com", ""};
  // z comes before a on purpose, to show that raw text keeps the order it was sent in; "Empty" has
  // null values.
  c.presets["onkyo-x"] = {{"Movie", json::Raw(R"({"z":1,"a":[true,null,"x"]})")},
                          {"Empty", Json()}};
  Activity a;
  a.id = "movie-night";
  a.name = "Movie Night";
  a.video = "lgtv-192-168-1-20";
  a.steps = {{"lgtv-192-168-1-20", "power", "on", Json()},
             {"onkyo-x", "volume", "set", Json(30.0)}};
  c.activities.push_back(a);
  Activity b;
  b.id = "off";
  b.name = "Off";
  c.activities.push_back(b);
  c.places["192.168.1.0/24"] = "Home";
  return c;
}

// Writing, reading and writing again gives the same bytes, and the decoded
// record holds what was written.
TEST(ConfigJsonTest, RoundTrip) {
  Config c = Sample();
  // Tab layout is used so that the fragment checks below can match exact indentation.
  std::string first = json::Write(ToJson(c), json::Layout::kTabs);
  Result<OrderedJson> parsed = json::ParseOrdered(first);
  ASSERT_TRUE(parsed) << parsed.error().message();
  Result<Config> back = ConfigFromJson(*parsed, Config{});
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the second write with the first proves that decoding loses nothing ToJson writes.
  EXPECT_EQ(json::Write(ToJson(*back), json::Layout::kTabs), first);

  EXPECT_EQ(back->name, "Den <1>");
  EXPECT_EQ(back->port, 9000);
  ASSERT_EQ(back->tokens.size(), 1u);
  EXPECT_EQ(back->tokens[0].created, c.tokens[0].created);
  EXPECT_TRUE(back->tokens[0].last_used.IsZero());
  ASSERT_EQ(back->devices.size(), 2u);
  EXPECT_EQ(back->devices[1].port, 9090);
  EXPECT_EQ(back->devices[0].extra, c.devices[0].extra);
  EXPECT_EQ(back->meta["lgtv-192-168-1-20"].hidden_apps, c.meta["lgtv-192-168-1-20"].hidden_apps);
  // Preset values keep the text as sent, key order included.
  ASSERT_EQ(back->presets["onkyo-x"].size(), 2u);
  EXPECT_EQ(json::RawText(back->presets["onkyo-x"][0].values), R"({"z":1,"a":[true,null,"x"]})");
  EXPECT_TRUE(back->presets["onkyo-x"][1].values.is_null());
  ASSERT_EQ(back->activities.size(), 2u);
  EXPECT_EQ(back->activities[0].steps[1].value, Json(30.0));
  EXPECT_TRUE(back->activities[0].steps[0].value.is_null());
  EXPECT_EQ(back->places, c.places);

  // Record keys in field order; the omission rules of each record.
  EXPECT_NE(first.find("\"name\": \"Den \\u003c1\\u003e\",\n\t\"port\": 9000,\n"
                       "\t\"allowed_origins\": ["),
            std::string::npos);
  EXPECT_NE(first.find("\"lastUsed\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(first.find("\"kodi-den-9090\": {}"), std::string::npos);
  EXPECT_NE(first.find("\"spotify\": {\n\t\t\"clientId\": \"cid\",\n\t\t\"refreshToken\": \"rt\",\n"
                       "\t\t\"email\": \"me@example.com\"\n\t}"),
            std::string::npos);
  // Five tabs deep: top level, presets, device, list and preset object.
  EXPECT_NE(first.find("\"values\": {\n\t\t\t\t\t\"z\": 1,"), std::string::npos);
  EXPECT_NE(first.find("\"name\": \"Off\",\n\t\t\t\"steps\": []"), std::string::npos);
  // Sample sets no icon, so the key must not appear at all.
  EXPECT_EQ(first.find("\"icon\""), std::string::npos);
}

TEST(ConfigJsonTest, OptionalSectionsOnlyWhenNonEmpty) {
  Config c;
  c.name = "x";
  OrderedJson j = ToJson(c);
  std::vector<std::string> keys;
  // Iteration order of the ordered object is the write order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "port", "allowed_origins", "tokens", "devices",
                                            "meta", "remote", "spotify"}));
  // Write without a layout gives compact text, which pins null lists and the {} records in one
  // string.
  EXPECT_EQ(json::Write(j),
            R"({"name":"x","port":8765,"allowed_origins":null,"tokens":null,"devices":null,)"
            R"("meta":{},"remote":{"audio":"","video":""},"spotify":{}})");
}

TEST(ConfigJsonTest, DecodeOverDefaults) {
  Config defaults;
  defaults.name = "Home";
  defaults.places["10.0.0.0/8"] = "Work";
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // The error cases each put one wrong type at a different depth, from the top level down to a
  // step, a device extra and a preset list.
  const Case cases[] = {
      {"empty object keeps defaults", "{}", true},
      {"nulls keep defaults", R"({"name":null,"port":null,"devices":null,"places":null})", true},
      {"unknown keys ignored", R"({"colour":"red","nested":{"a":[1]}})", true},
      {"name wrong type", R"({"name":5})", false},
      {"port as text", R"({"port":"8765"})", false},
      {"port not whole", R"({"port":80.5})", false},
      {"devices not a list", R"({"devices":{}})", false},
      {"device extra not text", R"({"devices":[{"id":"a","extra":{"mac":1}}]})", false},
      {"token time bad", R"({"tokens":[{"id":"a","created":"yesterday"}]})", false},
      {"meta hidden not bool", R"({"meta":{"a":{"hidden":"yes"}}})", false},
      {"remote not object", R"({"remote":"a"})", false},
      {"step not object", R"({"activities":[{"id":"a","steps":[1]}]})", false},
      {"places value not text", R"({"places":{"10.0.0.0/8":1}})", false},
      {"presets not lists", R"({"presets":{"a":{}}})", false},
      {"top level not object", "[]", false},
  };
  for (const auto& c : cases) {
    Result<OrderedJson> j = json::ParseOrdered(c.text);
    ASSERT_TRUE(j) << c.name;
    Result<Config> got = ConfigFromJson(*j, defaults);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // Only successful cases check defaults, since nulls and unknown keys must leave name, port and
    // places alone.
    if (got && c.ok) {
      EXPECT_EQ(got->name, "Home") << c.name;
      EXPECT_EQ(got->port, 8765) << c.name;
      EXPECT_EQ(got->places, defaults.places) << c.name;
    }
  }
}

TEST(ActivityFromJsonTest, ReadsStepsWithFloatValues) {
  Result<Json> j =
      json::Parse(R"({"id":"a","name":"A","icon":"film","steps":[{"device":"d","cap":"volume",)"
                  R"("action":"set","value":{"level":30}}]})");
  ASSERT_TRUE(j);
  Result<Activity> a = ActivityFromJson(*j);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->icon, "film");
  ASSERT_EQ(a->steps.size(), 1u);
  // An integer 30 in the input must come back as a float.
  EXPECT_TRUE(a->steps[0].value["level"].is_number_float());
  // A non-object activity and a step whose device is a number are both rejected.
  EXPECT_FALSE(ActivityFromJson(Json::array()));
  EXPECT_FALSE(StepFromJson(Json{{"device", 1}}));
}

}  // namespace
}  // namespace tx::core
