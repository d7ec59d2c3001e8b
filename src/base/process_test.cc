#include "base/process.h"

#include <gtest/gtest.h>

namespace tx {
namespace {

TEST(ProcessTest, WindowsCommandLines) {
  const std::string program = "C:\\Windows\\system32\\reg.exe";
  EXPECT_EQ(
      WindowsCommandLine(program, {.program = "reg", .args = {"add", "HKCU\\A B", "/d", "\"q\""}}),
      "C:\\Windows\\system32\\reg.exe add \"HKCU\\A B\" /d \"\\\"q\\\"\"");
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\x.exe", {.program = "x"}),
            "\"C:\\Program Files\\x.exe\"");
  // Verbatim arguments are joined as they are (for cmd's own parser).
  EXPECT_EQ(WindowsCommandLine(
                "C:\\W\\cmd.exe",
                {.program = "cmd", .args = {"/c", "rmdir /s \"C:\\a b\""}, .verbatim = true}),
            "C:\\W\\cmd.exe /c rmdir /s \"C:\\a b\"");
}

TEST(ProcessTest, SystemToolsComeFromTheSystemFolder) {
  const std::vector<std::string> want = {"C:\\Windows\\system32\\arp.exe",
                                         "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\arp.exe"};
  EXPECT_EQ(SystemToolPaths("arp", "C:\\Windows\\system32"), want);
  EXPECT_EQ(SystemToolPaths("arp.exe", "C:\\Windows\\system32\\"), want);
  // A name with a folder is no system tool; without the folder there is none.
  EXPECT_TRUE(SystemToolPaths(".\\arp", "C:\\Windows\\system32").empty());
  EXPECT_TRUE(SystemToolPaths("arp", "").empty());
  EXPECT_TRUE(NamesFolder("C:arp", true));
  EXPECT_TRUE(NamesFolder("sub/arp", true));
  EXPECT_FALSE(NamesFolder("arp", true));
  EXPECT_FALSE(NamesFolder("a\\b", false));
}

TEST(ProcessTest, RunProgram) {
  Result<std::string> out = RunProgram({.program = "printf", .args = {"%s|%s", "a b", "\"c\""}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "a b|\"c\"");
  Result<std::string> slow =
      RunProgram({.program = "sleep", .args = {"30"}, .limit = std::chrono::milliseconds(50)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "run sleep: took too long");
  EXPECT_EQ(RunProgram({.program = "false"}).error().message(), "run false: exit status 1");
}

}  // namespace
}  // namespace tx
