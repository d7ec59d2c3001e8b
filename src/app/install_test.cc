/*
 * Tests the installer from app/install.h against a RecordingSystem, which records each command
 * instead of running it and reports the folders, own path and platform that a case sets.
 * Table-driven cases cover PowerShell quoting, Windows path comparison, registration commands,
 * where files are placed, copying, self-install, stopping a running hub, port waits, self-update,
 * uninstall and finding the website copy. Tests that involve waiting run the installer's operation
 * on a worker thread through RunOnClock, which steps a FakeClock on each pause, so no real seconds
 * pass. The Home fixture gives several tests the same temporary, Windows-like folder layout.
 */
#include "app/install.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "testing/fakehub/fake_hub.h"
#include "testing/files/temp_dir.h"
#include "testing/system/recording_system.h"

namespace tx::app {
namespace {

using testing::FileMode;
using testing::FileText;
using testing::TempDir;

// The cases expect PsQuote to wrap the value in single quotes and to double each apostrophe and
// each of the four typographic single quotes listed. Neighbouring quote characters, double quotes,
// dollar signs and a cut-off UTF-8 sequence pass through unchanged.
TEST(InstallTest, PsQuote) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "''"},
      {"plain", "C:\\Users\\Ann\\Desktop\\Tarnix.lnk", "'C:\\Users\\Ann\\Desktop\\Tarnix.lnk'"},
      {"apostrophe", "O'Brien", "'O''Brien'"},
      {"left single quote", "a\u2018b", "'a\u2018\u2018b'"},
      {"right single quote", "O\u2019Brien", "'O\u2019\u2019Brien'"},
      {"low single quote", "\u201Ax", "'\u201A\u201Ax'"},
      {"reversed single quote", "x\u201B", "'x\u201B\u201B'"},
      {"neighbours left alone", "\u2017\u201C\u201D", "'\u2017\u201C\u201D'"},
      {"double quote and dollar", "\"$env:X\"", "'\"$env:X\"'"},
      {"cut sequence", "a\xE2\x80", "'a\xE2\x80'"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, because all cases share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PsQuote(c.value), c.want);
  }
}

// CleanWindowsPath is expected to turn slashes into backslashes and collapse repeated separators.
// It resolves "." and "..", drops a trailing separator except at a drive root, drops ".." above a
// root, keeps leading ".." on relative paths and turns an empty path into ".". SameWindowsPath
// ignores case but tells drives, prefix-sharing siblings and relative from rooted paths apart.
TEST(InstallTest, WindowsPaths) {
  struct Case {
    const char* a;
    const char* b;
    const char* clean_a;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Users\\Ann\\AppData\\Local\\Tarnix\\TarnixHub.exe",
       "c:\\users\\ann\\appdata\\local\\tarnix\\TARNIXHUB.EXE",
       "C:\\Users\\Ann\\AppData\\Local\\Tarnix\\TarnixHub.exe", true},
      {"C:/Users//Ann/./x/../TarnixHub.exe", "C:\\Users\\Ann\\TarnixHub.exe",
       "C:\\Users\\Ann\\TarnixHub.exe", true},
      {"C:\\Tarnix\\", "C:\\Tarnix", "C:\\Tarnix", true},
      {"C:\\..\\Tarnix", "C:\\Tarnix", "C:\\Tarnix", true},
      {"C:\\", "C:/", "C:\\", true},
      {"\\\\host\\share\\a\\..\\b", "\\\\HOST\\Share\\b", "\\\\host\\share\\b", true},
      {"..\\a\\..\\..\\b", "..\\..\\b", "..\\..\\b", true},
      {"", ".", ".", true},
      {"C:\\Tarnix\\TarnixHub.exe", "D:\\Tarnix\\TarnixHub.exe", "C:\\Tarnix\\TarnixHub.exe",
       false},
      {"C:\\Tarnix\\TarnixHub.exe", "C:\\Tarnix-Test\\TarnixHub.exe", "C:\\Tarnix\\TarnixHub.exe",
       false},
      {"Tarnix\\TarnixHub.exe", "\\Tarnix\\TarnixHub.exe", "Tarnix\\TarnixHub.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(CleanWindowsPath(c.a), c.clean_a);
    // Both argument orders are checked, so the comparison must be symmetric.
    EXPECT_EQ(SameWindowsPath(c.a, c.b), c.same);
    EXPECT_EQ(SameWindowsPath(c.b, c.a), c.same);
  }
}

// Builds the expected "reg" command; only program and args are set, so the other fields keep their
// defaults.
Command Reg(std::vector<std::string> args) { return {.program = "reg", .args = std::move(args)}; }

// The fixed PowerShell flags every expected script is run with; the script is the last argument.
Command Ps(const std::string& script) {
  return {
      .program = "powershell",
      .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script}};
}

