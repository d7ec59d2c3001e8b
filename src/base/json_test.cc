/*
 * Checks json's writer, readers and number formatters against exact expected text, mostly through
 * tables of cases walked in a loop. The writer tests cover escaping, number forms, key order, the
 * three layouts, Raw values and nesting far past the readers' bound. The reader tests cover
 * refusal of NUL bytes, the depth bound and the value budget, along with the float conversion that
 * Parse applies. Each test builds its own values and shares no state with the others.
 */
#include "base/json.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tx::json {
namespace {

TEST(JsonWriteTest, Rules) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // Worked number cases: 1e-6 is still at or above the plain bound, so it prints as "0.000001".
  // 1e-7 comes out of to_chars as "1e-07", and its exponent's leading zero is then dropped. 1e21's
  // "+21" is left alone because only a negative exponent is trimmed.
  const Case cases[] = {
      {"whole float", 20.0, "20"},
      {"half", 0.5, "0.5"},
      {"negative", -3.0, "-3"},
      {"small plain", 1e-6, "0.000001"},
      {"below plain", 1e-7, "1e-7"},
      {"large plain", 1e20, "100000000000000000000"},
      {"exponent", 1e21, "1e+21"},
      {"shortest", 0.1, "0.1"},
      {"integer", 8765, "8765"},
      {"nan", std::nan(""), "null"},
      {"infinity", std::numeric_limits<double>::infinity(), "null"},
      {"html", "<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"escapes", "q\"\\\n\t\x01", "\"q\\\"\\\\\\n\\t\\u0001\""},
      {"line separator", "a\u2028b", "\"a\\u2028b\""},
      {"bad utf8",
       std::string("a\xff"
                   "b"),
       "\"a\\ufffdb\""},
      {"unicode kept", "café", "\"café\""},
      {"sorted keys", Json{{"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1}"},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
      {"null", nullptr, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(c.value), c.want) << c.name;
  }
}

// Set against the "sorted keys" case above, the same insertion order survives here, because
// OrderedJson keeps build order.
TEST(JsonWriteTest, OrderedKeepsFieldOrder) {
  OrderedJson v;
  v["z"] = 1;
  v["a"] = 2;
  EXPECT_EQ(Write(v), "{\"z\":1,\"a\":2}");
}

// The empty "meta" object goes through the leaf path, so it stays "{}" with no line break inside
// it.
TEST(JsonWriteTest, Layouts) {
  OrderedJson v;
  v["name"] = "Home";
  v["list"] = OrderedJson::array({1, 2});
  v["meta"] = OrderedJson::object();
  EXPECT_EQ(Write(v, Layout::kTabs),
            "{\n\t\"name\": \"Home\",\n\t\"list\": [\n\t\t1,\n\t\t2\n\t],\n\t\"meta\": {}\n}");
  EXPECT_EQ(Write(v, Layout::kTwoSpaces),
            "{\n  \"name\": \"Home\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"meta\": {}\n}");
}

// The raw text keeps its "1.50" digits and its key order, and only its whitespace changes. Its
// indentation continues from the depth of the outer value, which is why "z" sits two tabs in.
TEST(JsonWriteTest, RawKeepsTextAndIndents) {
  Json v = Json::object();
  v["values"] = Raw("{ \"z\" : [1.50, {}], \"a\":\"<\" }");
  EXPECT_EQ(Write(v), "{\"values\":{\"z\":[1.50,{}],\"a\":\"\\u003c\"}}");
  EXPECT_EQ(Write(v, Layout::kTabs),
            "{\n\t\"values\": {\n\t\t\"z\": [\n\t\t\t1.50,\n\t\t\t{}\n\t\t],\n\t\t\"a\": "
            "\"\\u003c\"\n\t}\n}");
}

// The parsed 30 and 1 become doubles, yet they are still written without a fraction, because
// FormatNumber prints the shortest plain form.
TEST(JsonParseTest, NumbersBecomeFloats) {
  auto v = Parse("{\"value\":30,\"list\":[1,2.5]}");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["value"].is_number_float());
  EXPECT_TRUE((*v)["list"][0].is_number_float());
  EXPECT_EQ(Write(*v), "{\"list\":[1,2.5],\"value\":30}");
}

TEST(JsonParseTest, BadTextIsAnError) {
  // A NUL byte ends nothing: what follows it is still text to refuse.
  const std::string nul(std::string("8\0e765", 6));
  // These texts cover a NUL inside a string and a NUL after a complete value; the NUL check runs
  // before parsing begins, so either form is refused.
  const std::vector<std::string> texts = {
      "{", "", "[1,", nul, std::string("{\"a\":\"x\0\"}", 10), std::string("1\0", 2)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Parse(text));
    EXPECT_FALSE(ParseOrdered(text));
  }
  // In "8\0e765" the NUL sits at byte 1.
  EXPECT_EQ(Parse(nul).error().message(), "invalid JSON: a NUL byte at 1");
}

