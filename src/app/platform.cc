#include "app/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

extern char** environ;

namespace tx::app {

namespace {

// The full path of a program found on PATH, or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const std::string& dir : Split(path, ":")) {
    if (dir.empty()) continue;
    std::string full = fs::Join(dir, name);
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace

void Notify(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void SetConsoleTitle(const std::string&) {}

void OpenApp(const std::string& address) {
  std::string opener = FindProgram("xdg-open");
  if (opener.empty()) return;
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(address.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, opener.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  // Started, not waited for; the child is reaped when it ends.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

bool Packaged() { return false; }

std::string DefaultDataDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') return fs::Join(xdg, "Tarnix");
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::Join(fs::Join(home, ".config"), "Tarnix");
  return ".";
}

}  // namespace tx::app
