// The Windows side of process.h: programs started with CreateProcessW by
// full path (system tools from the system folder), a waited-for program
// hidden with its standard output on a pipe read here, its input and error
// stream on the null device, and ended when it runs past its limit; the
// environment and the command line read in UTF-16.
//
// Thread safety: every function may be called from any thread at once.
#include <windows.h>
// windows.h's name for ReplaceFileW would rename fs::ReplaceFile.
#undef ReplaceFile
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/utf8.h"

namespace tx {

namespace {

constexpr size_t kMaxOutput = 1 << 20;

// A handle closed on destruction.
struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() { Reset(); }
  void Reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The system's message for an error code, with its number.
std::string ErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? Utf8(std::wstring_view(text, n)) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(code)
                         : message + " (error " + std::to_string(code) + ")";
}

std::string SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Utf8(std::wstring_view(buf, n)) : "";
}

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Utf16(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The full path of the program to start, or "" when a system tool is not
// in the system folder.
std::string ProgramPath(const std::string& program) {
  if (NamesFolder(program, true)) return program;
  for (const std::string& path : SystemToolPaths(program, SystemFolder())) {
    if (FileExists(path)) return path;
  }
  return "";
}

// An attribute list that lets the child inherit only the given handles
// (never the pipes of programs other threads start at the same time).
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<std::string> RunProgram(const Command& command) {
  const std::string& name = command.program;
  if (name.empty()) return Fail(Error("no command"));
  std::string path = ProgramPath(name);
  if (path.empty()) return Fail(Errorf("run {}: not in the system folder", name));
  std::wstring wpath = Utf16(path);
  std::wstring wline = Utf16(WindowsCommandLine(path, command));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup.StartupInfo;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (command.hidden) {
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION process{};
  if (!command.wait) {
    if (!CreateProcessW(wpath.c_str(), wline.data(), nullptr, nullptr, FALSE, flags, nullptr,
                        nullptr, &startup.StartupInfo, &process)) {
      return Fail(Errorf("run {}: {}", name, ErrorText(GetLastError())));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::string();
  }

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle rd, wr, null_in, null_err;
  if (!CreatePipe(&rd.h, &wr.h, &inherit, 0)) {
    return Fail(Errorf("run {}: pipe: {}", name, ErrorText(GetLastError())));
  }
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  null_err.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_in.h;
  startup.StartupInfo.hStdOutput = wr.h;
  startup.StartupInfo.hStdError = null_err.h;
  std::vector<HANDLE> handles{wr.h};
  for (HANDLE h : {null_in.h, null_err.h}) {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) handles.push_back(h);
  }
  InheritOnly only(handles);
  if (only.list() != nullptr) {
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = only.list();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  if (!CreateProcessW(wpath.c_str(), wline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup.StartupInfo, &process)) {
    return Fail(Errorf("run {}: {}", name, ErrorText(GetLastError())));
  }
  OwnedHandle proc{process.hProcess}, thread{process.hThread};
  wr.Reset();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + command.limit;
  bool timed_out = false;
  bool stopped = false;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(rd.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: done
    if (avail == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        timed_out = true;
        break;
      }
      if (command.stop.stop_requested()) {
        stopped = true;
        break;
      }
      if (WaitForSingleObject(proc.h, 10) == WAIT_OBJECT_0) {
        // Ended: what it wrote is still in the pipe.
        if (!PeekNamedPipe(rd.h, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
      } else {
        continue;
      }
    }
    DWORD n = 0;
    if (!ReadFile(rd.h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
    if (out.size() < kMaxOutput) out.append(buf, std::min<size_t>(n, kMaxOutput - out.size()));
  }
  // A child may close its output and go on: the deadline holds for its end
  // too.
  // Looked at in slices, so that a stop ends the wait.
  while (!timed_out && !stopped) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = WaitForSingleObject(proc.h, 0) != WAIT_OBJECT_0;
      break;
    }
    if (WaitForSingleObject(proc.h, static_cast<DWORD>(std::min<int64_t>(left.count(), 10))) ==
        WAIT_OBJECT_0) {
      break;
    }
    stopped = command.stop.stop_requested();
  }
  if (timed_out || stopped) {
    TerminateProcess(proc.h, 1);
    WaitForSingleObject(proc.h, INFINITE);
  }
  if (timed_out) return Fail(Errorf("run {}: took too long", name));
  if (stopped) return Fail(Errorf("run {}: stopped", name));
  DWORD code = 0;
  if (!GetExitCodeProcess(proc.h, &code)) {
    return Fail(Errorf("run {}: {}", name, ErrorText(GetLastError())));
  }
  if (code != 0) {
    return Fail(Error::Wrap(fmt::format("run {}: exit status {}", name, code), ErrExitStatus()));
  }
  return out;
}

std::string Env(std::string_view name) {
  std::wstring wname = Utf16(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Utf8(value);
}

std::vector<std::string> ProgramArgs(int, char**) {
  int n = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargv == nullptr) return {};
  std::vector<std::string> args;
  for (int i = 1; i < n; ++i) args.push_back(Utf8(wargv[i]));
  LocalFree(wargv);
  return args;
}

}  // namespace tx