// RegisterInstall creates a Start menu shortcut, a desktop shortcut only when none exists and a
// start-at-login Run value for the release only, then writes the uninstall entry's values.
// Commands are compared index by index, so their order is part of what is tested.
TEST(InstallTest, RegisterInstallCommands) {
  char tmpl[] = "/tmp/tx-install-XXXXXX";
  // mkdtemp fills in the X's of tmpl in place; a real folder is needed because the installer
  // checks for an existing desktop shortcut on disk.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  const std::string program = home + "/local/Tarnix/TarnixHub.exe";
  const std::string start_menu = home + "/roaming/Microsoft/Windows/Start Menu/Programs/";
  // The profile folder holds an apostrophe, so the desktop link path only matches if it went
  // through PsQuote.
  const std::string desktop = home + "/O'Brien/Desktop/";
  const std::string uninstall = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  auto shortcut = [&](const std::string& link, const std::string& name) {
    // Only the link path goes through PsQuote; the target, icon and description are expected
    // between plain single quotes, which works here because they hold no apostrophe.
    return Ps("$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + PsQuote(link) +
              ");$s.TargetPath='" + program + "';$s.Arguments='';$s.IconLocation='" + program +
              ",0';$s.Description='" + name + "';$s.Save()");
  };
  // The eight values of one uninstall entry, in the expected order. DisplayVersion is the version
  // passed to the Installer, and InstallLocation is the folder of the program.
  auto entry = [&](const std::string& key, const std::string& name) {
    return std::vector<Command>{
        Reg({"add", key, "/v", "DisplayName", "/t", "REG_SZ", "/d", name, "/f"}),
        Reg({"add", key, "/v", "DisplayVersion", "/t", "REG_SZ", "/d", "1.2.0", "/f"}),
        Reg({"add", key, "/v", "Publisher", "/t", "REG_SZ", "/d", "Tarnix", "/f"}),
        Reg({"add", key, "/v", "DisplayIcon", "/t", "REG_SZ", "/d", program, "/f"}),
        Reg({"add", key, "/v", "InstallLocation", "/t", "REG_SZ", "/d", home + "/local/Tarnix",
             "/f"}),
        Reg({"add", key, "/v", "UninstallString", "/t", "REG_SZ", "/d",
             "\"" + program + "\" -uninstall", "/f"}),
        Reg({"add", key, "/v", "NoModify", "/t", "REG_DWORD", "/d", "1", "/f"}),
        Reg({"add", key, "/v", "NoRepair", "/t", "REG_DWORD", "/d", "1", "/f"}),
    };
  };
  // The start-at-login value runs the program with -open=false.
  const Command run_value =
      Reg({"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "Tarnix", "/t",
           "REG_SZ", "/d", "\"" + program + "\" -open=false", "/f"});
  // a is taken by value so it can be extended and returned without touching the caller's vector.
  auto concat = [](std::vector<Command> a, const std::vector<Command>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    bool test_copy;
    bool desktop_exists;
    bool start_menu_fails;
    std::string roaming;  // APPDATA
    std::vector<Command> want;
    std::vector<std::string> logged;
    // The last case sets this false to model PowerShell succeeding without leaving a file, which
    // the installer must log for each shortcut.
    bool makes_shortcuts = true;  // PowerShell leaves the file it was asked for
  };
  const Case cases[] = {
      {"release, first time", false, false, false, home + "/roaming",
       concat({shortcut(start_menu + "Tarnix.lnk", "Tarnix"),
               shortcut(desktop + "Tarnix.lnk", "Tarnix"), run_value},
              entry(uninstall + "Tarnix", "Tarnix")),
       {}},
      {"desktop shortcut kept", false, true, false, home + "/roaming",
       concat({shortcut(start_menu + "Tarnix.lnk", "Tarnix"), run_value},
              entry(uninstall + "Tarnix", "Tarnix")),
       {}},
      {"test copy: no start at login", true, false, false, home + "/roaming",
       concat({shortcut(start_menu + "Tarnix (test).lnk", "Tarnix (test)"),
               shortcut(desktop + "Tarnix (test).lnk", "Tarnix (test)")},
              entry(uninstall + "TarnixTest", "Tarnix (test)")),
       {}},
      {"start menu fails, the rest goes on", false, true, true, home + "/roaming",
       concat({shortcut(start_menu + "Tarnix.lnk", "Tarnix"), run_value},
              entry(uninstall + "Tarnix", "Tarnix")),
       {"start menu shortcut: powershell: exit status 1"}},
      {"relative APPDATA: no start menu shortcut", false, true, false, "roaming",
       concat({run_value}, entry(uninstall + "Tarnix", "Tarnix")), {}},
      {"PowerShell ends well but makes nothing", false, false, false, home + "/roaming",
       concat({shortcut(start_menu + "Tarnix.lnk", "Tarnix"),
               shortcut(desktop + "Tarnix.lnk", "Tarnix"), run_value},
              entry(uninstall + "Tarnix", "Tarnix")),
       {"start menu shortcut: no shortcut was made at " + start_menu + "Tarnix.lnk",
        "desktop shortcut: no shortcut was made at " + desktop + "Tarnix.lnk"},
       false},
  };
  // Each case runs against the same home, so the profile and roaming folders are cleared first;
  // otherwise a desktop shortcut made for one case would carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallNames names = InstallNames::For(c.test_copy);
    std::filesystem::remove_all(home + "/O'Brien");
    std::filesystem::remove_all(home + "/roaming");
    if (c.desktop_exists) {
      std::filesystem::create_directories(desktop);
      // A shortcut under the display name already on the desktop makes the installer skip its own
      // desktop shortcut.
      ASSERT_TRUE(fs::WriteFile(desktop + names.display_name + ".lnk", "lnk", 0600));
    }
    RecordingSystem system;
    system.makes_shortcuts = c.makes_shortcuts;
    system.folders = {{"LOCALAPPDATA", home + "/local"},
                      {"APPDATA", c.roaming},
                      {"USERPROFILE", home + "/O'Brien"}};
    // Only PowerShell commands fail in the failing case: the failure is logged with a "start menu
    // shortcut: " prefix, and the registry commands still follow.
    system.on_run = [&](const Command& command) -> Status {
      if (c.start_menu_fails && command.program == "powershell") {
        return Fail(Error("powershell: exit status 1"));
      }
      return {};
    };
    std::vector<std::string> logged;
    // Captures log lines for this one call; the sink is cleared straight after, so later cases
    // start with an empty log.
    log::SetTestSink([&](std::string_view line) { logged.emplace_back(line); });
    Installer installer(system, names, "1.2.0");
    installer.RegisterInstall(program);
    log::SetTestSink(nullptr);
    std::vector<Command> got = system.Commands();
    // The sizes are compared on their own and the loop is bounded by both, so a wrong count is
    // reported without reading past either vector.
    EXPECT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size() && i < c.want.size(); ++i) {
      EXPECT_EQ(got[i].program, c.want[i].program) << i;
      EXPECT_EQ(got[i].args, c.want[i].args) << i;
      // Every registration command must run hidden and be waited for.
      EXPECT_TRUE(got[i].hidden && got[i].wait) << i;
    }
    EXPECT_EQ(logged, c.logged);
  }
  std::filesystem::remove_all(home);
}

