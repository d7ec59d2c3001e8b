// JSON-RPC texts and records: addresses, bodies, answers, the shown title
// and subtitle, truncation and the seek time.
#include "drivers/kodi/jsonrpc.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace tx::kodi {
namespace {

TEST(JsonRpcTest, URLAndBody) {
  EXPECT_EQ(RPCURL("192.168.1.5", 0), "http://192.168.1.5:8080/jsonrpc");
  // An IPv6 host is wrapped in brackets before the port.
  EXPECT_EQ(RPCURL("fe80::1", 9090), "http://[fe80::1]:9090/jsonrpc");
  // The expected text is compact, with no spaces, and its keys come in the order id, jsonrpc,
  // method, params.
  EXPECT_EQ(RequestBody(7, "Application.SetVolume", {{"volume", 42}}),
            R"({"id":7,"jsonrpc":"2.0","method":"Application.SetVolume","params":{"volume":42}})");
}

TEST(JsonRpcTest, Answers) {
  struct Case {
    std::string body;
    std::string want_error;  // "" for success
    Json want;
    bool rpc;  // a JSON-RPC 2.0 answer: a result or a Kodi error
  };
  // A null result and an absent result both read as null. An error object fails with "Kodi: " and
  // its message whether or not "jsonrpc" is present. A non-object body fails.
  const Case cases[] = {
      {R"({"id":1,"jsonrpc":"2.0","result":"pong"})", "", "pong", true},
      {R"({"id":1,"jsonrpc":"2.0","result":null})", "", nullptr, true},
      {R"({"id":1,"jsonrpc":"2.0"})", "", nullptr, false},
      {R"({"error":{"code":-32601,"message":"Method not found."},"id":1,"jsonrpc":"2.0"})",
       "Kodi: Method not found.", nullptr, true},
      {R"({"error":{"code":-32601,"message":"Method not found."},"id":1})",
       "Kodi: Method not found.", nullptr, false},
      {R"({"error":"no","jsonrpc":"2.0"})", "bad answer from Kodi: \"error\" is not an object",
       nullptr, false},
      {R"({"detail":"Not Found"})", "", nullptr, false},
      {R"({})", "", nullptr, false},
      {R"({"jsonrpc":"1.0","result":"pong"})", "", "pong", false},
      {R"([1,2])", "bad answer from Kodi: not a JSON-RPC answer", nullptr, false},
  };
  for (const Case& c : cases) {
    bool rpc = !c.rpc;
    Result<Json> r = ReadAnswer(c.body, &rpc);
    EXPECT_EQ(r ? "" : r.error().message(), c.want_error) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.body;
    }
    EXPECT_EQ(rpc, c.rpc) << c.body;
  }
  // Text that is not JSON fails in parsing.
  EXPECT_FALSE(ReadAnswer("<html>"));
}

