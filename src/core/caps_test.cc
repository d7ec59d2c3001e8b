/*
 * Table tests for OptionName and BrightnessLevel, one call per case checked against its expected
 * result.
 */
#include "core/caps.h"

#include <gtest/gtest.h>

namespace tx::core {
namespace {

TEST(OptionNameTest, Cases) {
  // The list mixes a non-object entry and a numeric id, so the cases cover skipping "odd",
  // case-folded matching ("2b" finds "2B") and id 7 matching "7".
  Json input = Json::parse(
      R"({"options":[{"id":"12","name":"TV"},{"id":"2B","name":"NET"},"odd",{"id":7,"name":"Seven"}]})");
  struct Case {
    Json cap;
    std::string id, want;
  };
  // The last three cases fall back to the id for a null map, an empty map and a non-array
  // "options".
  const Case cases[] = {
      {input, "12", "TV"},
      {input, "13", "13"},
      {input, "2b", "NET"},
      {input, "7", "Seven"},
      {Json(), "12", "12"},
      {Json::object(), "12", "12"},
      {Json{{"options", "x"}}, "12", "12"},
  };
  // The id is printed with a failure to show which case it was.
  for (const auto& c : cases) EXPECT_EQ(OptionName(c.cap, c.id), c.want) << c.id;
}

TEST(BrightnessLevelTest, Cases) {
  struct Case {
    std::string action;
    Json value;
    double current;
    int min, max, want;
  };
  // Up and down step 10 from current and clamp: 95 up in 1..100 gives 100, and 15 down in 10..100
  // gives 10. Set values are cut toward zero (99.99 gives 99), and a string or null value ends at
  // min.
  const Case cases[] = {
      {"up", nullptr, 40, 1, 100, 50},    {"up", nullptr, 95, 1, 100, 100},
      {"up", nullptr, 0, 10, 100, 10},    {"up", nullptr, 33.9, 1, 100, 43},
      {"down", nullptr, 60, 1, 100, 50},  {"down", nullptr, 5, 1, 100, 1},
      {"down", nullptr, 15, 10, 100, 10}, {"set", 55.7, 80, 1, 100, 55},
      {"set", 99.99, 0, 10, 100, 99},     {"set", 5, 80, 10, 100, 10},
      {"set", 0.5, 80, 1, 100, 1},        {"set", 250, 80, 1, 100, 100},
      {"set", 1e300, 0, 10, 100, 100},    {"set", -1e300, 0, 1, 100, 1},
      {"set", "50", 80, 10, 100, 10},     {"set", "abc", 80, 1, 100, 1},
      {"set", nullptr, 80, 10, 100, 10},  {"up", nullptr, 45, 1, 50, 50},
      {"set", 70, 0, 10, 50, 50},
  };
  for (const Case& c : cases) {
    // The cap is fixed; only the action and the value vary.
    Command cmd{"brightness", c.action, c.value};
    EXPECT_EQ(BrightnessLevel(cmd, c.current, c.min, c.max), c.want)
        << c.action << " " << c.value.dump() << " from " << c.current << " in " << c.min << ".."
        << c.max;
  }
}

}  // namespace
}  // namespace tx::core
