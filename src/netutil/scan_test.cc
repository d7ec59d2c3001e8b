#include "netutil/scan.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netutil/sock.h"

namespace tx::netutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A TCP listener on host:port (port 0 picks one).
Fd Listen(const std::string& host, int port, int* bound = nullptr) {
  sockaddr_in a{};
  EXPECT_TRUE(MakeSockaddrV4(host, port, &a));
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
  EXPECT_EQ(::listen(fd.get(), 16), 0);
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

}  // namespace
}  // namespace tx::netutil
