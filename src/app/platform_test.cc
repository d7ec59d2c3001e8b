/*
 * Tests of the Linux platform layer, steered through environment variables and throwaway folders
 * under /tmp. ScopedEnv sets PATH, DISPLAY and the folder variables for one block and restores
 * them after. OpenApp therefore finds a shell script named xdg-open, which records its arguments
 * in a file the test polls for. Other tests check the data-folder fallbacks, that HostSystem
 * reports nothing Windows-like, and how Run treats exit status, signals and missing programs.
 */
#include "app/platform.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/eventually.h"

namespace tx::app {
namespace {

using tx::testing::Eventually;

// Sets an environment variable for the life of the object ("" unsets it),
// then puts back what was there.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as string literals
  // do.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    // An empty value unsets the variable, so a case row can express an absent DISPLAY or
    // WAYLAND_DISPLAY with "".
    if (value.empty()) {
      unsetenv(name);
    } else {
      setenv(name, value.c_str(), 1);
    }
  }
  // A variable that was absent before is unset again, not left as an empty value.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

TEST(PlatformTest, OpenAppStartsXdgOpenOnlyWithADisplay) {
  struct Case {
    const char* name;
    std::string display;
    std::string wayland;
    bool opens;
  };
  const Case cases[] = {
      {"X display", ":0", "", true},
      {"Wayland display", "", "wayland-0", true},
      {"no display", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // mkdtemp rewrites the Xs in place, so the array is writable and made fresh for each case.
    char tmpl[] = "/tmp/tx-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string seen = dir + "/seen";
    // A stand-in browser opener that notes its arguments.
    std::string script =
        "#!/bin/sh\nprintf '%s|' \"$@\" > " + seen + ".part && mv " + seen + ".part " + seen + "\n";
    // The script writes to a .part file and renames it, so the polling reader never sees a
    // half-written file. Mode 0700 makes it pass FindProgram's executable check.
    ASSERT_TRUE(fs::WriteFile(dir + "/xdg-open", script, 0700));
    bool started = false;
    {
      // The temporary folder comes first on PATH, so its xdg-open is found before any installed
      // one.
      ScopedEnv path("PATH", dir + ":/usr/bin:/bin");
      ScopedEnv display("DISPLAY", c.display);
      ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
      // The address carries shell syntax; it is recorded exactly only if it went to the opener as
      // one argument.
      started = OpenApp("http://localhost:8765/; rm -rf /");
    }
    EXPECT_EQ(started, c.opens);
    if (c.opens) {
      std::string got;
      // The opener is not waited for, so the file may appear after OpenApp returns; Eventually
      // retries the read until it does.
      EXPECT_TRUE(Eventually([&] {
        auto r = fs::ReadFile(seen);
        if (r) got = *r;
        return r.has_value();
      }));
      // One argument, passed as it is: no shell sees it.
      EXPECT_EQ(got, "http://localhost:8765/; rm -rf /|");
    }
    std::filesystem::remove_all(dir);
  }
}

TEST(PlatformTest, NotPackagedAndDataDir) {
  EXPECT_FALSE(Packaged());
  std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // XDG_CONFIG_HOME wins; once it is removed, the HOME fallback and then "." are checked in turn.
  EXPECT_EQ(DefaultDataDir(), "/cfg/Tarnix");
  unsetenv("XDG_CONFIG_HOME");
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DefaultDataDir(), "/home/u/.config/Tarnix");
  unsetenv("HOME");
  EXPECT_EQ(DefaultDataDir(), ".");
  setenv("HOME", old_home.c_str(), 1);
  if (!old_xdg.empty()) setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
}

TEST(PlatformTest, HostSystemIsNotWindows) {
  // Windows folder variables are set on purpose: Folder must still answer "" for them on Linux.
  ScopedEnv local("LOCALAPPDATA", "/home/u/local");
  ScopedEnv roaming("APPDATA", "/home/u/roaming");
  ScopedEnv profile("USERPROFILE", "/home/u");
  System& system = HostSystem();
  // No folder variables, so nothing is ever installed here.
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "USERPROFILE", "HOME"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(system.Folder(name), "");
  }
  EXPECT_EQ(system.TempFolder(), "");
  EXPECT_FALSE(system.Packaged());
  EXPECT_EQ(system.ProcessId(), static_cast<uint32_t>(getpid()));
  std::string own = system.OwnPath();
  // Compared as paths, with canonical resolving the /proc link to the same file that readlink
  // names.
  EXPECT_EQ(std::filesystem::path(own), std::filesystem::canonical("/proc/self/exe"));
}

TEST(PlatformTest, HostSystemRunsWaitedCommands) {
  char tmpl[] = "/tmp/tx-platform-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string out = dir + "/out";
  struct Case {
    const char* name;
    Command command;
    bool ok;
    std::string written;  // what the command left in `out`
  };
  // In the first case "sh" fills $0, so printf sees the remaining three arguments, the empty one
  // included, each followed by |.
  const Case cases[] = {
      {"arguments as they are",
       {.program = "sh",
        .args = {"-c", "printf '%s|' \"$@\" > " + out, "sh", "a b", "", "\"q\"; rm -rf /"}},
       true,
       "a b||\"q\"; rm -rf /|"},
      {"failing status",
       {.program = "sh", .args = {"-c", "printf x > " + out + "; exit 3"}},
       false,
       "x"},
      {"ended by a signal", {.program = "sh", .args = {"-c", "kill -9 $$"}}, false, ""},
      {"missing program", {.program = dir + "/missing"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output file is removed before each case, so a file left by an earlier case cannot pass
    // for this one's.
    std::filesystem::remove(out);
    Status got = HostSystem().Run(c.command);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    auto written = fs::ReadFile(out);
    // A failing status still leaves what the command wrote, as the second case's "x" shows.
    EXPECT_EQ(written ? *written : "", c.written);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tx::app
