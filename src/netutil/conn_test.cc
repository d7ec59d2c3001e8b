// Stream connections: keep-alive as the kernel shows it, and TLS against
// an OpenSSL server on loopback that misbehaves in the ways TVs do (hangs
// up, resets, stays silent, refuses with an alert) or asks for a client
// certificate.
#include "netutil/conn.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/fs.h"
#include "base/strings.h"
#include "netutil/neterr.h"
#include "netutil/sock.h"
#include "netutil/tls_testutil.h"

namespace tx::netutil {
namespace {

// The timer column ("tr:tm->when") of the /proc/net/tcp line of the
// connection from 127.0.0.1:local_port to 127.0.0.1:remote_port, or "" when
// there is none. Both ports are matched: a connection of another test that
// used the same local port may still linger in TIME_WAIT.
std::string TcpTimer(int local_port, int remote_port) {
  auto text = fs::ReadFile("/proc/net/tcp");
  if (!text) return "";
  std::string want = fmt::format("0100007F:{:04X}", local_port);
  std::string peer = fmt::format("0100007F:{:04X}", remote_port);
  for (const std::string& line : Split(*text, "\n")) {
    std::vector<std::string> f;
    for (const std::string& w : Split(std::string(TrimSpace(line)), " ")) {
      if (!w.empty()) f.push_back(w);
    }
    if (f.size() > 5 && f[1] == want && f[2] == peer) return f[5];
  }
  return "";
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The TCP-level option `opt` of this process's socket connected to
// 127.0.0.1:server_port; -1 when there is none.
int DialledOption(int server_port, int level, int opt) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != server_port) {
      continue;
    }
    int value = 0;
    socklen_t vlen = sizeof(value);
    if (getsockopt(fd, level, opt, &value, &vlen) != 0) return -1;
    return value;
  }
  return -1;
}

