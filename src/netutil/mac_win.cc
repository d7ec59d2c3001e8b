// The Windows side of RunCommand (mac.h): the program runs hidden, with its
// standard output on a pipe read here and its standard input and error on
// the null device, and is ended when it runs past its limit.
//
// Thread safety: RunCommand may be called from any thread at once.
#include <windows.h>
// windows.h's name for ReplaceFileW would rename fs::ReplaceFile.
#undef ReplaceFile

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/utf8.h"
#include "netutil/mac.h"

namespace tx::netutil {

namespace {

constexpr size_t kMaxRunOutput = 1 << 20;

// A handle closed on destruction.
struct OwnedHandle {
  HANDLE h = nullptr;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

Result<std::string> RunCommand(const std::vector<std::string>& argv, Duration limit) {
  if (argv.empty()) return Fail(Error("no command"));
  // The arguments are joined into one command line; the callers pass plain
  // words (a program name, flags, an address), so one that would need
  // quoting is refused rather than quoted on a guess.
  std::string line;
  for (const std::string& a : argv) {
    if (a.empty() || a.find_first_of(" \t\"\\\n") != std::string::npos) {
      return Fail(Errorf("run {}: argument {:?} is not a plain word", argv[0], a));
    }
    if (!line.empty()) line += ' ';
    line += a;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle rd, wr, null_in, null_err;
  if (!CreatePipe(&rd.h, &wr.h, &inherit, 0)) {
    return Fail(Errorf("run {}: pipe: error {}", argv[0], GetLastError()));
  }
  SetHandleInformation(rd.h, HANDLE_FLAG_INHERIT, 0);
  null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  null_err.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = null_in.h;
  startup.hStdOutput = wr.h;
  startup.hStdError = null_err.h;
  std::wstring wline = Utf16(line);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &process)) {
    return Fail(Errorf("run {}: error {}", argv[0], GetLastError()));
  }
  OwnedHandle proc{process.hProcess}, thread{process.hThread};
  CloseHandle(wr.h);
  wr.h = nullptr;
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(rd.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: done
    if (avail == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        timed_out = true;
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
    if (out.size() < kMaxRunOutput)
      out.append(buf, std::min<size_t>(n, kMaxRunOutput - out.size()));
  }
  if (timed_out) TerminateProcess(proc.h, 1);
  WaitForSingleObject(proc.h, INFINITE);
  if (timed_out) return Fail(Errorf("run {}: took too long", argv[0]));
  DWORD code = 0;
  GetExitCodeProcess(proc.h, &code);
  if (code != 0) return Fail(Errorf("run {}: exit status {}", argv[0], code));
  return out;
}

}  // namespace tx::netutil
