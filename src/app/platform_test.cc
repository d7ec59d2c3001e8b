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

namespace tx::app {
namespace {

TEST(PlatformTest, OpenAppStartsXdgOpenWithTheAddress) {
  char tmpl[] = "/tmp/tx-platform-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string seen = dir + "/seen";
  // A stand-in browser opener that notes its arguments.
  std::string script =
      "#!/bin/sh\nprintf '%s|' \"$@\" > " + seen + ".part && mv " + seen + ".part " + seen + "\n";
  ASSERT_TRUE(fs::WriteFile(dir + "/xdg-open", script, 0700));
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  OpenApp("http://localhost:8765/; rm -rf /");
  setenv("PATH", old_path.c_str(), 1);
  std::string got;
  for (int i = 0; i < 5000; ++i) {
    auto r = fs::ReadFile(seen);
    if (r) {
      got = *r;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One argument, passed as it is: no shell sees it.
  EXPECT_EQ(got, "http://localhost:8765/; rm -rf /|");
  std::filesystem::remove_all(dir);
}

TEST(PlatformTest, NotPackagedAndDataDir) {
  EXPECT_FALSE(Packaged());
  std::string old_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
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

}  // namespace
}  // namespace tx::app
