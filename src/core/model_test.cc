/*
 * Pins the exact JSON text that each writer produces, checks that each reader round-trips that
 * text, and checks that numbers in caps and command values become floats. Also covers how command
 * values coerce to text and number, registry order and replacement, and that ErrUnsupported keeps
 * its identity when wrapped.
 */
#include "core/model.h"

#include <gtest/gtest.h>

namespace tx::core {
namespace {

TEST(DeviceJsonTest, FieldsAndOmissions) {
  Device d;
  d.id = "onkyo-1";
  d.driver = "onkyo";
  d.kind = "receiver";
  d.name = "Receiver";
  d.host = "192.168.1.5";
  // Empty optional fields are missing, while room, host, online and an empty caps are always
  // present.
  EXPECT_EQ(Encode(d),
            "{\"id\":\"onkyo-1\",\"driver\":\"onkyo\",\"kind\":\"receiver\",\"name\":\"Receiver\","
            "\"room\":\"\",\"host\":\"192.168.1.5\",\"online\":false,\"caps\":{}}");
  d.model = "TX-NR676E";
  d.parent = "p";
  d.error = "Not answering.";
  d.hidden = true;
  d.hidden_apps = {"netflix"};
  d.caps["volume"] = Json{{"level", 20}, {"muted", false}};
  d.caps["text"] = Json::object();
  // The caps keys come out as "text" before "volume", although "volume" was set first: caps is
  // plain Json, so its keys are sorted.
  EXPECT_EQ(Encode(d),
            "{\"id\":\"onkyo-1\",\"driver\":\"onkyo\",\"kind\":\"receiver\",\"name\":\"Receiver\","
            "\"room\":\"\",\"model\":\"TX-NR676E\",\"host\":\"192.168.1.5\",\"parent\":\"p\","
            "\"online\":false,\"error\":\"Not answering.\",\"hidden\":true,"
            "\"hiddenApps\":[\"netflix\"],\"caps\":{\"text\":{},\"volume\":{\"level\":20,"
            "\"muted\":false}}}");
  auto back = DeviceFromJson(Json::parse(Encode(d)));
  ASSERT_TRUE(back);
  EXPECT_EQ(Encode(*back), Encode(d));
  // The integer 20 reads back as a float, yet the Encode text above matched, so a whole float is
  // written as "20".
  EXPECT_TRUE(back->caps["volume"]["level"].is_number_float());
}

TEST(DeviceJsonTest, DeepCopyMakesFloats) {
  Device d;
  d.caps["volume"]["level"] = 20;
  Device c = DeepCopy(d);
  EXPECT_TRUE(c.caps["volume"]["level"].is_number_float());
  // Changing the copy's caps leaves the original's integer 20 alone, which shows that the copy
  // shares nothing with it.
  c.caps["volume"]["level"] = 1.0;
  EXPECT_EQ(d.caps["volume"]["level"], 20);
}

TEST(CommandTest, Values) {
  struct Case {
    Json value;
    std::string text;
    double number;
    bool is_number;
  };
  // Text "5" gives "5" as text but is not a number, and 1e21 is spelled out in full rather than in
  // exponent form.
  const Case cases[] = {
      {20.0, "20", 20, true},
      {0.5, "0.5", 0.5, true},
      {-3.0, "-3", -3, true},
      {1e21, "1000000000000000000000", 1e21, true},
      {"abc", "abc", 0, false},
      {"5", "5", 0, false},
      {true, "", 0, false},
      {nullptr, "", 0, false},
      {Json::array({1}), "", 0, false},
      {Json::object(), "", 0, false},
      {5, "5", 5, true},
  };
  for (const auto& c : cases) {
    // Aggregate initialisation in field order: cap, action, then value.
    Command cmd{"volume", "set", c.value};
    EXPECT_EQ(cmd.StringValue(), c.text) << c.value.dump();
    auto [n, ok] = cmd.FloatValue();
    EXPECT_EQ(ok, c.is_number) << c.value.dump();
    EXPECT_EQ(n, c.number) << c.value.dump();
  }
}

TEST(CommandTest, FromJsonLeavesCapEmpty) {
  auto cmd = CommandFromJson(Json::parse("{\"action\":\"set\",\"value\":30}"));
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->cap, "");
  EXPECT_EQ(cmd->StringValue(), "30");
  // The 30 that was turned into a float is still written as 30.
  EXPECT_EQ(json::Write(ToJson(*cmd)), "{\"action\":\"set\",\"value\":30}");
  // An action that is not text fails the whole read.
  EXPECT_FALSE(CommandFromJson(Json::parse("{\"action\":5}")));
}

TEST(DeviceConfigTest, RoundTrip) {
  DeviceConfig c{"kodi-1", "kodi", "10.0.0.2", 0, "", {}};
  // Port 0, an empty name and an empty extra map are all left out.
  EXPECT_EQ(json::Write(ToJson(c)), "{\"id\":\"kodi-1\",\"driver\":\"kodi\",\"host\":\"10.0.0.2\"}");
  c.port = 8081;
  c.name = "Kodi";
  c.extra = {{"user", "kodi"}, {"mac", "aa"}};
  std::string text = json::Write(ToJson(c));
  EXPECT_EQ(text,
            "{\"id\":\"kodi-1\",\"driver\":\"kodi\",\"host\":\"10.0.0.2\",\"port\":8081,"
            "\"name\":\"Kodi\",\"extra\":{\"mac\":\"aa\",\"user\":\"kodi\"}}");
  auto back = DeviceConfigFromJson(Json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::Write(ToJson(*back)), text);
  // A port given as text is refused, not parsed.
  EXPECT_FALSE(DeviceConfigFromJson(Json::parse("{\"port\":\"80\"}")));
}

TEST(FoundTest, Json) {
  Found f{"onkyo", "10.0.0.3", 60128, "TX-NR676E", "", false, ""};
  EXPECT_EQ(json::Write(ToJson(f)),
            "{\"driver\":\"onkyo\",\"host\":\"10.0.0.3\",\"port\":60128,\"name\":\"TX-NR676E\","
            "\"added\":false}");
}

// A driver with nothing behind it: Attach always fails, and only Kind and Label carry values the
// registry test reads.
class FakeDriver : public Driver {
 public:
  FakeDriver(std::string kind, std::string label) : kind_(std::move(kind)), label_(std::move(label)) {}
  Result<std::shared_ptr<Instance>> Attach(const DeviceConfig&, Hub&) override {
    return Fail(Error("no"));
  }
  int DefaultPort() const override { return 1; }
  std::vector<Found> Discover(const Context&) override { return {}; }
  std::string Kind() const override { return kind_; }
  std::string Label() const override { return label_; }

