/*
 * Works out where a per-user copy of the hub lives from the folders the System reports. It
 * installs, registers, updates and removes that copy by running Windows tools (PowerShell, reg,
 * taskkill, cmd) through System::Run. SelfInstall drives the main path: it compares its own path
 * with the installed one through SameWindowsPath, stops a hub still answering on the loopback
 * port, copies itself with CopyFile, calls RegisterInstall and starts the copy. Paths are built by
 * JoinPath over AbsoluteFolder, so an unset or relative folder yields "" and callers check for it.
 * Port waits poll PortAnswers on the injected Clock.
 */
#include "app/install.h"

#include <initializer_list>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "netutil/conn.h"
#include "netutil/http_client.h"

namespace tx::app {

namespace {

constexpr char kReleaseInstallName[] = "Tarnix";
constexpr char kReleaseExeName[] = "TarnixHub.exe";
constexpr char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Ends in a separator so For can append the entry's own name directly.
constexpr char kUninstallRoot[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

#ifdef _WIN32
// JoinPath adds this separator; kSeps below decides what splits a path.
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

// The path names joined by this system's separator.
std::string JoinPath(std::string dir, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // A separator goes only between parts, never before the first name of an empty dir and never
    // doubled; e.g. "C:\Users\" with {"a", "b.lnk"} gives "C:\Users\a\b.lnk".
    if (!dir.empty() && dir.back() != kSep) dir += kSep;
    dir += name;
  }
  return dir;
}

// The folder when it is absolute, else "".
std::string AbsoluteFolder(const std::string& folder) {
  // An empty or relative value is refused, so no install path is ever built relative to the
  // working directory.
  if (folder.empty() || !fs::StdPath(folder).is_absolute()) return "";
  return folder;
}

// On Windows both separators split a path ("C:/a\b" has base name "b"); elsewhere only "/", since
// "\" is an ordinary file name character there.
constexpr const char* kSeps = kSep == '/' ? "/" : "\\/";

}  // namespace

// The test copy gets its own folder, program name, display name and uninstall key, and an empty
// run_value, so it never registers a start at login; fields follow InstallNames' declaration
// order.
InstallNames InstallNames::For(bool test_copy) {
  if (test_copy) {
    return {"Tarnix (test)", std::string(kUninstallRoot) + "TarnixTest", "TarnixHub-Test.exe",
            "Tarnix-Test", ""};
  }
  return {"Tarnix", std::string(kUninstallRoot) + "Tarnix", "TarnixHub.exe", "Tarnix", "Tarnix"};
}

Installer::Installer(System& system, InstallNames names, std::string version, Clock* clock)
    : system_(system), names_(std::move(names)), version_(std::move(version)), clock_(clock) {}

std::string Installer::InstallDir() {
  std::string local = AbsoluteFolder(system_.Folder("LOCALAPPDATA"));
  return local.empty() ? "" : JoinPath(local, {names_.install_name});
}

std::string Installer::StartMenuLnk() {
  std::string roaming = AbsoluteFolder(system_.Folder("APPDATA"));
  if (roaming.empty()) return "";
  return JoinPath(roaming,
                  {"Microsoft", "Windows", "Start Menu", "Programs", names_.display_name + ".lnk"});
}

std::string Installer::DesktopLnk() {
  std::string profile = AbsoluteFolder(system_.Folder("USERPROFILE"));
  if (profile.empty()) return "";
  return JoinPath(profile, {"Desktop", names_.display_name + ".lnk"});
}

Status Installer::Shortcut(const std::string& link, const std::string& target,
                           const std::string& args) {
  // Every value goes through PsQuote so a quote in a path cannot end the literal early;
  // IconLocation "target,0" takes the program's first icon.
  std::string script = "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + PsQuote(link) +
                       ");$s.TargetPath=" + PsQuote(target) + ";$s.Arguments=" + PsQuote(args) +
                       ";$s.IconLocation=" + PsQuote(target + ",0") +
                       ";$s.Description=" + PsQuote(names_.display_name) + ";$s.Save()";
  // -NoProfile keeps the user's profile scripts out of the run, and -NonInteractive keeps a prompt
  // from blocking the wait.
  if (Status s = system_.Run({.program = "powershell",
                              .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                       "Bypass", "-Command", script}});
      !s) {
    return s;
  }
  // A PowerShell that ends well without making the file (a stand-in, a
  // policy that blocks the script) would otherwise pass for success.
  if (!fs::IsFile(link)) return Fail(Errorf("no shortcut was made at {}", link));
  return {};
}

