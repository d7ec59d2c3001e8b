#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/entry.h"

namespace tx::app {
namespace {

TEST(PairCodeTextTest, Table) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{
           {"A browser", "\n  Pairing code for A browser:   123 456\n  (valid 5 minutes)\n\n"},
           {"Café ☕", "\n  Pairing code for Café ☕:   123 456\n  (valid 5 minutes)\n\n"},
           // A name cannot move the cursor, clear the screen or fake a line.
           {"x\x1b[2J\r\n  Pairing code for y:   000 000\xc2\x9b",
            "\n  Pairing code for x?[2J??  Pairing code for y:   000 000?:   123 456\n"
            "  (valid 5 minutes)\n\n"},
           {"bad\xff", "\n  Pairing code for bad?:   123 456\n  (valid 5 minutes)\n\n"},
       }) {
    EXPECT_EQ(PairCodeText("123456", c.name), c.want);
  }
}

}  // namespace
}  // namespace tx::app
