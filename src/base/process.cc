/*
 * Builds Windows command lines and system-tool paths as plain string work that compiles on every
 * platform; on other systems it starts programs with posix_spawnp. A waited-for run sends the
 * child's standard output through a pipe and reads it with poll, in a loop bounded by the
 * command's limit and stop token. It then reaps the child, killing it first if the limit passed or
 * a stop came. A run that is not waited for is reaped on a detached thread. Env and ProgramArgs
 * read the environment and argv directly.
 */
#include "base/process.h"

#include <algorithm>
#include <cctype>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// The current environment, handed on unchanged to each spawned child.
extern char** environ;
#endif

namespace tx {

std::string QuoteArg(std::string_view arg) {
  // A non-empty argument with no blank, tab, newline, vertical tab or double quote is returned as
  // it is, backslashes included, so "C:\dir\" stays unquoted.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a double quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += QuoteArg(arg);
  }
  return out;
}

std::string WindowsCommandLine(const std::string& path, const Command& command) {
  std::string line = QuoteArg(path);
  // With no arguments the line is just the quoted path, with no trailing blank.
  if (command.args.empty()) return line;
  line += ' ';
  // Verbatim arguments skip QuoteArg, so any quotes the caller put in reach the program unchanged.
  if (!command.verbatim) return line + JoinCommandLine(command.args);
  for (size_t i = 0; i < command.args.size(); ++i) {
    if (i > 0) line += ' ';
    line += command.args[i];
  }
  return line;
}

const Error& ErrExitStatus() {
  // Built once and never freed, so every caller gets a reference to the same object.
  static const Error* e =
      new Error(Error::Sentinel("the program ended with a status other than 0"));
  return *e;
}

bool NamesFolder(std::string_view program, bool windows) {
  // On Windows a drive colon counts as a folder part, so "C:arp" is not bare; elsewhere only '/'
  // counts, so "a\b" is bare.
  return program.find_first_of(windows ? "\\/:" : "/") != std::string_view::npos;
}

std::vector<std::string> SystemToolPaths(std::string_view name, std::string_view system_dir) {
  // An empty name or folder, or a name with any folder part, gives no candidates.
  if (system_dir.empty() || name.empty() || NamesFolder(name, true)) return {};
  std::string dir(system_dir);
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  std::string exe(name);
  std::string lower = exe;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The suffix test ignores case, so "ARP.EXE" keeps its name while "arp" gets ".exe" added.
  if (!lower.ends_with(".exe")) exe += ".exe";
  // A root kept as "C:\" already ends in a backslash, so no second separator is added.
  std::string sep = dir.back() == '\\' ? "" : "\\";
  return {dir + sep + exe, dir + sep + "WindowsPowerShell\\v1.0\\" + exe};
}

#ifndef _WIN32

namespace {

// At most 1 MiB of standard output is kept per run; anything beyond is still read and dropped, so
// the child never blocks on a full pipe.
constexpr size_t kMaxOutput = 1 << 20;
// How often a run that can be stopped looks at its stop.
constexpr int kStopCheckMs = 10;

// A descriptor closed on destruction.
struct OwnedFd {
  // -1 means no descriptor. Reset closes at most once and leaves -1, so the destructor does not
  // close the descriptor again.
  int fd = -1;
  ~OwnedFd() { Reset(); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

Result<std::string> RunProgram(const Command& command) {
  const std::string& name = command.program;
  if (name.empty()) return Fail(Error("no command"));
  std::vector<char*> argv;
  // argv[0] is the program name as given; the const_cast only matches the char* type posix_spawnp
  // takes, and the strings stay owned by command.
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // No file actions are given, so the child shares this process's standard input, output and
  // error.
  if (!command.wait) {
    int rc = posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return Fail(Errorf("run {}: {}", name, std::strerror(rc)));
    // Reaped when it ends, without waiting for it here.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return std::string();
  }
  int pipefd[2];
  // O_CLOEXEC keeps both ends out of programs that other threads spawn at the same time; the dup2
  // file action clears that flag on the child's descriptor 1.
  if (::pipe2(pipefd, O_CLOEXEC) != 0)
    return Fail(Errorf("run {}: {}", name, std::strerror(errno)));
  OwnedFd rd{pipefd[0]}, wr{pipefd[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's input and error stream go to the null device, and its output goes to the pipe.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, name.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Fail(Errorf("run {}: {}", name, std::strerror(rc)));
  // The parent's write end must be closed, or read would never see end of file once the child's
  // copy closes.
  wr.Reset();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + command.limit;
  bool timed_out = false;
  bool stopped = false;
  const bool stoppable = command.stop.stop_possible();
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (command.stop.stop_requested()) {
      stopped = true;
      break;
    }
    // With a stop that can be requested, poll wakes every 10 ms to look at it; without one, a
    // 2-minute limit is waited out in a single poll of up to 120000 ms.
    int64_t wait = std::min<int64_t>(left.count(), stoppable ? kStopCheckMs : 1 << 30);
    pollfd p{rd.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the deadline is checked above
    // A poll failure other than EINTR ends reading and moves on to reaping the child.
    if (r < 0) break;
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means every write end of the pipe is closed.
    if (n <= 0) break;
    // Past 1 MiB the data is read and dropped, so the pipe stays drained.
    if (out.size() < kMaxOutput) out.append(buf, std::min<size_t>(n, kMaxOutput - out.size()));
  }
  rd.Reset();  // a child still writing gets a broken pipe
  // A child may close its output and go on: the deadline holds for its end
  // too.
  int status = 0;
  // The child is reaped without blocking, checking the deadline and the stop every 10 ms; this is
  // skipped when reading already timed out or was stopped, because the kill below reaps the child
  // then.
  while (!timed_out && !stopped) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= until) {
      timed_out = true;
      break;
    }
    if (command.stop.stop_requested()) {
      stopped = true;
      break;
    }
    ::poll(nullptr, 0, kStopCheckMs);
  }
  if (timed_out || stopped) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) return Fail(Errorf("run {}: took too long", name));
  if (stopped) return Fail(Errorf("run {}: stopped", name));
  // Checked only for a normal exit; a child ended by a signal falls through to the next test.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Fail(Error::Wrap(fmt::format("run {}: exit status {}", name, WEXITSTATUS(status)),
                            ErrExitStatus()));
  }
  if (WIFSIGNALED(status))
    return Fail(Errorf("run {}: killed by signal {}", name, WTERMSIG(status)));
  return out;
}

std::string Env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? "" : value;
}

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  // Skips argv[0]; with argc 0 the range is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

#endif  // !_WIN32

}  // namespace tx