// Each location is placed only under an absolute folder, and an empty or relative one yields "".
// The install folder comes from LOCALAPPDATA, the Start menu link from APPDATA and the desktop
// link from USERPROFILE.
TEST(InstallTest, PlacesNeedAbsoluteFolders) {
  struct Case {
    const char* name;
    std::string folder;
    bool placed;
  };
  const Case cases[] = {
      {"absolute", "/home/u/x", true}, {"empty", "", false}, {"relative", "x/y", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSystem system;
    system.folders = {{"LOCALAPPDATA", c.folder}, {"APPDATA", c.folder}, {"USERPROFILE", c.folder}};
    Installer installer(system, InstallNames::For(false), "1.2.0");
    EXPECT_EQ(installer.InstallDir(), c.placed ? c.folder + "/Tarnix" : "");
    EXPECT_EQ(installer.StartMenuLnk(),
              c.placed ? c.folder + "/Microsoft/Windows/Start Menu/Programs/Tarnix.lnk" : "");
    EXPECT_EQ(installer.DesktopLnk(), c.placed ? c.folder + "/Desktop/Tarnix.lnk" : "");
  }
  // Off Windows the system names no folders: nothing is ever placed.
  Installer host(HostSystem(), InstallNames::For(false), "1.2.0");
  EXPECT_EQ(host.InstallDir(), "");
  EXPECT_EQ(host.StartMenuLnk(), "");
  EXPECT_EQ(host.DesktopLnk(), "");
}

// The log lines written while `run` runs.
std::vector<std::string> Logged(const std::function<void()>& run) {
  // If run throws, the sink stays set; callers here pass code that does not throw.
  std::vector<std::string> lines;
  log::SetTestSink([&](std::string_view line) { lines.emplace_back(line); });
  run();
  log::SetTestSink(nullptr);
  return lines;
}

// A copy replaces an older destination. A missing source fails and keeps the old file, and a
// missing destination folder fails and creates nothing. The cases expect FileText to give
// "<missing>" when no file exists.
TEST(InstallTest, CopyFile) {
  struct Case {
    const char* name;
    bool source;  // the source exists
    bool old;     // an older destination exists
    bool folder;  // the destination's folder exists
    bool ok;
    std::string want;  // the destination afterwards
  };
  const Case cases[] = {
      {"new file", true, false, true, true, "new program"},
      {"over the old one", true, true, true, true, "new program"},
      {"missing source keeps the old one", false, true, true, false, "old program"},
      {"missing folder", true, false, false, false, "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string from = tmp.Sub("download.exe");
    std::string dir = tmp.Sub("Tarnix");
    std::string to = dir + "/TarnixHub.exe";
    if (c.source) {
      ASSERT_TRUE(fs::WriteFile(from, "new program", 0755));
    }
    if (c.folder) std::filesystem::create_directory(dir);
    if (c.old) {
      ASSERT_TRUE(fs::WriteFile(to, "old program", 0755));
    }
    RecordingSystem system;
    Installer installer(system, InstallNames::For(false), "1.2.0");
    Status got = installer.CopyFile(from, to);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    EXPECT_EQ(FileText(to), c.want);
    // After a successful copy, no "<destination>.new" file may be left next to the destination.
    EXPECT_FALSE(c.ok && std::filesystem::exists(to + ".new"));
  }
  // An empty program is copied as it is.
  TempDir tmp;
  // An empty source must still count as a successful copy.
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("empty"), "", 0600));
  RecordingSystem system;
  Installer installer(system, InstallNames::For(false), "1.2.0");
  EXPECT_TRUE(installer.CopyFile(tmp.Sub("empty"), tmp.Sub("copy")));
  EXPECT_EQ(FileText(tmp.Sub("copy")), "");
}

