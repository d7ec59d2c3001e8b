/*
 * Tests the command-line quoting and system-tool path helpers as pure string functions, then runs
 * real programs through RunProgram to check output capture, the time limit, a nonzero exit and a
 * stop. The run tests call printf, sleep, sh and false by bare name, so they rely on the POSIX
 * RunProgram and on those tools being on PATH.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"
#include "testing/eventually.h"
#include "testing/files/temp_dir.h"

namespace tx {
namespace {

TEST(ProcessTest, JoinCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"plain", {"-open=false", "-listen=:8765"}, "-open=false -listen=:8765"},
      {"empty argument", {"-data", ""}, "-data \"\""},
      {"blank", {"-data", "C:\\My Data"}, "-data \"C:\\My Data\""},
      {"tab and newline", {"a\tb", "c\nd"}, "\"a\tb\" \"c\nd\""},
      {"quote", {"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {"quote without blank", {"a\"b"}, "\"a\\\"b\""},
      {"backslashes before a quote", {"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {"inner backslashes stay single", {"C:\\a b\\c"}, "\"C:\\a b\\c\""},
      {"trailing backslash", {"C:\\My Dir\\"}, "\"C:\\My Dir\\\\\""},
      {"two trailing backslashes", {"a b\\\\"}, "\"a b\\\\\\\\\""},
      {"trailing backslash without blank", {"C:\\dir\\"}, "C:\\dir\\"},
      {"lone backslash", {"\\"}, "\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JoinCommandLine(c.args), c.want);
  }
}

TEST(ProcessTest, WindowsCommandLines) {
  const std::string program = "C:\\Windows\\system32\\reg.exe";
  // The system path has no blank and stays unquoted; "HKCU\A B" is quoted for its blank, and the
  // argument "q", quotes included, becomes a quoted string with each of its quotes escaped.
  EXPECT_EQ(
      WindowsCommandLine(program, {.program = "reg", .args = {"add", "HKCU\\A B", "/d", "\"q\""}}),
      "C:\\Windows\\system32\\reg.exe add \"HKCU\\A B\" /d \"\\\"q\\\"\"");
  // With no arguments, the line is only the path, quoted because of its blank.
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
  // A trailing separator on the folder and a name that already ends in .exe give the same two
  // paths.
  EXPECT_EQ(SystemToolPaths("arp.exe", "C:\\Windows\\system32\\"), want);
  // A name with a folder is no system tool; without the folder there is none.
  EXPECT_TRUE(SystemToolPaths(".\\arp", "C:\\Windows\\system32").empty());
  EXPECT_TRUE(SystemToolPaths("arp", "").empty());
  // The drive colon counts as a folder part on Windows; off Windows a backslash is an ordinary
  // character.
  EXPECT_TRUE(NamesFolder("C:arp", true));
  EXPECT_TRUE(NamesFolder("sub/arp", true));
  EXPECT_FALSE(NamesFolder("arp", true));
  EXPECT_FALSE(NamesFolder("a\\b", false));
}

TEST(ProcessTest, RunProgram) {
  // printf gets each argument whole, with no shell to split it, so the blank and the quotes come
  // back as written, and no newline is added.
  Result<std::string> out = RunProgram({.program = "printf", .args = {"%s|%s", "a b", "\"c\""}});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "a b|\"c\"");
  Result<std::string> slow =
      RunProgram({.program = "sleep", .args = {"30"}, .limit = std::chrono::milliseconds(50)});
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message(), "run sleep: took too long");
  // A program that closes its output and goes on is held to the limit too.
  Result<std::string> quiet = RunProgram({.program = "sh",
                                          .args = {"-c", "exec >&-; sleep 30"},
                                          .limit = std::chrono::milliseconds(50)});
  // Reading ends at once because exec >&- closes the only write end, so this failure comes from
  // the reaping loop's deadline.
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message(), "run sh: took too long");
  // false exits with status 1, and the error wraps ErrExitStatus.
  Result<std::string> failed = RunProgram({.program = "false"});
  EXPECT_EQ(failed.error().message(), "run false: exit status 1");
  EXPECT_TRUE(failed.error().Is(ErrExitStatus()));
  // A timeout and a failed start do not count as exit-status errors, so callers can tell them
  // apart from a program that ran and failed.
  EXPECT_FALSE(slow.error().Is(ErrExitStatus()));
  EXPECT_FALSE(RunProgram({.program = "/nonexistent/tx-program"}).error().Is(ErrExitStatus()));
}

// A stop ends the program at once, however long its limit: one asked
// before the start, and one asked once the program runs.
TEST(ProcessTest, RunProgramEndsOnStop) {
  std::stop_source before;
  // The stop is requested before the call: RunProgram still spawns the child, then sees the stop
  // on its first loop pass and kills it.
  before.request_stop();
  Result<std::string> r =
      RunProgram({.program = "sleep", .args = {"30"}, .stop = before.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "run sleep: stopped");

  testing::TempDir dir;
  const std::string started = dir.path() + "/started";
  // One script keeps standard output open, so the read loop must see the stop; the other closes
  // it, so the reaping loop must.
  for (const char* script : {"sleep 30", "exec >&-; sleep 30"}) {
    SCOPED_TRACE(script);
    (void)fs::Remove(started);
    std::stop_source stop;
    std::thread asker([&] {
      // The script first creates the file named by $0, which is the started path, so the stop is
      // requested only once the child is running.
      EXPECT_TRUE(testing::Eventually([&] { return fs::Exists(started); }, "the program ran"));
      stop.request_stop();
    });
    Result<std::string> got =
        RunProgram({.program = "sh",
                    .args = {"-c", std::string(": > \"$0\"; ") + script, started},
                    .stop = stop.get_token()});
    // The asker reads stop and started by reference, so it must finish before they go out of
    // scope.
    asker.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "run sh: stopped");
  }
}

}  // namespace
}  // namespace tx