TEST(JsonRpcTest, ItemsShown) {
  struct Case {
    std::string name;
    Json result;
    std::string title, subtitle;
  };
  // When a fixture is missing, "" is parsed and fails, so the test records a failure and the
  // fixture falls back to a null Json.
  auto fixture = [](const std::string& name) {
    Result<std::string> text = fs::ReadFile(fs::Join(TX_KODI_FIXTURES, name));
    Result<Json> j = json::Parse(text ? *text : "");
    EXPECT_TRUE(j.has_value()) << name;
    return j ? *j : Json();
  };
  // Titles come from "title", else "label". Subtitles come from "showtitle", else the joined
  // artists. A null result gives both empty.
  const Case cases[] = {
      {"episode", fixture("player-getitem-episode.json")["result"], "The Ghost of Harrenhal",
       "Game of Thrones"},
      {"movie", fixture("player-getitem-movie.json")["result"],
       "Pirates of the Caribbean: At World's End", ""},
      {"song", fixture("player-getitem-song.json")["result"], "9 Crimes", "Damien Rice"},
      {"episode without a title",
       {{"item", {{"label", "S02E05"}, {"showtitle", "Show"}}}},
       "S02E05",
       "Show"},
      {"song by two", {{"item", {{"title", "Duet"}, {"artist", {"A", "B"}}}}}, "Duet", "A, B"},
      {"nothing", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    Result<Item> item = ReadItem(c.result);
    ASSERT_TRUE(item.has_value()) << c.name;
    EXPECT_EQ(Title(*item), c.title) << c.name;
    EXPECT_EQ(Subtitle(*item), c.subtitle) << c.name;
  }
  // An artist given as a single text rather than a list fails, as does a result that is not an
  // object.
  EXPECT_FALSE(ReadItem({{"item", {{"artist", "A"}}}}));
  EXPECT_FALSE(ReadItem("OK"));
}

TEST(JsonRpcTest, Records) {
  // Extra fields such as "name" are ignored.
  Result<AppProps> app = ReadAppProps({{"volume", 42.0}, {"muted", true}, {"name", "Kodi"}});
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->volume, 42);
  EXPECT_TRUE(app->muted);
  // A muted given as text fails the whole record.
  EXPECT_FALSE(ReadAppProps({{"muted", "yes"}}));

  Json live = {
      {"speed", 0.0},
      {"time", {{"hours", 1.0}, {"minutes", 2.0}, {"seconds", 5.0}, {"milliseconds", 500.0}}},
      {"totaltime", {{"hours", 0.0}, {"minutes", 0.0}, {"seconds", 0.0}, {"milliseconds", 0.0}}}};
  Result<PlayerProps> p = ReadPlayerProps(live);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->speed, 0);
  // 1 h, 2 min, 5 s and 500 ms make 3600 + 120 + 5 + 0.5 = 3725.5 seconds.
  EXPECT_EQ(p->time, 3725.5);
  EXPECT_EQ(p->total, 0);
  // Hours of 1.5 are not whole, so the time fails and the record with it.
  EXPECT_FALSE(ReadPlayerProps({{"time", {{"hours", 1.5}}}}));

  Result<std::optional<int64_t>> first =
      ReadFirstPlayer(Json::array({{{"playerid", 1.0}, {"type", "video"}}}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  // An empty player list succeeds with no player rather than failing.
  first = ReadFirstPlayer(Json::array());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, std::nullopt);
}

TEST(JsonRpcTest, TruncateAndSeekTime) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::optional<int64_t> want;
  };
  // -2^63 is the int64 minimum and fits, while 2^63 is one past the maximum and is refused.
  // Truncation goes toward zero.
  const Case cases[] = {
      {42.9, 42},
      {-3.5, -3},
      {0, 0},
      {9.2e18, 9200000000000000000},
      {9223372036854775808.0, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<int64_t>::min()},
      {1e300, std::nullopt},
      {inf, std::nullopt},
      {-inf, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Truncate(c.v), c.want) << c.v;
  // 3725 seconds splits into 1 hour, 2 minutes and 5 seconds.
  EXPECT_EQ(SeekTime(3725),
            Json({{"hours", 1}, {"milliseconds", 0}, {"minutes", 2}, {"seconds", 5}}));
  EXPECT_EQ(SeekTime(59),
            Json({{"hours", 0}, {"milliseconds", 0}, {"minutes", 0}, {"seconds", 59}}));
}

TEST(JsonRpcTest, Nav) {
  EXPECT_EQ(NavMethod("menu"), "Input.ContextMenu");
  EXPECT_EQ(NavMethod("ok"), "Input.Select");
  // "settings" is published in NavKeys but has no nav method; the driver sends it through
  // GUI.ActivateWindow instead.
  EXPECT_EQ(NavMethod("settings"), std::nullopt);
  EXPECT_EQ(NavMethod("search"), std::nullopt);
}

}  // namespace
}  // namespace tx::kodi
