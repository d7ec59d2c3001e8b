// Tests of the process log: what start-up logs before the file opens.
#include "base/log.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/files/temp_dir.h"

namespace tx::log {
namespace {

// The logger is one per process, so one test covers its whole life: lines
// before Init are held (up to 64 KiB), written first into the file, and held
// only once.
TEST(LogTest, LinesBeforeTheFileOpensAreWrittenIntoItFirst) {
  Line("installed in /opt/tarnix");
  const std::string filler(1000, 'x');
  for (int i = 0; i < 70; i++) Line(fmt::format("filler {} {}", i, filler));
  testing::TempDir tmp;
  const std::string first = tmp.Sub("first.log"), second = tmp.Sub("second.log");
  ASSERT_TRUE(Init(first));
  Line("replacing the running hub 1.9.9 with 1.9.10");
  Flush();
  Result<std::string> text = fs::ReadFile(first);
  ASSERT_TRUE(text.has_value());
  size_t installed = text->find(" installed in /opt/tarnix\n");
  size_t replacing = text->find(" replacing the running hub 1.9.9 with 1.9.10\n");
  ASSERT_NE(installed, std::string::npos) << *text;
  ASSERT_NE(replacing, std::string::npos);
  EXPECT_LT(installed, replacing);
  // Held only up to the bound: the first fillers made it, the last did not.
  EXPECT_NE(text->find(" filler 0 "), std::string::npos);
  EXPECT_EQ(text->find(" filler 69 "), std::string::npos);
  EXPECT_LT(text->size(), 66u * 1024);

  // A log opened again starts empty: nothing is held twice.
  ASSERT_TRUE(Init(second));
  Line("second");
  Flush();
  text = fs::ReadFile(second);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("installed"), std::string::npos);
  EXPECT_NE(text->find(" second\n"), std::string::npos);
}

}  // namespace
}  // namespace tx::log
