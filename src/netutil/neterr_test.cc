// Typed transport errors: the errno table, Winsock's codes held against
// MinGW-w64's own header, and the kinds that real failed dials and reads
// carry.
#include "netutil/neterr.h"

#include <cerrno>
#include <iterator>

#include <gtest/gtest.h>

#include "netutil/conn.h"
#include "netutil/sock.h"
#include "netutil/udp.h"
#include "netutil/ws.h"
#include "testing/winsock/winsock_codes.h"
#include "winposix/wsa_codes.h"

namespace tx::netutil {
namespace {

TEST(NetErrTest, ErrnoValuesGiveTheirKindAndLinuxsText) {
  struct Case {
    int code;
    NetKind want;
  } cases[] = {
      {ECONNREFUSED, NetKind::kRefused},
      {ECONNRESET, NetKind::kReset},
      {ECONNABORTED, NetKind::kReset},
      {ENETRESET, NetKind::kReset},
      {EPIPE, NetKind::kReset},
      {ETIMEDOUT, NetKind::kTimedOut},
      {EHOSTUNREACH, NetKind::kUnreachable},
      {ENETUNREACH, NetKind::kUnreachable},
      {ENETDOWN, NetKind::kUnreachable},
      {EHOSTDOWN, NetKind::kUnreachable},
      {EMFILE, NetKind::kNoResources},
      {ENFILE, NetKind::kNoResources},
      {ENOBUFS, NetKind::kNoResources},
      {ENOMEM, NetKind::kNoResources},
      {EADDRINUSE, NetKind::kOther},
      {EACCES, NetKind::kOther},
      {EADDRNOTAVAIL, NetKind::kOther},
      {EMSGSIZE, NetKind::kOther},
      {ENOTCONN, NetKind::kOther},
      {EINPROGRESS, NetKind::kOther},
      {EAGAIN, NetKind::kOther},
      {EINVAL, NetKind::kOther},
  };
  for (const Case& c : cases) {
    // The texts are the system's own on Linux, and fixed for Windows.
    const std::string text = ErrnoText(c.code);
    SCOPED_TRACE(text);
    EXPECT_EQ(KindOfCode(c.code), c.want);
    EXPECT_EQ(CodeText(c.code), text);
    Error e = CodeError(c.code);
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(KindOf(e), c.want);
    // Wrapping keeps the kind.
    EXPECT_EQ(KindOf(Wrapf(e, "dial tcp 10.0.0.1:80")), c.want);
    if (c.want != NetKind::kOther) {
      EXPECT_EQ(KnownCodeText(c.code), text);
    }
  }
  EXPECT_EQ(KindOf(Error("something else")), NetKind::kOther);
  EXPECT_EQ(KindOf(ErrTimeout()), NetKind::kTimedOut);
  EXPECT_EQ(KindOf(ErrEOF()), NetKind::kClosedByPeer);
  EXPECT_EQ(KindOf(ErrOtherCertificate()), NetKind::kCertMismatch);
  EXPECT_EQ(KindOf(KindError(NetKind::kTLSAlert, "tls read failed: x alert y")),
            NetKind::kTLSAlert);
}

TEST(NetErrTest, WinsockCodesAreTheSystemsOwnAndReadAsTheirErrnoTwins) {
#if TX_HAVE_WINSOCK_CODES
  // Each code as MinGW-w64's header has it, with the errno value that
  // stands for the same failure.
  struct Case {
    int wsa;
    int twin;
  } cases[] = {
      {WSAEINTR, EINTR},
      {WSAEACCES, EACCES},
      {WSAEINVAL, EINVAL},
      {WSAEMFILE, EMFILE},
      {WSAEWOULDBLOCK, EAGAIN},
      {WSAEINPROGRESS, EINPROGRESS},
      {WSAEALREADY, EALREADY},
      {WSAENOTSOCK, ENOTSOCK},
      {WSAEMSGSIZE, EMSGSIZE},
      {WSAEADDRINUSE, EADDRINUSE},
      {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
      {WSAENETDOWN, ENETDOWN},
      {WSAENETUNREACH, ENETUNREACH},
      {WSAENETRESET, ENETRESET},
      {WSAECONNABORTED, ECONNABORTED},
      {WSAECONNRESET, ECONNRESET},
      {WSAENOBUFS, ENOBUFS},
      {WSAEISCONN, EISCONN},
      {WSAENOTCONN, ENOTCONN},
      {WSAESHUTDOWN, EPIPE},
      {WSAETIMEDOUT, ETIMEDOUT},
      {WSAECONNREFUSED, ECONNREFUSED},
      {WSAEHOSTDOWN, EHOSTDOWN},
      {WSAEHOSTUNREACH, EHOSTUNREACH},
  };
  // Every row of the table is one of these: none holds a number of its own.
  ASSERT_EQ(std::size(winposix::kWsaCodes), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrnoText(c.twin));
    // What the Windows socket calls put in errno.
    EXPECT_EQ(winposix::ErrnoOfWsa(c.wsa, -1), c.twin) << c.wsa;
    // What the toolkit reads from the code itself (Asio's, a connect's).
    EXPECT_EQ(ErrnoOfCode(c.wsa), c.twin);
    EXPECT_EQ(KindOfCode(c.wsa), KindOfCode(c.twin));
    EXPECT_EQ(KindOf(CodeError(c.wsa)), KindOfCode(c.twin));
    EXPECT_EQ(CodeText(c.wsa), ErrnoText(c.twin));
  }
  // A code the table lacks: the socket calls give EIO, the toolkit keeps it.
  EXPECT_EQ(winposix::ErrnoOfWsa(WSAENOPROTOOPT, EIO), EIO);
  EXPECT_EQ(ErrnoOfCode(WSAENOPROTOOPT), WSAENOPROTOOPT);
  EXPECT_EQ(KindOfCode(WSAENOPROTOOPT), NetKind::kOther);
#else
  GTEST_SKIP() << "MinGW-w64's headers are missing (scripts/install-deps installs them)";
#endif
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