// A Windows-like home in a temporary folder: LOCALAPPDATA, APPDATA and
// USERPROFILE below it.
struct Home {
  TempDir tmp;
  RecordingSystem system;
  // All three folders and the temporary folder sit below one TempDir, so each Home is isolated and
  // is removed with it.
  Home() {
    system.folders = {{"LOCALAPPDATA", tmp.Sub("local")},
                      {"APPDATA", tmp.Sub("roaming")},
                      {"USERPROFILE", tmp.Sub("profile")}};
    // SelfUpdate writes its program below this folder.
    system.temp_folder = tmp.Sub("temp");
  }
  // Defaults to where the release is installed.
  std::string Installed(const std::string& folder = "Tarnix",
                        const std::string& exe = "TarnixHub.exe") const {
    return tmp.Sub("local/" + folder + "/" + exe);
  }
  // The commands that are not the registration's ("reg add", "powershell").
  std::vector<Command> Others() {
    std::vector<Command> out;
    for (const Command& c : system.Commands()) {
      // Shortcuts and "reg add" belong to the registration; any other command, such as starting
      // the installed copy, counts as other.
      bool registering = c.program == "powershell" || (c.program == "reg" && c.args[0] == "add");
      if (!registering) out.push_back(c);
    }
    return out;
  }
  bool Registered() {
    for (const Command& c : system.Commands()) {
      // An uninstall entry is recognised by its UninstallString value, which sits at args[3] after
      // "add", the key and "/v".
      if (c.program == "reg" && c.args.size() > 3 && c.args[3] == "UninstallString") return true;
    }
    return false;
  }
};

