// Installing the hub for the current user on Windows, in portable form over
// the platform layer (System): the names and places of an install, the
// registration of shortcuts, start at login and the uninstall entry, and the
// text helpers they use (the command line a started program receives,
// values quoted for a PowerShell script, the comparison of Windows paths).
// Where the system names no folder (as off Windows) nothing is installed.
//
// Thread safety: the free functions may be called from any thread; an
// Installer is used by one task at a time.
#ifndef TX_APP_INSTALL_H_
#define TX_APP_INSTALL_H_

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "base/clock.h"
#include "base/error.h"

namespace tx::app {

// The names of an install; a test copy has its own so it lives beside the
// release.
struct InstallNames {
  std::string display_name;   // shortcut names, the uninstall entry's name
  std::string uninstall_key;  // the uninstall entry's registry key
  std::string exe_name;       // the installed program's file name
  std::string install_name;   // the install folder's name
  std::string run_value;      // the start-at-login value's name; "": none

  // The release names, or a test copy's.
  static InstallNames For(bool test_copy);
};

// Installs, registers and removes one copy of the hub through the system.
class Installer {
 public:
  // `version` is the program's own, written to the uninstall entry. The
  // waits for a port run on `clock`.
  Installer(System& system, InstallNames names, std::string version, Clock* clock = &Clock::Real());

  const InstallNames& names() const { return names_; }

  // The install folder: LOCALAPPDATA joined with the install name; "" when
  // the variable is not an absolute folder.
  std::string InstallDir();
  // The Start-menu and desktop shortcut paths; "" without their folder.
  std::string StartMenuLnk();
  std::string DesktopLnk();

  // Makes or replaces the shortcut at `link` through PowerShell; waits.
  Status Shortcut(const std::string& link, const std::string& target, const std::string& args);

  // Adds (or replaces) one registry value through "reg"; waits.
  Status RegAdd(const std::string& key, const std::string& name, const std::string& type,
                const std::string& data);

  // Registers the installed program: the Start-menu shortcut every time
  // (a failure is logged), the desktop shortcut when it is missing, the
  // start at login unless the names have none, then the uninstall entry.
  // Other failures are ignored.
  void RegisterInstall(const std::string& program);

  // Copies `from` over `to` through `to` + ".new" (mode 0666), renamed over
  // `to` once it is whole. A failure before the rename leaves `to` as it
  // was; the result is the first failure.
  Status CopyFile(const std::string& from, const std::string& to);

  // Installs this program and hands over to the installed copy. The
  // installed program itself only repairs its registration. Another copy
  // stops a hub that answers on the port, copies itself into the install
  // folder, registers it and starts it with `args` (this process's
  // arguments). Returns true when the installed copy was started in this
  // one's place; false when start-up goes on here (failures are logged).
  // Without an install folder nothing happens.
  bool SelfInstall(bool hub_answers, const std::string& port, const std::vector<std::string>& args);

  // Writes the new program (whose bytes passed the update's hash check) into
  // the update folder as the install's program and starts it with
  // "-open=false": it then installs itself over this one.
  Status SelfUpdate(std::string_view program);

  // Asks the hub on the loopback port to quit and waits up to 4 s for the
  // port to be free; on Windows other copies of the program are then ended
  // by force and the port is given 3 s more.
  void StopRunningHub(const std::string& port);

  // Waits up to `longest` for nothing to accept connections on the loopback
  // port; returns whether it became free.
  bool WaitPortFree(const std::string& port, Duration longest);

  // After the hub on the port was stopped: calls `listen` (true once it
  // listens) until it does. Windows keeps a port that the hub held for
  // itself unbindable while the connections it accepted linger after it
  // closed them (two minutes by default), with nothing listening there; so
  // while nothing answers on the loopback port, a failure is tried again
  // 200 ms later, for up to kLingerWait or until `stop`. Returns whether it
  // listens.
  static constexpr Duration kLingerWait = 150s;
  bool ListenAfterStop(const std::string& port, const std::function<bool()>& listen,
                       std::stop_token stop = {});

  // Removes the start at login, the uninstall entry and the shortcuts, ends
  // the other copies, and starts the delayed removal of the install folder.
  // The data folder stays. Does nothing off Windows.
  void Uninstall();

  // The website's copy of the program (always under the release names) when
  // its file exists; else "".
  std::string WebsiteCopy();

 private:
  // The installed program's path; "" without an install folder.
  std::string InstalledProgram();
  // Ends the other processes of the image name by force.
  void ForceEnd(const std::string& image);

  System& system_;
  InstallNames names_;
  std::string version_;
  Clock* clock_;
};

// The folder, when the delayed removal may take it away: absolute, ending
// in `install_name`, and free of "%" and '"' (which "cmd" would expand or
// end its quoting with).
bool RemovableFolder(const std::string& folder, std::string_view install_name);

// The last element of a path, and everything before it (split at "/" and,
// on Windows, "\").
std::string BaseName(std::string_view path);
std::string FolderOf(const std::string& path);

// Whether something accepts a TCP connection on the loopback port (a port
// text) within `timeout`; the connection is closed at once.
bool PortAnswers(const std::string& port, Duration timeout);

// The value as a PowerShell literal: between single quotes, with every
// character PowerShell takes for a single quote (' and U+2018 to U+201B)
// doubled.
std::string PsQuote(std::string_view value);

// The Windows path in its shortest equal form: "/" read as "\", repeated
// separators, "." and ".." elements resolved lexically, no trailing
// separator; a drive ("C:") or share ("\\host\share") prefix kept. "" gives ".".
std::string CleanWindowsPath(std::string_view path);

// Whether two Windows paths name the same file: equal after cleaning,
// ignoring ASCII case.
bool SameWindowsPath(std::string_view a, std::string_view b);

}  // namespace tx::app

#endif  // TX_APP_INSTALL_H_