TEST(ConnTest, KeepAliveArmsTheKernelTimer) {
  Fd server(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  ASSERT_TRUE(MakeSockaddrV4("127.0.0.1", 0, &addr));
  ASSERT_EQ(bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(server.get(), 4), 0);
  int port = LocalPort(server.get());

  auto conn = DialTCP(Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  Fd accepted(accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted.ok());
  // The dialled side is the one that is not the listener's port.
  int peer_port = 0;
  {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&a), &len);
    peer_port = ntohs(a.sin_port);
  }
  EXPECT_TRUE(TcpTimer(peer_port, port).starts_with("00:")) << TcpTimer(peer_port, port);
  // Unacknowledged data ends the connection after 20 s from the dial on.
  EXPECT_EQ(DialledOption(port, IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
  ASSERT_TRUE((*conn)->SetKeepAlive(30s));
  // "02" is the keep-alive timer, due within the period.
  std::string timer = TcpTimer(peer_port, port);
  EXPECT_TRUE(timer.starts_with("02:")) << timer;
  EXPECT_EQ(DialledOption(port, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(DialledOption(port, IPPROTO_TCP, TCP_KEEPINTVL), 30);
  EXPECT_EQ(DialledOption(port, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(DialledOption(port, IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
}

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestCert;

const TestCert& ServerCert() {
  static const TestCert* c = new TestCert("tx server");
  return *c;
}
const TestCert& ClientCert() {
  static const TestCert* c = new TestCert("tx client");
  return *c;
}

// What the server does with its one connection.
struct ServerPlan {
  enum class Hello {
    kHandshake,     // a TLS handshake
    kCloseOnHello,  // reads the client's hello, then closes
    kResetOnHello,  // reads the client's hello, then resets the connection
    kSilent,        // reads and never answers
  } hello = Hello::kHandshake;
  int max_version = TLS1_3_VERSION;
  bool ask_client_cert = false;  // asks for one and refuses the handshake without one
  enum class After {
    kSendHi,       // writes "hi", then waits for the client to go
    kClose,        // closes the socket without a close notice
    kCloseNotify,  // sends a close notice, then closes
    kReset,        // resets the connection
  } after = After::kSendHi;
};

// One TLS server connection on 127.0.0.1, run by a thread of its own.
class TLSServer {
 public:
  explicit TLSServer(ServerPlan plan) : plan_(plan) {
    ::signal(SIGPIPE, SIG_IGN);
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    MakeSockaddrV4("127.0.0.1", 0, &addr);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    port_ = LocalPort(listener_.get());
    thread_ = std::jthread([this] { Serve(); });
  }
  ~TLSServer() {
    // Wakes an accept that got no client, or a read of a client still there.
    ::shutdown(listener_.get(), SHUT_RDWR);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
    }
    thread_.join();
  }
  int port() const { return port_; }
  // The DER bytes of the certificate the client offered, once the
  // handshake is over ("" for none).
  std::string client_cert() {
    std::lock_guard<std::mutex> lock(mu_);
    return client_cert_;
  }

 private:
  void Serve() {
    Fd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn.ok()) return;
    SetConnFd(conn.get());
    Session(conn);
    SetConnFd(-1);  // before `conn` closes, so its number is never shut down later
  }

  void SetConnFd(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    conn_fd_ = fd;
  }

  void Session(Fd& conn) {
    char buf[4096];
    switch (plan_.hello) {
      case ServerPlan::Hello::kCloseOnHello:
        (void)::recv(conn.get(), buf, sizeof buf, 0);
        return;
      case ServerPlan::Hello::kResetOnHello:
        (void)::recv(conn.get(), buf, sizeof buf, 0);
        Reset(conn);
        return;
      case ServerPlan::Hello::kSilent:
        while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
        }
        return;
      case ServerPlan::Hello::kHandshake:
        break;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, ServerCert().cert());
    SSL_CTX_use_PrivateKey(ctx, ServerCert().key());
    SSL_CTX_set_max_proto_version(ctx, plan_.max_version);
    if (plan_.ask_client_cert) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                         [](int, X509_STORE_CTX*) { return 1; });  // any certificate
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      if (X509* peer = SSL_get_peer_certificate(ssl)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(peer, &der);
        std::lock_guard<std::mutex> lock(mu_);
        client_cert_.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
        OPENSSL_free(der);
        X509_free(peer);
      }
      switch (plan_.after) {
        case ServerPlan::After::kSendHi:
          SSL_write(ssl, "hi", 2);
          while (SSL_read(ssl, buf, sizeof buf) > 0) {
          }
          break;
        case ServerPlan::After::kClose:
          break;
        case ServerPlan::After::kCloseNotify:
          SSL_shutdown(ssl);
          break;
        case ServerPlan::After::kReset:
          Reset(conn);
          break;
      }
    } else {
      // A refused TLS 1.3 client learns it at its first read: the alert
      // has been sent; wait for the client to go.
      while (::recv(conn.get(), buf, sizeof buf, 0) > 0) {
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // Closes with a reset instead of an orderly end.
  void Reset(Fd& conn) {
    linger hard{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    SetConnFd(-1);
    conn.Reset();
  }

  const ServerPlan plan_;
  Fd listener_;
  int port_ = 0;
  std::mutex mu_;
  int conn_fd_ = -1;         // guarded by mu_; the accepted connection while it is open
  std::string client_cert_;  // guarded by mu_
  std::jthread thread_;
};

TLSOptions WithClientCert() { return TLSOptions{ClientCert().CertPEM(), ClientCert().KeyPEM()}; }

TEST(TLSTest, ClientCertificateAndPeerCertificate) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    TLSServer srv({.max_version = version, .ask_client_cert = true});
    auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), 5s, &Clock::Real(), WithClientCert());
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->PeerCertificate(), ServerCert().DER());
    char buf[8];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "hi");
    EXPECT_EQ(srv.client_cert(), ClientCert().DER());
  }
}

TEST(TLSTest, WithoutClientCertificateNoneIsOffered) {
  TLSServer srv({});
  auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[8];
  ASSERT_TRUE((*conn)->Read(buf, sizeof buf));
  EXPECT_EQ(srv.client_cert(), "");
  EXPECT_EQ((*conn)->PeerCertificate(), ServerCert().DER());
  // A TV's connection, too, ends once its data goes unacknowledged for 20 s.
  EXPECT_EQ(DialledOption(srv.port(), IPPROTO_TCP, TCP_USER_TIMEOUT), 20000);
}

// A certificate or key that is unusable fails before any connection, and
// the error never quotes the key.
TEST(TLSTest, UnusableClientCertificate) {
  const TestCert other("other");
  struct Case {
    std::string name;
    TLSOptions tls;
    std::string want;
  } cases[] = {
      {"certificate without key", {ClientCert().CertPEM(), ""}, "needs both"},
      {"key without certificate", {"", ClientCert().KeyPEM()}, "needs both"},
      {"certificate not PEM", {"junk", ClientCert().KeyPEM()}, "tls: client certificate: "},
      {"key not PEM", {ClientCert().CertPEM(), "junk"}, "tls: client key: "},
      {"key of another certificate",
       {ClientCert().CertPEM(), other.KeyPEM()},
       "the client key does not belong to the client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 1 on loopback: a dial would fail with a refusal instead.
    auto conn = DialTLS(Context(), "127.0.0.1", 1, 5s, &Clock::Real(), c.tls);
    ASSERT_FALSE(conn);
    EXPECT_THAT(conn.error().message(), HasSubstr(c.want));
    EXPECT_THAT(conn.error().message(), Not(HasSubstr("PRIVATE KEY")));
  }
}

// The texts the Google TV connection rules look for, at the handshake.
TEST(TLSTest, HandshakeErrorTexts) {
  using Hello = ServerPlan::Hello;
  struct Case {
    std::string name;
    ServerPlan plan;
    Duration timeout;
    std::string want;
    NetKind kind;
  } cases[] = {
      {"closed", {.hello = Hello::kCloseOnHello}, 5s, "EOF", NetKind::kClosedByPeer},
      {"reset", {.hello = Hello::kResetOnHello}, 5s, "connection reset by peer", NetKind::kReset},
      {"silent", {.hello = Hello::kSilent}, 100ms, "i/o timeout", NetKind::kTimedOut},
      {"certificate wanted (TLS 1.2)",
       {.max_version = TLS1_2_VERSION, .ask_client_cert = true},
       5s,
       "sslv3 alert handshake failure",
       NetKind::kTLSAlert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer srv(c.plan);
    auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), c.timeout);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              fmt::format("tls handshake with 127.0.0.1:{}: {}", srv.port(), c.want));
    EXPECT_EQ(KindOf(conn.error()), c.kind);
  }
  TLSServer srv({.hello = Hello::kCloseOnHello});
  auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), 5s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Is(ErrEOF()));
}

