// Namespaces and a veth pair for the broadcast and multicast tests.
#include "netutil/netns_testutil.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "netutil/mac.h"

namespace tx::netutil::testing {
namespace {
std::atomic<int> next_pair{0};
}

Status NetnsPair::Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<std::string> out = RunCommand(argv, std::chrono::seconds(10));
  if (!out) return Fail(out.error());
  return {};
}

NetnsPair::NetnsPair() {
  if (geteuid() != 0) {
    why_ = "needs root to make network namespaces";
    return;
  }
  int n = next_pair++;
  int pid = static_cast<int>(getpid());
  a_ = fmt::format("txnu-{}-{}-a", pid, n);
  b_ = fmt::format("txnu-{}-{}-b", pid, n);
  subnet_ = fmt::format("10.77.{}", (pid + n) % 250 + 1);
  std::string va = fmt::format("tnu{}a{}", pid % 100000, n % 10);
  std::string vb = fmt::format("tnu{}b{}", pid % 100000, n % 10);
  std::vector<std::vector<std::string>> steps = {
      {"netns", "add", a_},
      {"netns", "add", b_},
      {"-n", a_, "link", "add", va, "type", "veth", "peer", "name", vb, "netns", b_},
      {"-n", a_, "link", "set", "lo", "up"},
      {"-n", b_, "link", "set", "lo", "up"},
      {"-n", a_, "addr", "add", a_ip() + "/24", "dev", va},
      {"-n", b_, "addr", "add", b_ip() + "/24", "dev", vb},
      {"-n", a_, "link", "set", va, "up"},
      {"-n", b_, "link", "set", vb, "up"},
      {"-n", a_, "route", "add", "default", "dev", va},
      {"-n", b_, "route", "add", "default", "dev", vb},
  };
  for (const auto& s : steps) {
    if (Status st = Ip(s); !st) {
      why_ = fmt::format("making namespaces: {}", st.error().message());
      return;
    }
  }
  ok_ = true;
}

NetnsPair::~NetnsPair() {
  // Removing a namespace removes its end of the veth pair, and so both.
  if (!a_.empty()) (void)Ip({"netns", "del", a_});
  if (!b_.empty()) (void)Ip({"netns", "del", b_});
}

std::jthread NetnsPair::RunIn(const std::string& ns, std::function<void()> fn) {
  std::string path = "/run/netns/" + ns;
  return std::jthread([path, fn = std::move(fn)] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter " << path;
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
}

}  // namespace tx::netutil::testing
