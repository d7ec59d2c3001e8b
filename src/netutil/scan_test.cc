// Port scans over loopback listeners (the tests run in a network namespace of
// their own, where all of 127.0.0.0/8 is on the loopback interface).
#include "netutil/scan.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "netutil/sock.h"
#include "testing/eventually.h"

namespace tx::netutil {
namespace {

using tx::testing::Eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A TCP listener on host:port (port 0 picks one).
Fd Listen(const std::string& host, int port, int* bound = nullptr, int backlog = 16) {
  sockaddr_in a{};
  EXPECT_TRUE(MakeSockaddrV4(host, port, &a));
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
  EXPECT_EQ(::listen(fd.get(), backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

// The loopback interface answers for all of 127.0.0.0/8 (the tests run in a
// namespace of their own), so a scan of "127.0.0." finds exactly the
// addresses that listen.
TEST(Scan, FindsTheListenersInAddressOrder) {
  int port = 0;
  Fd a = Listen("127.0.0.200", 0, &port);
  Fd b = Listen("127.0.0.9", port);
  Fd c = Listen("127.0.0.10", port);
  Fd other_port = Listen("127.0.0.50", 0);
  Context ctx;
  EXPECT_THAT(ScanPrefixes(ctx, {"127.0.0."}, port, std::chrono::seconds(2)),
              ElementsAre("127.0.0.9", "127.0.0.10", "127.0.0.200"));
  EXPECT_THAT(ScanPrefixes(ctx, {"127.0.1.", "127.0.0."}, port, std::chrono::seconds(2)),
              ElementsAre("127.0.0.9", "127.0.0.10", "127.0.0.200"));
  EXPECT_THAT(ScanPrefixes(ctx, {}, port, std::chrono::seconds(2)), IsEmpty());
}

TEST(Scan, CancelledContextStartsNothing) {
  int port = 0;
  Fd a = Listen("127.0.0.3", 0, &port);
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  EXPECT_THAT(ScanPrefixes(ctx, {"127.0.0."}, port, std::chrono::seconds(2)), IsEmpty());
}

// Counts this process's TCP sockets that are still connecting to `port`.
// The kernel's table is not read at one instant: a dial that ends while it
// is read and the dial started in its place can both be listed. So only the
// listed sockets this process still holds afterwards count: each of them
// was open all along from its line to the end of the table, so all of them
// were open at once.
int ConnectingSockets(int port) {
  Result<std::string> tcp = fs::ReadFile("/proc/net/tcp");
  if (!tcp) return -1;
  char want[8];
  snprintf(want, sizeof(want), ":%04X", port);
  std::set<std::string> connecting;  // socket inodes
  for (const std::string& line : Split(*tcp, "\n")) {
    std::vector<std::string> f = Split(std::string(TrimSpace(line)), " ");
    f.erase(std::remove(f.begin(), f.end(), ""), f.end());
    if (f.size() > 9 && f[3] == "02" && EndsWith(f[2], want)) connecting.insert(f[9]);  // SYN_SENT
  }
  int n = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && StartsWith(target, "socket:[") && EndsWith(target, "]") &&
        connecting.contains(target.substr(8, target.size() - 9))) {
      n++;
    }
  }
  return n;
}

// A listener on every loopback address that never accepts: once its queue is
// full, further connects hang, so the scan fills all its slots and waits.
TEST(Scan, HoldsAtMost96DialsAndStopsWaitingWhenCancelled) {
  int port = 0;
  Fd full = Listen("0.0.0.0", 0, &port, 1);
  Context ctx = Context().WithCancel();
  auto scan = std::async(std::launch::async, [&] {
    return ScanPrefixes(ctx, {"127.0.0.", "127.0.1."}, port, std::chrono::hours(1));
  });
  // Whatever fails below, the scan ends (the future's destructor waits for it).
  struct CancelAtEnd {
    Context ctx;
    ~CancelAtEnd() { ctx.Cancel(); }
  } cancel_at_end{ctx};
  int most = 0;
  EXPECT_TRUE(Eventually([&] {
    most = std::max(most, ConnectingSockets(port));
    return most >= 96;
  }));
  ASSERT_EQ(most, 96);
  EXPECT_EQ(scan.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The connections the queue took before it filled still count.
  std::vector<std::string> found = scan.get();
  EXPECT_FALSE(found.empty());
  EXPECT_TRUE(
      std::is_sorted(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return ipLess(a, b); }));
  for (const std::string& h : found) EXPECT_TRUE(StartsWith(h, "127.0.0.")) << h;
}

}  // namespace
}  // namespace tx::netutil