Status Installer::RegAdd(const std::string& key, const std::string& name, const std::string& type,
                         const std::string& data) {
  // /f replaces an existing value without asking, so a repeated registration overwrites values
  // rather than failing.
  return system_.Run(
      {.program = "reg", .args = {"add", key, "/v", name, "/t", type, "/d", data, "/f"}});
}

void Installer::RegisterInstall(const std::string& program) {
  // The Start-menu shortcut is rewritten on each call, so its target and description follow the
  // current program.
  if (std::string link = StartMenuLnk(); !link.empty()) {
    if (Status s = Shortcut(link, program, ""); !s)
      Logf("start menu shortcut: {}", s.error().message());
  }
  if (std::string link = DesktopLnk(); !link.empty()) {
    // An existing desktop shortcut is kept, so repeated registrations do not rewrite that file.
    if (!fs::Exists(link)) {
      if (Status s = Shortcut(link, program, ""); !s)
        Logf("desktop shortcut: {}", s.error().message());
    }
  }
  // Quoted so a path with spaces reaches the command line as one program name; the login start
  // adds -open=false.
  std::string quoted = "\"" + program + "\"";
  if (!names_.run_value.empty()) {
    (void)RegAdd(kRunKey, names_.run_value, "REG_SZ", quoted + " -open=false");
  }
  // UninstallString runs the program with -uninstall; NoModify and NoRepair as DWORD 1 leave
  // removal as the only action offered for the entry.
  const std::string& key = names_.uninstall_key;
  (void)RegAdd(key, "DisplayName", "REG_SZ", names_.display_name);
  (void)RegAdd(key, "DisplayVersion", "REG_SZ", version_);
  (void)RegAdd(key, "Publisher", "REG_SZ", "Tarnix");
  (void)RegAdd(key, "DisplayIcon", "REG_SZ", program);
  (void)RegAdd(key, "InstallLocation", "REG_SZ", FolderOf(program));
  (void)RegAdd(key, "UninstallString", "REG_SZ", quoted + " -uninstall");
  (void)RegAdd(key, "NoModify", "REG_DWORD", "1");
  (void)RegAdd(key, "NoRepair", "REG_DWORD", "1");
}

Status Installer::CopyFile(const std::string& from, const std::string& to) {
  Result<std::string> program = fs::ReadFile(from);
  if (!program) return Fail(program.error());
  // The bytes go to a side file first, so a failed write never touches `to`; `to` is removed so
  // the rename does not meet an existing file.
  const std::string part = to + ".new";
  if (Status s = fs::WriteFile(part, *program, 0666); !s) return s;
  (void)fs::Remove(to);  // errors ignored
  return fs::Rename(part, to);
}

std::string Installer::InstalledProgram() {
  std::string dir = InstallDir();
  return dir.empty() ? "" : JoinPath(dir, {names_.exe_name});
}

bool Installer::SelfInstall(bool hub_answers, const std::string& port,
                            const std::vector<std::string>& args) {
  // An unknown own path or no install folder means nothing to install; start-up goes on here.
  std::string self = system_.OwnPath();
  std::string installed = InstalledProgram();
  if (self.empty() || installed.empty()) return false;
  if (SameWindowsPath(self, installed)) {
    RegisterInstall(installed);
    return false;
  }
  // The installed copy may be the one running: it must let go of its file.
  if (hub_answers) StopRunningHub(port);
  // CopyFile writes its ".new" file inside this folder, so it must exist first.
  if (Status s = fs::MakeDirs(InstallDir(), 0755); !s) {
    Logf("install: {}", s.error().message());
    return false;
  }
  if (Status s = CopyFile(self, installed); !s) {
    Logf("install: {}", s.error().message());
    return false;
  }
  RegisterInstall(installed);
  // wait=false lets the installed copy run on while this process returns true and gives up its own
  // start-up.
  Status started =
      system_.Run({.program = installed, .args = args, .hidden = false, .wait = false});
  if (!started) {
    Logf("start installed hub: {}", started.error().message());
    return false;
  }
  return true;
}