// The same texts at the first read after the handshake.
TEST(TLSTest, ReadErrorTexts) {
  using After = ServerPlan::After;
  struct Case {
    std::string name;
    ServerPlan plan;
    std::string want;
    NetKind kind;
  } cases[] = {
      {"closed without notice", {.after = After::kClose}, "EOF", NetKind::kClosedByPeer},
      {"close notice", {.after = After::kCloseNotify}, "EOF", NetKind::kClosedByPeer},
      {"reset", {.after = After::kReset}, "connection reset by peer", NetKind::kReset},
      {"certificate wanted (TLS 1.3)",
       {.ask_client_cert = true},
       "tls read failed: tlsv13 alert certificate required",
       NetKind::kTLSAlert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TLSServer srv(c.plan);
    auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), 5s);
    ASSERT_TRUE(conn) << conn.error().message();
    char buf[64];
    ASSERT_TRUE((*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 10s));
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_FALSE(n) << std::string(buf, *n);
    EXPECT_EQ(n.error().message(), c.want);
    EXPECT_EQ(KindOf(n.error()), c.kind);
    if (c.want == "EOF") {
      EXPECT_TRUE(n.error().Is(ErrEOF()));
    }
  }
}

TEST(TLSTest, ReadDeadlineOnTheConnsClock) {
  TLSServer srv({});
  FakeClock clock;
  auto conn = DialTLS(Context(), "127.0.0.1", srv.port(), 5s, &clock);
  ASSERT_TRUE(conn) << conn.error().message();
  char buf[8];
  ASSERT_TRUE((*conn)->Read(buf, sizeof buf));  // "hi"
  ASSERT_TRUE((*conn)->SetReadDeadline(clock.Now() + 1s));
  Result<size_t> n = 0;
  std::jthread reader([&] { n = (*conn)->Read(buf, sizeof buf); });
  clock.Advance(2s);
  reader.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "i/o timeout");
}

}  // namespace
}  // namespace tx::netutil
