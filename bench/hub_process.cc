// The hub as a child process. See hub_process.h.
#include "bench/hub_process.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.h"

namespace tx::bench {

// Times run from before the fork: accepting at the first TCP connect that succeeds, answering at
// the first 200 from /api/v1/info. Console output goes to console.txt in the data folder.
Result<StartTimes> HubProcess::Start(std::chrono::milliseconds limit) {
  std::string out_path = data_ + "/console.txt";
  std::string listen = addr_ + ":" + std::to_string(port_);
  std::vector<std::string> args = {binary_, "-data",       data_,       "-listen",
                                   listen,  "-open=false", "-noinstall"};
  std::vector<char*> argv;
  // argv points into the strings of args, which stay alive through execv in the child.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Mono::time_point t0 = Mono::now();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // The hub ends with the benchmark, however the benchmark ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If this open fails, the child keeps the benchmark's own output streams.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  StartTimes times;
  Mono::time_point end = t0 + limit;
  bool accepted = false;
  while (Mono::now() < end) {
    // Running reaps a child that has exited, so its end is caught before any further dial.
    if (!Running()) return Fail(Errorf("tarnixhub ended while starting: {}", Tail()));
    // An empty address listens on every interface, IPv6 too; it answers on
    // loopback.
    const std::string dial = addr_.empty() ? "127.0.0.1" : addr_;
    auto fd = Dial(dial, port_, std::chrono::milliseconds(1000));
    if (!fd) {
      // Polls every 200 µs until the hub listens or the limit passes.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    if (!accepted) {
      times.accepting = Mono::now() - t0;
      accepted = true;
    }
    ::close(*fd);
    HttpConn c(dial, port_);
    auto got = c.Do("GET", "/api/v1/info");
    if (got && got->status == 200) {
      times.answering = Mono::now() - t0;
      return times;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Fail(
      Errorf("tarnixhub did not answer on {} within {} ms: {}", listen, limit.count(), Tail()));
}

// Never blocks. A reaped exit clears pid_; a waitpid error still counts as running.
bool HubProcess::Running() {
  pid_t pid = pid_;
  if (pid <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    pid_ = -1;
    return false;
  }
  return true;
}

void HubProcess::Stop() {
  pid_t pid = pid_;
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Up to 500 waits of 10 ms, about 5 s, after SIGTERM; then SIGKILL and a blocking wait.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid_ = -1;
}

// Does not reap: pid_ is kept so that Running or Stop reaps the child later.
void HubProcess::Kill() {
  pid_t pid = pid_;
  if (pid > 0) ::kill(pid, SIGKILL);
}

long HubProcess::StatusKB(const std::string& field) const {
  pid_t pid = pid_;
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the padding after the colon: "VmRSS:    1234 kB" gives 1234. A missing field
    // gives -1.
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::chrono::nanoseconds HubProcess::CpuTime() const {
  pid_t pid = pid_;
  if (pid <= 0) return std::chrono::nanoseconds(-1);
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::chrono::nanoseconds(-1);
  // The command name may hold blanks: the fields are counted after its ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::chrono::nanoseconds(-1);
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  // close + 2 skips ") ", and eleven fields are dropped so utime (field 14) and stime (field 15)
  // come next.
  for (int i = 3; i < 14; ++i) fields >> skip;  // state (field 3) to cmajflt (field 13)
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::chrono::nanoseconds(-1);
  // Clock ticks become nanoseconds: 250 ticks at 100 per second give 2.5e9 ns; the figure only
  // moves in whole ticks.
  return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / sysconf(_SC_CLK_TCK));
}

std::string HubProcess::Tail(size_t bytes) const {
  auto text = fs::ReadFile(data_ + "/console.txt");
  if (!text) return "(no console output)";
  std::string s = *text;
  // Keeps only the last `bytes` bytes of the console output.
  if (s.size() > bytes) s = s.substr(s.size() - bytes);
  return s;
}

}  // namespace tx::bench
