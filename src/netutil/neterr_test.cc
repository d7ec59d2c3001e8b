// Typed transport errors: the code tables of both systems, and the kinds
// that real failed dials and reads carry.
#include "netutil/neterr.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "netutil/conn.h"
#include "netutil/sock.h"
#include "netutil/udp.h"
#include "netutil/ws.h"

namespace tx::netutil {
namespace {

TEST(NetErrTest, ErrnoAndWinsockCodesGiveOneKindAndText) {
  struct Case {
    int errno_value;
    int wsa;  // Winsock's code for the same failure
    NetKind want;
    const char* text;
  } cases[] = {
      {ECONNREFUSED, 10061, NetKind::kRefused, "connection refused"},
      {ECONNRESET, 10054, NetKind::kReset, "connection reset by peer"},
      {ECONNABORTED, 10053, NetKind::kReset, "software caused connection abort"},
      {ETIMEDOUT, 10060, NetKind::kTimedOut, "connection timed out"},
      {EHOSTUNREACH, 10065, NetKind::kUnreachable, "no route to host"},
      {ENETUNREACH, 10051, NetKind::kUnreachable, "network is unreachable"},
      {ENETDOWN, 10050, NetKind::kUnreachable, "network is down"},
      {EHOSTDOWN, 10064, NetKind::kUnreachable, "host is down"},
      {EADDRINUSE, 10048, NetKind::kOther, "address already in use"},
      {EACCES, 10013, NetKind::kOther, "permission denied"},
      {EADDRNOTAVAIL, 10049, NetKind::kOther, "cannot assign requested address"},
      {EMSGSIZE, 10040, NetKind::kOther, "message too long"},
      {ENOTCONN, 10057, NetKind::kOther, "transport endpoint is not connected"},
      {EINPROGRESS, 10036, NetKind::kOther, "operation now in progress"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (int code : {c.errno_value, c.wsa}) {
      EXPECT_EQ(KindOfCode(code), c.want) << code;
      EXPECT_EQ(CodeText(code), c.text) << code;
      Error e = CodeError(code);
      EXPECT_EQ(e.message(), c.text);
      EXPECT_EQ(KindOf(e), c.want);
      // Wrapping keeps the kind.
      EXPECT_EQ(KindOf(Wrapf(e, "dial tcp 10.0.0.1:80")), c.want);
    }
    // The fixed texts are the system's own on Linux.
    EXPECT_EQ(ErrnoText(c.errno_value), c.text);
  }
  // An unknown code keeps the system's words and no kind.
  EXPECT_EQ(KindOfCode(EINVAL), NetKind::kOther);
  EXPECT_EQ(CodeText(EINVAL), ErrnoText(EINVAL));
  EXPECT_EQ(KindOf(Error("something else")), NetKind::kOther);
  EXPECT_EQ(KindOf(ErrTimeout()), NetKind::kTimedOut);
  EXPECT_EQ(KindOf(ErrEOF()), NetKind::kClosedByPeer);
  EXPECT_EQ(KindOf(ErrOtherCertificate()), NetKind::kCertMismatch);
  EXPECT_EQ(KindOf(KindError(NetKind::kTLSAlert, "tls read failed: x alert y")),
            NetKind::kTLSAlert);
}

TEST(NetErrTest, RealFailuresCarryTheirKind) {
  // Port 1 on loopback: nothing listens, the kernel refuses.
  auto tcp = DialTCP(Context(), "127.0.0.1", 1, 5s);
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().message(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(KindOf(tcp.error()), NetKind::kRefused);

  // A connected UDP socket learns of the refusal at its next read.
  auto udp = UDPSocket::Open({.peer_host = "127.0.0.1", .peer_port = 1});
  ASSERT_TRUE(udp) << udp.error().message();
  ASSERT_TRUE(udp->Send("x"));
  auto got = udp->Read(Context(), std::chrono::steady_clock::now() + 10s, 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection refused");
  EXPECT_EQ(KindOf(got.error()), NetKind::kRefused);
}

}  // namespace
}  // namespace tx::netutil