 private:
  std::string kind_, label_;
};

TEST(RegistryTest, OrderAndReplacement) {
  // The registry is process-wide, so it is emptied before this test and again at its end to keep
  // other tests from seeing these drivers.
  ResetRegistryForTest();
  Register(std::make_shared<FakeDriver>("kodi", "Kodi"));
  Register(std::make_shared<FakeDriver>("lgtv", "LG"));
  Register(std::make_shared<FakeDriver>("kodi", "Kodi 2"));
  auto drivers = Drivers();
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0]->Kind(), "kodi");
  // The second "kodi" registration replaced the driver but kept first place ahead of "lgtv".
  EXPECT_EQ(drivers[0]->Label(), "Kodi 2");
  EXPECT_EQ(drivers[1]->Kind(), "lgtv");
  EXPECT_EQ(DriverByKind("lgtv")->Label(), "LG");
  EXPECT_EQ(DriverByKind("sonos"), nullptr);
  ResetRegistryForTest();
}

TEST(ErrUnsupportedTest, Text) {
  EXPECT_EQ(ErrUnsupported().message(), "this device doesn't support that");
  // A wrapped ErrUnsupported still matches the shared error through Is.
  EXPECT_TRUE(Wrapf(ErrUnsupported(), "volume").Is(ErrUnsupported()));
}

}  // namespace
}  // namespace tx::core
