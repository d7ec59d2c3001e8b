/*
 * Runs the hub program as a child process for tests and offers socket helpers for them. A
 * HubProgram picks a free loopback port, makes a temporary data folder, spawns the program on that
 * port and folder with its output appended to out.txt there, and talks to it through its HTTP API.
 * It also reads the child's thread count and memory figures from /proc. End must reap the child
 * before Output is read at destruction, where a sanitizer report in the output fails the test and
 * the folder is removed.
 */
#include "testing/program/hub_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace tx::testing {

namespace {

// The first port of the kernel's range for outgoing connections (32768 when
// it can't be read).
int FirstEphemeralPort() {
  // The file holds "low high"; only the first number is read, and one at or below 1024, or none,
  // gives 32768.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > 1024) return low;
  return 32768;
}

// Whether a listener could bind 127.0.0.1:`port` just now.
bool Bindable(int port) {
  // The socket is closed right after the bind, so the port is found free but not reserved.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

int Connect(const std::string& ip, int port, const std::string& from, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Drains pending bytes without blocking: 0 is an orderly close and any error but
// EAGAIN/EWOULDBLOCK (such as a reset) counts as closed, while EAGAIN means open with nothing to
// read.
bool PeerClosed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Raises the soft limit on open descriptors to the hard limit, for tests that open many
// connections.
void MoreDescriptors() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

int FreeLoopbackPort() {
  // Chosen below the range the kernel hands to outgoing connections, so no
  // other test's dial can take the port between this check and the
  // program's bind; picked at random so parallel tests rarely ask for the
  // same one.
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}());
  // With the range starting at 32768: high = 32767, low = min(10000, 31767) = 10000; with 5000:
  // high = 4999, low = 3999.
  const int high = FirstEphemeralPort() - 1;
  const int low = std::min(10000, high - 1000);
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> port(low, high);
  for (int i = 0; i < 200; ++i) {
    int p = port(pick);
    if (Bindable(p)) return p;
  }
  // ADD_FAILURE does not abort, so after 200 failed tries the caller gets port 0.
  ADD_FAILURE() << "no free loopback port in " << low << "-" << high;
  return 0;
}

HubProgram::HubProgram(const std::string& program, std::vector<std::string> extra)
    : HubProgram(program, std::move(extra), FreeLoopbackPort()) {}

HubProgram::HubProgram(const std::string& program, std::vector<std::string> extra, int port)
    : program_(program), port_(port), extra_(std::move(extra)) {
  char tmpl[] = "/tmp/tx-hub-program-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  Spawn();
}

// Polls with WNOHANG under Eventually; returns the exit code, or -1 for a death by signal or a
// child still running at the limit; clearing pid_ keeps End from killing a reaped pid.
int HubProgram::Wait() {
  int status = -1;
  Eventually([&] {
    int st = 0;
    if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_) return false;
    pid_ = -1;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  });
  return status;
}

void HubProgram::Spawn() {
  std::vector<std::string> args = {program_, "-data", dir_,
                                   "-listen=127.0.0.1:" + std::to_string(port_), "-open=false"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  // These pointers point into args, which stays alive until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = dir_ + "/out.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending keeps the output of earlier runs across Restart; descriptor 2 then duplicates 1, so
  // stderr lands in the same file.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  EXPECT_EQ(posix_spawn(&pid_, program_.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
}

void HubProgram::End() {
  if (pid_ > 0) {
    // SIGKILL, then a blocking waitpid reaps the child; setting pid_ to -1 makes later calls do
    // nothing.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void HubProgram::Restart() {
  End();
  Spawn();
}

HubProgram::~HubProgram() {
  End();
  // Read after End so the output is complete.
  std::string out = Output();
  if (out.find("Sanitizer") != std::string::npos ||
      out.find("runtime error:") != std::string::npos) {
    ADD_FAILURE() << "the program's output holds a sanitizer report:\n" << out;
  }
  std::filesystem::remove_all(dir_);
}

std::string HubProgram::Output() const {
  std::ifstream in(dir_ + "/out.txt");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

::testing::AssertionResult HubProgram::Up() const {
  ::testing::AssertionResult up = Eventually(
      [&] { return Call("GET", "/api/v1/info").status == 200; }, "the hub to answer GET /api/v1/info");
  // Puts the program's output into the failure message.
  if (!up) up << "; its output:\n" << Output();
  return up;
}

api::testclient::Answer HubProgram::Call(const std::string& method, const std::string& target,
                                         const std::string& body) const {
  return api::testclient::Call(port_, method, target,
                               {{"Host", "localhost:" + std::to_string(port_)}}, body);
}

// Returns an empty object when the id is absent or the answer lacks a "devices" array.
Json HubProgram::DeviceRecord(const std::string& id) const {
  Json list = Call("GET", "/api/v1/devices").json();
  if (list.is_object() && list.contains("devices") && list["devices"].is_array()) {
    for (const Json& d : list["devices"]) {
      if (d.value("id", "") == id) return d;
    }
  }
  return Json::object();
}

// Each entry of /proc/<pid>/task is one thread; 0 when there is no child or the folder can't be
// read.
int HubProgram::Threads() const {
  if (pid_ <= 0) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec);
  if (ec) return 0;
  return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
}

bool HubProgram::Searching() const {
  return Call("GET", "/api/v1/devices").json()["network"]["searching"] == true;
}

// Searching is checked before and after counting; a search at either check gives 0, so a non-zero
// count comes only from a time without a search.
int HubProgram::ThreadsOutsideSearch() const {
  if (Searching()) return 0;
  int n = Threads();
  return Searching() ? 0 : n;
}

long HubProgram::StatusKiB(const std::string& key) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For a line "VmRSS:   1234 kB", strtol skips the spaces and stops at " kB", giving 1234; -1
    // when no line starts with the key.
    if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

std::string HubProgram::DataFile(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tx::testing