Status Installer::SelfUpdate(std::string_view program) {
  // The temporary folder holds the new program, because the install's program file is the one now
  // running.
  std::string temp = AbsoluteFolder(system_.TempFolder());
  if (temp.empty()) return Fail(Error("no folder to update from"));
  std::string dir = JoinPath(temp, {"Tarnix-update"});
  if (Status s = fs::MakeDirs(dir, 0755); !s) return s;
  std::string path = JoinPath(dir, {names_.exe_name});
  if (Status s = fs::WriteFile(path, program, 0755); !s) return s;
  return system_.Run({.program = path, .args = {"-open=false"}, .hidden = false, .wait = false});
}

void Installer::StopRunningHub(const std::string& port) {
  // From this computer the running hub takes the request as its owner's.
  netutil::HttpClient client({.timeout = 2s});
  (void)client.Do(Context(), {.method = "POST",
                              .url = "http://127.0.0.1:" + port + "/api/v1/hub/quit",
                              .headers = {{"Content-Type", "application/json"}}});
  // The quit request's result is ignored; a hub that ended shows as a free port, and force follows
  // only after 4 s without that.
  if (WaitPortFree(port, 4s)) return;
  if (system_.IsWindows()) {
    ForceEnd(names_.exe_name);
    // A download named by the browser ("TarnixHub (1).exe"); never a
    // program that is not the hub's, such as a "setup.exe".
    std::string own = BaseName(system_.OwnPath());
    if (!own.empty() && !EqualFold(own, names_.exe_name) &&
        AsciiLower(own).find("tarnix") != std::string::npos) {
      ForceEnd(own);
    }
  }
  (void)WaitPortFree(port, 3s);
}

// The PID filter keeps taskkill from ending this process, which may share the image name.
void Installer::ForceEnd(const std::string& image) {
  (void)system_.Run({.program = "taskkill",
                     .args = {"/F", "/FI", fmt::format("PID ne {}", system_.ProcessId()), "/FI",
                              "IMAGENAME eq " + image}});
}

bool Installer::WaitPortFree(const std::string& port, Duration longest) {
  // Each round costs up to 300 ms of connect plus 200 ms of sleep, so a 4 s wait polls about 8
  // times.
  const SteadyTime until = clock_->Now() + longest;
  while (clock_->Now() < until) {
    if (!PortAnswers(port, 300ms)) return true;
    clock_->SleepFor(200ms, std::stop_token());
  }
  return false;
}

bool Installer::ListenAfterStop(const std::string& port, const std::function<bool()>& listen,
                                std::stop_token stop) {
  const SteadyTime until = clock_->Now() + kLingerWait;
  for (;;) {
    // listen is tried before the deadline check, so it gets at least one attempt.
    if (listen()) return true;
    // A listener holds the port: no lingering connections, another program.
    if (PortAnswers(port, 300ms) || clock_->Now() >= until) return false;
    // A false SleepFor is taken as a stop and ends the wait without listening.
    if (!clock_->SleepFor(200ms, stop)) return false;
  }
}

void Installer::Uninstall() {
  if (!system_.IsWindows()) return;
  if (!names_.run_value.empty()) {
    (void)system_.Run(
        {.program = "reg", .args = {"delete", kRunKey, "/v", names_.run_value, "/f"}});
  }
  (void)system_.Run({.program = "reg", .args = {"delete", names_.uninstall_key, "/f"}});
  // Both paths are worked out now; one that is "" for lack of its folder is skipped.
  for (const std::string& link : {StartMenuLnk(), DesktopLnk()}) {
    if (!link.empty()) (void)fs::Remove(link);  // errors ignored
  }
  (void)system_.Run({.program = "taskkill",
                     .args = {"/FI", fmt::format("PID ne {}", system_.ProcessId()), "/IM",
                              names_.exe_name, "/F"}});
  // A pause of about 2 s lets this process end and free its program file.
  std::string dir = InstallDir();
  // Guards the recursive rmdir: dir is spliced into a cmd line, and "" or a folder not named
  // install_name is never removed; wait=false leaves the ping delay running after this process
  // ends.
  if (!RemovableFolder(dir, names_.install_name)) return;
  (void)system_.Run({.program = "cmd",
                     .args = {"/c", "ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" + dir + "\""},
                     .wait = false,
                     .verbatim = true});
}