// n levels of `open` and `close` around `inner`.
std::string Nested(int n, char open, char close, const std::string& inner = "") {
  return std::string(static_cast<size_t>(n), open) + inner +
         std::string(static_cast<size_t>(n), close);
}

TEST(JsonParseTest, NestingIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The enclosing object counts as one level, so it leaves room for only kMaxDepth - 1 arrays
  // inside it. The 32700 unclosed brackets fail on depth long before the reader reaches the end of
  // the text.
  for (const Case& c : std::vector<Case>{
           {Nested(kMaxDepth, '[', ']', "1"), true},
           {Nested(kMaxDepth + 1, '[', ']', "1"), false},
           {"{\"a\":" + Nested(kMaxDepth - 1, '[', ']') + "}", true},
           {"{\"a\":" + Nested(kMaxDepth, '[', ']') + "}", false},
           {Nested(20000, '[', ']'), false},
           {std::string(32700, '['), false},                        // unclosed as well
           {fmt::format("[\"{}\"]", std::string(100, '[')), true},  // brackets in a string
       }) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Result<Json> v = Parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    // The depth message is checked only where Depth shows the bound was passed; other failures
    // carry the reader's own error.
    if (!c.ok && Depth(c.text) > kMaxDepth) {
      EXPECT_NE(v.error().message().find("nested deeper than 64 levels"), std::string::npos)
          << v.error().message();
    }
    EXPECT_EQ(ParseOrdered(c.text).has_value(), c.ok);
  }
}

// Every scalar, container and key counts against the budget; the text is
// refused at the first value past it, before the rest is built.
TEST(JsonParseTest, ValuesAreBounded) {
  // This yields one array holding 100000 empty objects, which is 100001 values, well past
  // kMaxDeviceValues.
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += "{},";
  many.back() = ']';
  struct Case {
    std::string text;
    size_t max_values;
    bool ok;
  };
  // "[1,\"a\",null,true,{}]" holds 6 values. With a budget of 5, the counter starts at 6, and the
  // sixth value brings it down to 0, which stops the read.
  for (const Case& c : std::vector<Case>{
           {"[1,\"a\",null,true,{}]", 6, true},
           {"[1,\"a\",null,true,{}]", 5, false},
           {R"({"a":1,"b":[2]})", 6, true},  // object, 2 keys, 1, [ ], 2
           {R"({"a":1,"b":[2]})", 5, false},
           {"7", 1, true},
           {many, kMaxDeviceValues, false},
           {many, 0, true},  // no bound
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Result<Json> v = Parse(c.text, c.max_values);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().message(), "invalid JSON: too many values");
    }
  }
  // "[3]" holds exactly 2 values, so it fits a budget of 2.
  Result<Json> n = Parse("[3]", 2);
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE((*n)[0].is_number_float());  // numbers become floats as with Parse
}

TEST(JsonDepthTest, CountsTheFirstValue) {
  struct Case {
    std::string text;
    int want;
  };
  // Depth stops once the first value closes, so the second value in "[[1]] [[[[2]]]]" never
  // counts. An escaped quote does not end the string, so the "[" after it is not counted.
  for (const Case& c : std::vector<Case>{
           {"1", 0},
           {"\"[[\"", 0},
           {"[]", 1},
           {R"({"a":[{"b":[]}],"c":{}})", 4},
           {R"(["\"[", [1]])", 2},
           {"[[1]] [[[[2]]]]", 2},  // later values do not count
           {Nested(1000, '{', '}'), 1000},
       }) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Depth(c.text), c.want);
  }
}

TEST(JsonWriteTest, AnyNestingFitsTheStack) {
  // Far deeper than any reader accepts: the writer keeps its own stack.
  constexpr int kLevels = 100000;
  Json v = 1;
  for (int i = 0; i < kLevels; ++i) v = Json::array({std::move(v)});
  EXPECT_EQ(Write(v), Nested(kLevels, '[', ']', "1"));
  OrderedJson o = OrderedJson::object();
  // Each pass wraps the previous object under "k", which makes the innermost, empty "k" the oldest
  // value.
  for (int i = 0; i < 3; ++i) o = OrderedJson{{"k", std::move(o)}, {"n", i}};
  EXPECT_EQ(Write(o), R"({"k":{"k":{"k":{},"n":0},"n":1},"n":2})");
  EXPECT_EQ(Write(o, Layout::kTabs),
            "{\n\t\"k\": {\n\t\t\"k\": {\n\t\t\t\"k\": {},\n\t\t\t\"n\": 0\n\t\t},"
            "\n\t\t\"n\": 1\n\t},\n\t\"n\": 2\n}");
}

// Unlike FormatNumber, which writes "1e+21", FormatPlain writes all 22 digits.
TEST(JsonFormatTest, Plain) {
  EXPECT_EQ(FormatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(FormatPlain(20), "20");
  EXPECT_EQ(FormatPlain(0.5), "0.5");
}

}  // namespace
}  // namespace tx::json
