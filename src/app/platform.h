// The few operating-system facilities the entry uses. Declared once here;
// the Windows layer is platform_win.cc, and in the Linux form (platform.cc)
// a message box is a line on standard error, the console title is left
// alone, the app window opens in the default browser through xdg-open when
// there is a display to open it on (DISPLAY or WAYLAND_DISPLAY set) and
// xdg-open exists, and the program is never a Store package.
//
// System gathers what installing, updating and keeping a single hub need:
// folder variables, the program's own path and process ID, and starting
// other programs. On Linux it says "not Windows": no folder variables (so no
// install folder) and never a Store package. Tests put a recording layer in
// its place.
//
// Thread safety: every function may be called from any thread.
#ifndef TX_APP_PLATFORM_H_
#define TX_APP_PLATFORM_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace tx::app {

// Shows the text to the user and returns when it has been seen.
void Notify(const std::string& text);

// Names the console window where there is one (Windows); elsewhere it does
// nothing.
void SetConsoleTitle(const std::string& title);

// Opens the app window on the address. Returns whether a window opener was
// started: false without a display or without xdg-open. Failures after the
// start are ignored.
bool OpenApp(const std::string& address);

// Whether the process runs from a Store package. Never here.
bool Packaged();

// The user's configuration folder as the system names it; "" when it names
// none.
std::string ConfigFolder();

// The configuration folder joined with `name` ("Tarnix", a test copy's
// "Tarnix-Test"); "." when the system names none.
std::string DefaultDataDir(std::string_view name = "Tarnix");

// A program to start (base/process.h): a system tool by name or a program
// by full path, with its arguments, window, waiting and time limit.
using Command = tx::Command;

// The operating-system services of installing, updating and the single
// instance.
class System {
 public:
  virtual ~System() = default;

  // The folder variable's value ("LOCALAPPDATA", "APPDATA", "USERPROFILE"),
  // "" when it is not set. Callers check that it is an absolute path.
  virtual std::string Folder(std::string_view name) = 0;

  // The system's temporary folder; "" when there is none to install from.
  virtual std::string TempFolder() = 0;

  // The running program's full path; "" when it cannot be found.
  virtual std::string OwnPath() = 0;

  // This process's ID.
  virtual uint32_t ProcessId() = 0;

  // Starts the command and, when it says so, waits for its end. Fails when
  // the program cannot be started or, waited for, ends with a status other
  // than 0 or runs past its limit.
  virtual Status Run(const Command& command) = 0;

  // Whether the process runs from a Store package.
  virtual bool Packaged() = 0;

  // Whether the system is Windows, whose own tools ("reg", "taskkill",
  // "cmd", "powershell") the install operations run.
  virtual bool IsWindows() = 0;
};

// The layer of the system the program runs on; it lives as long as the
// process.
System& HostSystem();

}  // namespace tx::app

#endif  // TX_APP_PLATFORM_H_