std::string Installer::WebsiteCopy() {
  std::string local = AbsoluteFolder(system_.Folder("LOCALAPPDATA"));
  if (local.empty()) return "";
  // Built from the release constants, not names_, so a test copy also finds the release program.
  std::string path = JoinPath(local, {kReleaseInstallName, kReleaseExeName});
  return fs::IsFile(path) ? path : "";
}

bool RemovableFolder(const std::string& folder, std::string_view install_name) {
  // The base name is compared exactly, so "C:\x\foo" is refused when the install name is "Foo".
  return !AbsoluteFolder(folder).empty() && BaseName(folder) == install_name &&
         folder.find_first_of("%\"") == std::string::npos;
}

std::string BaseName(std::string_view path) {
  // A trailing separator gives "": for "C:\a\" the cut is the last character.
  size_t cut = path.find_last_of(kSeps);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string FolderOf(const std::string& path) {
  // FolderOf("C:\a\b.exe") is "C:\a"; a bare name gives "", and so does "\b.exe" since the cut is
  // at 0.
  size_t cut = path.find_last_of(kSeps);
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

bool PortAnswers(const std::string& port, Duration timeout) {
  std::optional<int> n = ParsePort(port);
  // Text that does not parse, or port 0, never answers, so WaitPortFree takes it as free at once.
  if (!n || *n == 0) return false;
  auto conn = netutil::DialTCP(Context(), "127.0.0.1", *n, timeout);
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

std::string PsQuote(std::string_view value) {
  std::string out = "'";
  // E.g. O'Neil becomes 'O''Neil'.
  for (size_t i = 0; i < value.size(); ++i) {
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (value.substr(i, 2) == "\xE2\x80" && i + 2 < value.size() &&
        static_cast<unsigned char>(value[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(value[i + 2]) <= 0x9B) {
      // The three bytes are written twice, doubling the curly quote as ' is doubled; i += 2 with
      // the loop's ++i steps past all three.
      std::string_view quote = value.substr(i, 3);
      out.append(quote).append(quote);
      i += 2;
      continue;
    }
    if (value[i] == '\'') out += '\'';
    out += value[i];
  }
  out += '\'';
  return out;
}

std::string CleanWindowsPath(std::string_view path) {
  std::string p(path);
  // Separators are unified first, so "C:/a\b" splits like "C:\a\b".
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  // The prefix: a drive "C:" or a share "\\host\share".
  size_t start = 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    start = 2;
  } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    size_t host_end = p.find('\\', 2);
    if (host_end != std::string::npos && host_end + 1 < p.size() && p[host_end + 1] != '\\') {
      size_t share_end = p.find('\\', host_end + 1);
      start = share_end == std::string::npos ? p.size() : share_end;
    }
  }
  std::string prefix = p.substr(0, start);
  std::string_view rest = std::string_view(p).substr(start);
  // In a rooted path ".." cannot climb above the root: "C:\..\a" gives "C:\a", while "..\a" stays
  // "..\a".
  bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string> parts;
  for (const std::string& part : Split(rest, "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real element; after another ".." it stacks, so "..\..\x" is
      // kept whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // above a relative start: kept
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  out += Join(parts, "\\");
  // An empty result, as from "" or "a\..", becomes ".".
  if (out.empty()) return ".";
  return out;
}

bool SameWindowsPath(std::string_view a, std::string_view b) {
  // Case is folded only after cleaning, so "C:\A\..\b" and "c:/B" compare equal.
  return EqualFold(CleanWindowsPath(a), CleanWindowsPath(b));
}

}  // namespace tx::app