// When its own path is the installed copy in any letter case, SelfInstall only re-registers and
// hands nothing over. A download stops a running hub, copies itself over the installed program,
// registers, starts the copy and returns true. An unknown path or a non-absolute install folder
// does nothing. A folder that can't be made or a failed copy logs "install: " and returns false. A
// failed start logs its error but keeps the copy and the registration.
TEST(InstallTest, SelfInstall) {
  const std::vector<std::string> args = {"-open=false", "-data", "C:\\My Data"};
  // Picks what own_path reports for the running program.
  enum class Own { kInstalled, kInstalledOtherCase, kDownload, kMissingFile, kUnknown };
  struct Case {
    const char* name;
    Own own;
    bool hub = false;             // a hub answers on the port
    bool relative_local = false;  // LOCALAPPDATA is not absolute
    bool folder_is_file = false;  // the install folder can't be made
    bool start_fails = false;
    bool handed_over;
    bool copied;
    bool registered;
    std::string logged;  // the start of the one log line, if any
  };
  const Case cases[] = {
      {"installed copy repairs only", Own::kInstalled, true, false, false, false, false, false,
       true, ""},
      {"installed copy, path in other case", Own::kInstalledOtherCase, false, false, false, false,
       false, false, true, ""},
      {"download, no hub running", Own::kDownload, false, false, false, false, true, true, true,
       ""},
      {"download replaces the running hub", Own::kDownload, true, false, false, false, true, true,
       true, ""},
      {"own path unknown", Own::kUnknown, false, false, false, false, false, false, false, ""},
      {"no install folder", Own::kDownload, false, true, false, false, false, false, false, ""},
      {"folder can't be made", Own::kDownload, false, false, true, false, false, false, false,
       "install: "},
      {"copy fails", Own::kMissingFile, false, false, false, false, false, false, false,
       "install: "},
      {"start fails", Own::kDownload, false, false, false, true, false, true, true,
       "start installed hub: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    // The download name contains a space and parentheses, as a browser gives a repeated download.
    std::string download = home.tmp.Sub("Downloads/TarnixHub (1).exe");
    std::filesystem::create_directories(home.tmp.Sub("Downloads"));
    ASSERT_TRUE(fs::WriteFile(download, "MZ new", 0755));
    std::filesystem::create_directories(home.tmp.Sub("local/Tarnix"));
    // An older installed copy always exists, so the content afterwards tells whether a copy was
    // made.
    ASSERT_TRUE(fs::WriteFile(home.Installed(), "MZ old", 0755));
    switch (c.own) {
      case Own::kInstalled:
        home.system.own_path = home.Installed();
        break;
      case Own::kInstalledOtherCase:
        home.system.own_path = home.tmp.Sub("local/Tarnix/TARNIXHUB.EXE");
        break;
      case Own::kDownload:
        home.system.own_path = download;
        break;
      case Own::kMissingFile:
        home.system.own_path = home.tmp.Sub("Downloads/gone.exe");
        break;
      case Own::kUnknown:
        home.system.own_path = "";
        break;
    }
    if (c.relative_local) home.system.folders["LOCALAPPDATA"] = "local";
    if (c.folder_is_file) {
      // A file where the local folder should be makes the install folder impossible to create.
      std::filesystem::remove_all(home.tmp.Sub("local"));
      ASSERT_TRUE(fs::WriteFile(home.tmp.Sub("local"), "a file", 0600));
    }
    std::unique_ptr<testing::FakeHub> running;
    std::string port = "1";  // nothing listens there
    if (c.hub) {
      // Port 0 lets the fake hub take a free port, which is read back below.
      auto started = testing::FakeHub::Start("127.0.0.1", 0, "1.0");
      ASSERT_TRUE(started) << started.error().message();
      running = std::move(*started);
      port = std::to_string(running->port());
    }
    home.system.on_run = [&](const Command& command) -> Status {
      // Only starting the installed program fails; the registration commands still succeed.
      if (c.start_fails && command.program == home.Installed()) return Fail(Error("no such file"));
      return {};
    };
    Installer installer(home.system, InstallNames::For(false), "1.2.0");
    bool handed_over = false;
    std::vector<std::string> logged =
        Logged([&] { handed_over = installer.SelfInstall(c.hub, port, args); });
    EXPECT_EQ(handed_over, c.handed_over);
    // With a file in place of the local folder, there is no installed program to read.
    if (!c.folder_is_file) {
      EXPECT_EQ(FileText(home.Installed()), c.copied ? "MZ new" : "MZ old");
    }
    EXPECT_FALSE(std::filesystem::exists(home.Installed() + ".new"));
    EXPECT_EQ(home.Registered(), c.registered);
    if (c.logged.empty()) {
      EXPECT_EQ(logged, std::vector<std::string>{});
    } else {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_TRUE(StartsWith(logged[0], c.logged)) << logged[0];
    }
    // The installed copy is started visibly, not waited for, with this
    // process's arguments.
    std::vector<Command> others = home.Others();
    if (c.copied) {
      ASSERT_EQ(others.size(), 1u);
      EXPECT_EQ(
          others[0],
          (Command{.program = home.Installed(), .args = args, .hidden = false, .wait = false}));
    } else {
      EXPECT_EQ(others, std::vector<Command>{});
    }
    // The running hub was asked to quit, and let go of the port, before the
    // copy; the installed copy itself never stops anyone.
    if (running) {
      // The fake hub must have been asked to quit, and must have received only the quit request,
      // unless the running program is the installed copy.
      EXPECT_EQ(running->Quit(), c.own != Own::kInstalled);
      EXPECT_EQ(running->Requests(), c.own == Own::kInstalled
                                         ? std::vector<std::string>{}
                                         : std::vector<std::string>{"POST /api/v1/hub/quit"});
    }
  }
}

// Runs `op` on a thread, moving the fake clock on by 200 ms each time `op`
// begins a 200 ms pause (the installer's only wait), until `op` ends. Each
// pause gets one step: one that was woken but has not left yet is never
// stepped past again. `before_step` runs before every step.
void RunOnClock(
    FakeClock& clock, const std::function<void()>& op,
    const std::function<void()>& before_step = [] {}) {
  // Set by the worker once op returns; the loop below polls it between steps.
  std::atomic<bool> done = false;
  // A jthread joins when it goes out of scope, so op has ended before the clock and the captured
  // references go away.
  std::jthread worker([&] {
    op();
    done = true;
  });
  while (!done) {
    // Only a pause that began now: a woken one on its way out is not
    // stepped past again.
    if (!clock.AwaitWaiterUntil(clock.Now() + 200ms, std::chrono::milliseconds(20))) continue;
    before_step();
    // One step equals one pause, so each pause ends without skipping any time.
    clock.Advance(200ms);
  }
}

// The fake hub ignores the quit. After giving it 4 s, the installer ends processes by force by
// image name: the installed name every time, plus its own file name when that is a renamed hub
// download. Letter case does not matter, an unrelated name like setup.exe is never added and
// nothing is ended off Windows. Then the port gets 3 s more.
TEST(InstallTest, StopRunningHubEndsItByForceWhenQuitIsIgnored) {
  struct Case {
    const char* name;
    std::string own;  // this program's file name
    bool windows;
    std::vector<std::string> images;  // ended by force, in order
  };
  const Case cases[] = {
      {"installed name", "TarnixHub.exe", true, {"TarnixHub.exe"}},
      {"same name in other case", "tarnixhub.EXE", true, {"TarnixHub.exe"}},
      {"download renamed by the browser",
       "TarnixHub (1).exe",
       true,
       {"TarnixHub.exe", "TarnixHub (1).exe"}},
      {"a name that is not the hub's", "setup.exe", true, {"TarnixHub.exe"}},
      {"off Windows: never by force", "TarnixHub (1).exe", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = testing::FakeHub::Start("127.0.0.1", 0, "1.0", /*obey_quit=*/false);
    ASSERT_TRUE(hub) << hub.error().message();
    FakeClock clock;
    RecordingSystem system;
    system.windows = c.windows;
    system.own_path = "/home/u/Downloads/" + c.own;
    const SteadyTime start = clock.Now();
    std::vector<Duration> at;
    // Stores the clock time of each command, so the check below can prove that no taskkill came
    // before the 4 s.
    system.on_run = [&](const Command&) -> Status {
      at.push_back(clock.Now() - start);
      return {};
    };
    Installer installer(system, InstallNames::For(false), "1.2.0", &clock);
    RunOnClock(clock, [&] { installer.StopRunningHub(std::to_string((*hub)->port())); });
    EXPECT_EQ((*hub)->Requests(), std::vector<std::string>{"POST /api/v1/hub/quit"});
    std::vector<std::string> images;
    for (const Command& command : system.Commands()) {
      ASSERT_EQ(command.program, "taskkill");
      ASSERT_EQ(command.args.size(), 5u);
      EXPECT_EQ(command.args[0], "/F");
      EXPECT_EQ(command.args[2], "PID ne 4242");  // never this process
      // Only args[0], args[2] and args[4] are checked; the image name is what follows "IMAGENAME
      // eq ".
      images.push_back(command.args[4].substr(std::string("IMAGENAME eq ").size()));
    }
    EXPECT_EQ(images, c.images);
    for (Duration d : at) EXPECT_GE(d, 4s);  // only once the quit had its time
    // The port was given 3 s more.
    EXPECT_GE(clock.Now() - start, 7s);
  }
}

// A hub that obeys the quit ends the stop before the 4 s run out, and nothing is ended by force.
TEST(InstallTest, StopRunningHubThatQuits) {
  auto hub = testing::FakeHub::Start("127.0.0.1", 0, "1.0");
  ASSERT_TRUE(hub) << hub.error().message();
  FakeClock clock;
  const SteadyTime start = clock.Now();
  RecordingSystem system;
  Installer installer(system, InstallNames::For(false), "1.2.0", &clock);
  // The hub lets go of its port in its own (real) time; the installer's
  // clock moves on only once it has.
  RunOnClock(
      clock, [&] { installer.StopRunningHub(std::to_string((*hub)->port())); },
      [&] { EXPECT_TRUE((*hub)->AwaitPortFree()); });
  // Confirms that the fake hub did quit.
  EXPECT_TRUE((*hub)->Quit());
  EXPECT_EQ(system.Commands(), std::vector<Command>{});
  EXPECT_LT(clock.Now() - start, 4s);
}

// WaitPortFree returns true at once for a free port or for text that is not a port. For a busy
// port it keeps trying until the given time is up, then returns false.
TEST(InstallTest, WaitPortFree) {
  auto hub = testing::FakeHub::Start("127.0.0.1", 0, "1.0", /*obey_quit=*/false);
  ASSERT_TRUE(hub) << hub.error().message();
  FakeClock clock;
  RecordingSystem system;
  Installer installer(system, InstallNames::For(false), "1.2.0", &clock);
  // A free port (or none): at once, without waiting.
  EXPECT_TRUE(installer.WaitPortFree("1", 4s));
  EXPECT_TRUE(installer.WaitPortFree("not a port", 4s));
  // A busy one: tried until the time is up.
  const SteadyTime start = clock.Now();
  bool freed = true;
  // freed starts as true, so the false result can only come from the call.
  RunOnClock(clock, [&] { freed = installer.WaitPortFree(std::to_string((*hub)->port()), 1s); });
  EXPECT_FALSE(freed);
  EXPECT_GE(clock.Now() - start, 1s);
}

// After a stopped hub, listening is tried again while the port cannot be
// had with nothing listening on it (the stopped hub's connections linger),
// up to a bound; never while something listens there.
TEST(InstallTest, ListenAfterStopWaitsOutLingeringConnections) {
  // Keeps a port busy for the case in which another program listens there.
  auto hub = testing::FakeHub::Start("127.0.0.1", 0, "1.0", /*obey_quit=*/false);
  ASSERT_TRUE(hub) << hub.error().message();
  const std::string held = std::to_string((*hub)->port());
  struct Case {
    const char* name;
    std::string port;
    // For example, 3 failures give 4 calls and, with RunOnClock's 200 ms steps, 600 ms on the
    // clock.
    int failures;  // of `listen` before it works; -1 never
    bool listens;
    int calls;
    Duration waited;  // on the clock
  };
  const Case cases[] = {
      {"at once", "1", 0, true, 1, 0s},
      {"after the connections expired", "1", 3, true, 4, 600ms},
      {"never: up to the bound", "1", -1, false, 751, Installer::kLingerWait},
      {"another program listens there", held, -1, false, 1, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingSystem system;
    Installer installer(system, InstallNames::For(false), "1.2.0", &clock);
    const SteadyTime start = clock.Now();
    int calls = 0;
    // Starts as the opposite of the expected result, so the check proves that the call set it.
    bool listens = !c.listens;
    RunOnClock(clock, [&] {
      listens = installer.ListenAfterStop(c.port, [&] {
        ++calls;
        // listen succeeds once the calls exceed the failures; -1 makes it fail every time.
        return c.failures >= 0 && calls > c.failures;
      });
    });
    EXPECT_EQ(listens, c.listens);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(clock.Now() - start, c.waited);
  }
  // A stop ends the wait.
  FakeClock clock;
  RecordingSystem system;
  Installer installer(system, InstallNames::For(false), "1.2.0", &clock);
  // With the token already stopped, the call must return after its first attempt; it runs without
  // RunOnClock, so a pause here would hang the test.
  std::stop_source stop;
  stop.request_stop();
  int calls = 0;
  EXPECT_FALSE(installer.ListenAfterStop(
      "1", [&] { return ++calls > 5; }, stop.get_token()));
  EXPECT_EQ(calls, 1);
}

// SelfUpdate writes the given bytes to Tarnix-update/TarnixHub.exe below the temporary folder with
// mode 0755. It then starts the program visibly, without waiting, with -open=false, as its only
// command.
TEST(InstallTest, SelfUpdate) {
  Home home;
  Installer installer(home.system, InstallNames::For(false), "1.2.0");
  ASSERT_TRUE(installer.SelfUpdate("MZ release 2.0"));
  std::string program = home.tmp.Sub("temp/Tarnix-update/TarnixHub.exe");
  EXPECT_EQ(FileText(program), "MZ release 2.0");
  EXPECT_EQ(FileMode(program), 0755u);
  const Command start{.program = program, .args = {"-open=false"}, .hidden = false, .wait = false};
  EXPECT_EQ(home.system.Commands(), std::vector<Command>{start});

  // Failures are the API's to report: no temporary folder, a start that fails.
  RecordingSystem bare;
  // bare names no temporary folder, so SelfUpdate must fail without running anything.
  Installer nowhere(bare, InstallNames::For(false), "1.2.0");
  EXPECT_FALSE(nowhere.SelfUpdate("MZ"));
  EXPECT_EQ(bare.Commands(), std::vector<Command>{});
  // From here every command fails, and the start's own error must come back unchanged.
  home.system.on_run = [](const Command&) -> Status { return Fail(Error("start failed")); };
  Status failed = installer.SelfUpdate("MZ release 2.0");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "start failed");
}

// Uninstall deletes the Run value (release only) and the uninstall key, ends the hub's other
// processes by image name and deletes both shortcuts. It adds a delayed removal of the install
// folder only when RemovableFolder accepts it, and keeps the data folder. Off Windows it runs
// nothing and the shortcuts stay.
TEST(InstallTest, Uninstall) {
  const std::string run_key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  const std::string root = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
  struct Case {
    const char* name;
    bool test_copy;
    bool windows;
    std::string local;  // LOCALAPPDATA below the temporary folder; "" for none
    std::vector<Command> want;
    bool removal;  // the delayed removal of the install folder ends the list
  };
  const Case cases[] = {
      {"release",
       false,
       true,
       "local",
       {{.program = "reg", .args = {"delete", run_key, "/v", "Tarnix", "/f"}},
        {.program = "reg", .args = {"delete", root + "Tarnix", "/f"}},
        {.program = "taskkill", .args = {"/FI", "PID ne 4242", "/IM", "TarnixHub.exe", "/F"}}},
       true},
      {"test copy: no start at login to remove",
       true,
       true,
       "local",
       {{.program = "reg", .args = {"delete", root + "TarnixTest", "/f"}},
        {.program = "taskkill", .args = {"/FI", "PID ne 4242", "/IM", "TarnixHub-Test.exe", "/F"}}},
       true},
      {"no install folder: nothing to remove later",
       false,
       true,
       "",
       {{.program = "reg", .args = {"delete", run_key, "/v", "Tarnix", "/f"}},
        {.program = "reg", .args = {"delete", root + "Tarnix", "/f"}},
        {.program = "taskkill", .args = {"/FI", "PID ne 4242", "/IM", "TarnixHub.exe", "/F"}}},
       false},
      {"a folder cmd would expand is left alone",
       false,
       true,
       "100%x",
       {{.program = "reg", .args = {"delete", run_key, "/v", "Tarnix", "/f"}},
        {.program = "reg", .args = {"delete", root + "Tarnix", "/f"}},
        {.program = "taskkill", .args = {"/FI", "PID ne 4242", "/IM", "TarnixHub.exe", "/F"}}},
       false},
      {"off Windows: nothing", false, false, "local", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.system.windows = c.windows;
    // An empty case value leaves LOCALAPPDATA unnamed, so there is no install folder to remove.
    home.system.folders["LOCALAPPDATA"] = c.local.empty() ? "" : home.tmp.Sub(c.local);
    InstallNames names = InstallNames::For(c.test_copy);
    std::string start_menu = home.tmp.Sub("roaming/Microsoft/Windows/Start Menu/Programs/" +
                                          names.display_name + ".lnk");
    std::string desktop = home.tmp.Sub("profile/Desktop/" + names.display_name + ".lnk");
    std::string data = home.tmp.Sub("roaming/Tarnix/hub.json");
    // These files show what Uninstall deletes and what it leaves on disk.
    for (const std::string& f : {start_menu, desktop, data}) {
      std::filesystem::create_directories(fs::Dir(f));
      ASSERT_TRUE(fs::WriteFile(f, "x", 0600));
    }
    Installer installer(home.system, names, "1.2.0");
    installer.Uninstall();
    std::vector<Command> want = c.want;
    if (c.removal) {
      // The ping to the loopback address delays rmdir by a few seconds. The command is not waited
      // for, and it is marked verbatim so that the quoted path is sent as written.
      want.push_back({.program = "cmd",
                      .args = {"/c", "ping -n 3 127.0.0.1 >nul & rmdir /s /q \"" +
                                         home.tmp.Sub(c.local + "/" + names.install_name) + "\""},
                      .wait = false,
                      .verbatim = true});
    }
    EXPECT_EQ(home.system.Commands(), want);
    EXPECT_EQ(std::filesystem::exists(start_menu), !c.windows);
    EXPECT_EQ(std::filesystem::exists(desktop), !c.windows);
    EXPECT_TRUE(std::filesystem::exists(data));  // the data folder stays
  }
}

// Only an absolute folder whose last part is exactly the install name, with no trailing separator,
// is removable. Folders with "%" or a double quote, which cmd would expand or split, are refused.
TEST(InstallTest, RemovableFolder) {
  struct Case {
    std::string folder;
    bool removable;
  };
  const Case cases[] = {
      {"/home/u/local/Tarnix", true},
      {"/home/u/local/Tarnix/", false},
      {"/home/u/local/Tarnix-Test", false},  // another install's folder
      {"/home/u/local", false},
      {"local/Tarnix", false},
      {"", false},
      {"/home/%USERNAME%/Tarnix", false},
      {"/home/u\" & rd /s /q C:\\ & \"/Tarnix", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(RemovableFolder(c.folder, "Tarnix"), c.removable);
  }
}

TEST(InstallTest, WebsiteCopy) {
  Home home;
  // The test copy looks for the release's program, under the release names.
  Installer installer(home.system, InstallNames::For(true), "1.2.0");
  // The test copy searches under the release names. It finds nothing before the release is
  // installed, and nothing once LOCALAPPDATA is not absolute.
  EXPECT_EQ(installer.WebsiteCopy(), "");
  std::filesystem::create_directories(home.tmp.Sub("local/Tarnix"));
  ASSERT_TRUE(fs::WriteFile(home.Installed(), "MZ", 0755));
  EXPECT_EQ(installer.WebsiteCopy(), home.Installed());
  home.system.folders["LOCALAPPDATA"] = "local";
  EXPECT_EQ(installer.WebsiteCopy(), "");
}

}  // namespace
}  // namespace tx::app
