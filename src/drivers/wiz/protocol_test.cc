// Requests, replies, pilot answers, module names, the dimming of brightness
// commands and the finds of discovery answers.
#include "drivers/wiz/protocol.h"

#include <gtest/gtest.h>

namespace tx::wiz {
namespace {

TEST(ProtocolTest, Request) {
  EXPECT_EQ(Request("getSystemConfig"), R"({"method":"getSystemConfig","params":{}})");
  // This 40-byte size is also what the namespace test expects each broadcast datagram to have.
  EXPECT_EQ(Request("getSystemConfig").size(), 40u);
  // The keys come out sorted, "dimming" before "state", whatever order the params were given in.
  EXPECT_EQ(Request("setPilot", {{"state", true}, {"dimming", 55}}),
            R"({"method":"setPilot","params":{"dimming":55,"state":true}})");
}

TEST(ProtocolTest, ParseReply) {
  struct Case {
    std::string text;
    bool ok;
    Json result;
    std::optional<std::string> error;
  };
  // Traced: an extra "env" is ignored; no "result" gives null; null "result" and "error" act as
  // absent; an error without "message" gives ""; an empty message with "result":{} keeps the empty
  // object; a text "error", a numeric "message", an array, truncated JSON and empty text all fail.
  const Case cases[] = {
      {R"({"method":"getPilot","env":"pro","result":{"state":true}})", true, {{"state", true}}, {}},
      {R"({"method":"setPilot"})", true, nullptr, {}},
      {R"({"result":null,"error":null})", true, nullptr, {}},
      {R"({"error":{"code":-32600,"message":"bad"}})", true, nullptr, "bad"},
      {R"({"error":{"code":-32600}})", true, nullptr, ""},
      {R"({"error":{"message":""},"result":{}})", true, Json::object(), ""},
      {R"({"error":"bad"})", false, nullptr, {}},
      {R"({"error":{"message":5}})", false, nullptr, {}},
      {R"([1])", false, nullptr, {}},
      {R"({"method":"getPilot","result":)", false, nullptr, {}},
      {"", false, nullptr, {}},
  };
  for (const Case& c : cases) {
    Result<Reply> r = ParseReply(c.text);
    // ASSERT so a wrong success flag stops before the reply is read.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->result, c.result) << c.text;
    EXPECT_EQ(r->error, c.error) << c.text;
  }
}

TEST(ProtocolTest, Module) {
  EXPECT_TRUE(IsPlug("ESP10_SOCKET_06"));
  EXPECT_TRUE(IsPlug("esp_Socket"));
  EXPECT_FALSE(IsPlug("ESP01_SHRGB_03"));
  EXPECT_FALSE(IsPlug(""));
  EXPECT_EQ(ModuleName({{"moduleName", "ESP01_SHRGB_03"}, {"mac", "a8bb"}}), "ESP01_SHRGB_03");
  // 5 is not a text, so Text fails and ModuleName gives "".
  EXPECT_EQ(ModuleName({{"moduleName", 5}}), "");
  // Null and array results give "" through Member finding nothing, without a type failure.
  EXPECT_EQ(ModuleName(nullptr), "");
  EXPECT_EQ(ModuleName(Json::array()), "");
}

TEST(ProtocolTest, ParsePilot) {
  struct Case {
    Json result;
    bool ok;
    std::optional<bool> state;
    std::optional<int> dimming;
  };
  // 40.0 counts as the whole number 40 and "temp" is ignored; a null "dimming" stays unset; 40.5,
  // the text "40", "on" for state and an array all fail.
  const Case cases[] = {
      {{{"state", true}, {"dimming", 40.0}, {"temp", 2700}}, true, true, 40},
      {{{"state", false}}, true, false, {}},
      {{{"dimming", nullptr}}, true, {}, {}},
      {nullptr, true, {}, {}},
      {{{"state", "on"}}, false, {}, {}},
      {{{"dimming", 40.5}}, false, {}, {}},
      {{{"dimming", "40"}}, false, {}, {}},
      {Json::array(), false, {}, {}},
  };
  for (const Case& c : cases) {
    Result<Pilot> p = ParsePilot(c.result);
    ASSERT_EQ(p.has_value(), c.ok) << c.result.dump();
    if (!p) continue;
    EXPECT_EQ(p->state, c.state) << c.result.dump();
    EXPECT_EQ(p->dimming, c.dimming) << c.result.dump();
  }
}

TEST(ProtocolTest, CommandDimming) {
  struct Case {
    std::string action;
    Json value;
    double current;
    int want;
  };
  // Traced: down from 15 is 5, clamped to 10; up from 95 is 105, clamped to 100; up from 0 is 10;
  // set 55.7 cuts to 55 and 99.99 to 99; the text "50" and null count as 0, clamped to 10; 250
  // clamps to 100; -1e300 clamps to 10.
  const Case cases[] = {
      {"down", nullptr, 15, 10}, {"up", nullptr, 95, 100},  {"up", nullptr, 0, 10},
      {"up", nullptr, 50, 60},   {"down", nullptr, 60, 50}, {"set", 55.7, 80, 55},
      {"set", "50", 80, 10},     {"set", 5, 80, 10},        {"set", 250, 80, 100},
      {"set", nullptr, 80, 10},  {"set", 99.99, 0, 99},     {"set", -1e300, 0, 10},
  };
  for (const Case& c : cases) {
    core::Command cmd{"brightness", c.action, c.value};
    EXPECT_EQ(CommandDimming(cmd, c.current), c.want) << c.action << " " << c.value.dump();
  }
}

TEST(ProtocolTest, Finds) {
  auto answer = [](const std::string& host, const std::string& body) {
    return netutil::Datagram{body, host, kPort};
  };
  const std::string bulb = R"({"result":{"mac":"a8bb50000001","moduleName":"ESP01_SHRGB_03"}})";
  const std::string plug = R"({"result":{"mac":"a8bb50000002","moduleName":"ESP10_SOCKET_06"}})";
  const std::string no_mac = R"({"result":{"moduleName":"ESP01_SHRGB_03"}})";
  std::vector<core::Found> found = Finds({
      answer("10.0.0.5", bulb), answer("10.0.0.5", plug),  // a second answer of one sender
      answer("10.0.0.6", no_mac), answer("10.0.0.7", "garbage"),
      answer("10.0.0.7", R"({"result":{"mac":"","moduleName":"x"}})"),
      answer("10.0.0.7", R"({"result":{"mac":5}})"), answer("10.0.0.7", R"({"result":[1]})"),
      answer("10.0.0.8", plug),
      answer("10.0.0.7", plug),  // taken from its first answer that counts
  });
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].driver, "wiz");
  EXPECT_EQ(found[0].host, "10.0.0.5");
  EXPECT_EQ(found[0].port, 38899);
  EXPECT_EQ(found[0].name, "WiZ light");
  EXPECT_EQ(found[0].model, "ESP01_SHRGB_03");
  EXPECT_EQ(found[1].host, "10.0.0.8");
  EXPECT_EQ(found[1].name, "WiZ plug");
  EXPECT_EQ(found[1].model, "ESP10_SOCKET_06");
  EXPECT_EQ(found[2].host, "10.0.0.7");
  // An answer without a mac never yields a find, even as the only one.
  EXPECT_TRUE(Finds({answer("10.0.0.6", no_mac)}).empty());
}

}  // namespace
}  // namespace tx::wiz
