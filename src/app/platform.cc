/*
 * Linux side of the platform layer: environment variables decide where configuration lives and
 * whether a display exists. A single LinuxSystem, made on the first HostSystem call and never
 * freed, answers the System queries with empty folders and no package. OpenApp needs both a
 * display and an xdg-open found on PATH, then starts it without waiting, through the same Run used
 * for other commands.
 */
#include "app/platform.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"

namespace tx::app {

namespace {

// The full path of a program found on PATH, or "".
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH finds nothing; empty entries between colons are skipped rather than joined into
  // a relative path.
  if (path == nullptr) return "";
  for (const std::string& dir : Split(path, ":")) {
    if (dir.empty()) continue;
    std::string full = fs::Join(dir, name);
    // The first directory holding an executable of that name wins, in PATH order.
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Whether a graphical session is there to open a window on.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as no display.
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// Not Windows: no folder variables, no package; programs run as they are.
class LinuxSystem final : public System {
 public:
  std::string Folder(std::string_view) override { return ""; }
  std::string TempFolder() override { return ""; }

  std::string OwnPath() override {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink neither terminates the buffer nor reports truncation, so a result that fills all
    // 4096 bytes may be cut and gives "".
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  uint32_t ProcessId() override { return static_cast<uint32_t>(getpid()); }

  Status Run(const Command& command) override {
    // Whatever output RunProgram returns is dropped; only success or its error is kept.
    if (Result<std::string> r = RunProgram(command); !r) return Fail(r.error());
    return {};
  }

  bool Packaged() override { return false; }
  bool IsWindows() override { return false; }
};

}  // namespace

void Notify(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void SetConsoleTitle(const std::string&) {}

bool OpenApp(const std::string& address) {
  if (!HasDisplay()) return false;
  std::string opener = FindProgram("xdg-open");
  if (opener.empty()) return false;
  // Started, not waited for; the child is reaped when it ends.
  return HostSystem()
      .Run({.program = opener, .args = {address}, .hidden = false, .wait = false})
      .has_value();
}

bool Packaged() { return HostSystem().Packaged(); }

System& HostSystem() {
  // Allocated once and never deleted, so the returned reference stays valid for the whole process,
  // static destruction included.
  static LinuxSystem* system = new LinuxSystem();
  return *system;
}

std::string ConfigFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME takes precedence; only when it is unset or empty does HOME apply, e.g.
  // HOME=/home/u gives /home/u/.config.
  if (xdg != nullptr && xdg[0] != '\0') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::Join(home, ".config");
  return "";
}

std::string DefaultDataDir(std::string_view name) {
  std::string config = ConfigFolder();
  return config.empty() ? "." : fs::Join(config, name);
}

}  // namespace tx::app
