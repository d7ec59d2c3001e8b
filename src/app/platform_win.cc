// The operating-system facilities in their Windows form: the message box,
// console title and Store-package query called by name from the system's
// own libraries (loaded from the system folder only), the app window in
// Edge's app mode or the default browser, and System over Win32: folder
// variables, the program's own path, and programs started with
// CreateProcessW (hidden ones with no window and no console).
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

#include "app/install.h"
#include "app/platform.h"
#include "base/utf8.h"

namespace tx::app {

namespace {

// The system's code for a process that runs from no package.
constexpr LONG kNoPackage = 15700;
// The information icon and one OK button.
constexpr UINT kInformationBox = 0x40;

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// The environment variable's value; "" when it is not set.
std::string Env(std::string_view name) {
  std::wstring wname = Utf16(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

// The system's message for the last error, with its number.
std::string LastError() {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? Narrow(std::wstring_view(text, n)) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code)
                         : message + " (error " + std::to_string(code) + ")";
}

// A function of a system library, looked up by name; null when the system
// lacks it. Libraries come from the system folder only, never from the
// program's folder or the current one.
template <typename Fn>
Fn SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Utf16(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Narrow(std::wstring_view(buf, n)) : "";
}

// The full path of a program named without a folder: the system's own tools
// are taken from the system folder, so that a "reg.exe" lying beside a
// download is never the one run. Other names are returned as they are.
std::string ProgramPath(const std::string& program) {
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  std::string system = SystemFolder();
  if (system.empty()) return program;
  for (const std::string& dir : {system, system + "\\WindowsPowerShell\\v1.0"}) {
    std::string path = dir + "\\" + program + ".exe";
    if (FileExists(path)) return path;
  }
  return program;
}

class WindowsSystem final : public System {
 public:
  std::string Folder(std::string_view name) override { return Env(name); }

  std::string TempFolder() override {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return "";
    std::string dir = Narrow(std::wstring_view(buf, n));
    if (dir.size() > 3 && dir.back() == '\\') dir.pop_back();
    return dir;
  }

  std::string OwnPath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return "";
      if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
      if (buf.size() >= 32768) return "";
      buf.resize(buf.size() * 2);
    }
  }

  uint32_t ProcessId() override { return GetCurrentProcessId(); }

  Status Run(const Command& command) override {
    std::string path = ProgramPath(command.program);
    std::string line = QuoteArg(path);
    for (const std::string& arg : command.args) {
      line += ' ';
      line += command.verbatim ? arg : QuoteArg(arg);
    }
    std::wstring wpath = Utf16(path);
    std::wstring wline = Utf16(line);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (command.hidden) {
      startup.dwFlags = STARTF_USESHOWWINDOW;
      startup.wShowWindow = SW_HIDE;
      flags |= CREATE_NO_WINDOW;
    }
    PROCESS_INFORMATION process{};
    bool full = path.find_first_of("\\/") != std::string::npos;
    if (!CreateProcessW(full ? wpath.c_str() : nullptr, wline.data(), nullptr, nullptr, FALSE,
                        flags, nullptr, nullptr, &startup, &process)) {
      return Fail(Error("start " + command.program + ": " + LastError()));
    }
    CloseHandle(process.hThread);
    if (!command.wait) {
      CloseHandle(process.hProcess);
      return {};
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    BOOL got = GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (!got) return Fail(Error("wait for " + command.program + ": " + LastError()));
    if (code != 0) {
      return Fail(Error(command.program + ": exit status " + std::to_string(code)));
    }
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
    if (!FileExists(edge)) continue;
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
