#include "core/caps.h"

#include <gtest/gtest.h>

namespace tx::core {
namespace {

TEST(OptionNameTest, Cases) {
  Json input = Json::parse(R"({"options":[{"id":"12","name":"TV"},{"id":"2B","name":"NET"},"odd",{"id":7,"name":"Seven"}]})");
  struct Case {
    Json cap;
    std::string id, want;
  };
  const Case cases[] = {
      {input, "12", "TV"},
      {input, "13", "13"},
      {input, "2b", "NET"},
      {input, "7", "Seven"},
      {Json(), "12", "12"},
      {Json::object(), "12", "12"},
      {Json{{"options", "x"}}, "12", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(OptionName(c.cap, c.id), c.want) << c.id;
}

}  // namespace
}  // namespace tx::core
