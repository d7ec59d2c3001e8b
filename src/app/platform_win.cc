// The operating-system facilities in their Windows form: the message box,
// console title and Store-package query called by name from the system's
// own libraries (loaded from the system folder only), the app window in
// Edge's app mode or the default browser, and System over Win32: folder
// variables, the program's own path, and programs started through
// RunProgram (base/process.h: system tools from the system folder, hidden
// ones with no window and no console).
//
// Built only for Windows; the Linux layer is platform.cc.
//
// Thread safety: every function may be called from any thread.
#ifdef _WIN32

#include <windows.h>
// windows.h's name for ReplaceFileW would rename fs::ReplaceFile.
#undef ReplaceFile

#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/utf8.h"

namespace tx::app {

namespace {

// The system's code for a process that runs from no package.
constexpr LONG kNoPackage = 15700;
// The information icon and one OK button.
constexpr UINT kInformationBox = 0x40;

// A function of a system library, looked up by name; null when the system
// lacks it. Libraries come from the system folder only, never from the
// program's folder or the current one.
template <typename Fn>
Fn SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class WindowsSystem final : public System {
 public:
  std::string Folder(std::string_view name) override { return Env(name); }

  std::string TempFolder() override {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return "";
    std::string dir = Utf8(std::wstring_view(buf, n));
    if (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    return dir;
  }

  std::string OwnPath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "";
      if (n < buf.size()) return Utf8(std::wstring_view(buf.data(), n));
      if (buf.size() >= 32768) return "";
      buf.resize(buf.size() * 2);
    }
  }

  uint32_t ProcessId() override { return GetCurrentProcessId(); }

  Status Run(const Command& command) override {
    if (Result<std::string> r = RunProgram(command); !r) return Fail(r.error());
    return {};
  }

  bool Packaged() override {
    using Query = LONG(WINAPI*)(UINT32*, PWSTR);
    auto query = SystemFunction<Query>(L"kernel32.dll", "GetCurrentPackageFullName");
    if (query == nullptr) return false;
    UINT32 length = 0;
    return query(&length, nullptr) != kNoPackage;
  }

  bool IsWindows() override { return true; }
};

}  // namespace

void Notify(const std::string& text) {
  using Box = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto box = SystemFunction<Box>(L"user32.dll", "MessageBoxW");
  if (box != nullptr) box(nullptr, Utf16(text).c_str(), L"Tarnix", kInformationBox);
}

void SetConsoleTitle(const std::string& title) {
  using Title = BOOL(WINAPI*)(LPCWSTR);
  auto set = SystemFunction<Title>(L"kernel32.dll", "SetConsoleTitleW");
  if (set != nullptr) set(Utf16(title).c_str());
}

bool OpenApp(const std::string& address) {
  System& system = HostSystem();
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) {
    std::string folder = Env(variable);
    if (folder.empty()) continue;
    std::string edge = folder + "\\Microsoft\\Edge\\Application\\msedge.exe";
    if (!fs::IsFile(edge)) continue;
    if (system
            .Run({.program = edge,
                  .args = {"--app=" + address, "--window-size=440,900"},
                  .hidden = false,
                  .wait = false})
            .has_value()) {
      return true;
    }
  }
  return system
      .Run({.program = "rundll32",
            .args = {"url.dll,FileProtocolHandler", address},
            .hidden = false,
            .wait = false})
      .has_value();
}

bool Packaged() { return HostSystem().Packaged(); }

System& HostSystem() {
  static WindowsSystem* system = new WindowsSystem();
  return *system;
}

std::string ConfigFolder() { return Env("APPDATA"); }

std::string DefaultDataDir(std::string_view name) {
  std::string config = ConfigFolder();
  return config.empty() ? "." : config + "\\" + std::string(name);
}

}  // namespace tx::app

#endif  // _WIN32
