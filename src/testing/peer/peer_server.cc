// The fake peers' listeners. See peer_server.h.
#include "testing/peer/peer_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/ssl.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

namespace tx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

}  // namespace

// Loads the test certificate and its key into the TLS context before any listener opens, so every
// TLS connection accepted later offers cert_, whose common name comes from cert_name.
PeerServer::PeerServer(PeerServerOptions options, PeerHandlers handlers)
    : opt_(std::move(options)), handlers_(std::move(handlers)), cert_(opt_.cert_name) {
  SSL_CTX_use_certificate(tls_.native_handle(), cert_.cert());
  SSL_CTX_use_PrivateKey(tls_.native_handle(), cert_.key());
}

Result<std::unique_ptr<PeerServer>> PeerServer::Start(PeerServerOptions options,
                                                      PeerHandlers handlers) {
  // A port of -1 skips that listener and 0 asks the kernel for a free one; when the second
  // listener fails, the returned failure destroys s, whose destructor stops the first listener and
  // joins its accept thread.
  std::unique_ptr<PeerServer> s(new PeerServer(std::move(options), std::move(handlers)));
  if (s->opt_.plain_port >= 0) {
    if (Status st = s->OpenListener(false, s->opt_.plain_port); !st) return Fail(st.error());
  }
  if (s->opt_.tls_port >= 0) {
    if (Status st = s->OpenListener(true, s->opt_.tls_port); !st) return Fail(st.error());
  }
  return s;
}

PeerServer::~PeerServer() { Stop(); }

int PeerServer::plain_port() const {
  std::lock_guard lock(mu_);
  return plain_port_;
}

int PeerServer::tls_port() const {
  std::lock_guard lock(mu_);
  return tls_port_;
}

// Binds, listens with a backlog of 16, reads the bound port back with getsockname (so a requested
// 0 becomes the real port, such as 40123), records it with the descriptor under mu_, and starts
// one accept thread for it.
Status PeerServer::OpenListener(bool tls, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: {}", std::strerror(errno)));
  // Lets Listen bind the same port again right after StopListening, while connections on the old
  // listener may still be in TIME_WAIT.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, opt_.addr.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return Fail(Errorf("bad address {}", opt_.addr));
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    Error e = Errorf("listen on {}:{}: {}", opt_.addr, port, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::lock_guard lock(mu_);
  (tls ? tls_port_ : plain_port_) = ntohs(a.sin_port);
  listen_fds_.push_back(fd);
  threads_.emplace_back([this, fd, tls] { AcceptLoop(fd, tls); });
  return {};
}

// Returns at once when stopped or while any listener is still open; reopens only the listeners
// that got a port (> 0), on those same ports; the ports are gathered under mu_ and OpenListener is
// called outside it because it takes mu_ itself.
Status PeerServer::Listen() {
  std::vector<std::pair<bool, int>> ports;
  {
    std::lock_guard lock(mu_);
    if (stopped_ || !listen_fds_.empty()) return {};
    if (plain_port_ > 0) ports.push_back({false, plain_port_});
    if (tls_port_ > 0) ports.push_back({true, tls_port_});
  }
  for (auto [tls, port] : ports) {
    if (Status s = OpenListener(tls, port); !s) return s;
  }
  return {};
}

// accept4 fails once StopListening shuts the listening socket down, which ends the loop; EINTR and
// ECONNABORTED are retried instead.
void PeerServer::AcceptLoop(int fd, bool tls) {
  while (true) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Counting and starting the thread under mu_ means Stop either finds the new thread in
    // threads_ or this loop sees stopped_ and closes the connection unserved.
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(c);
      break;
    }
    // One counter for both listeners, so the first connection on either is number 1 and the
    // second, on either, is 2.
    PeerConn conn{++accepted_, tls};
    open_fds_[c] = conn.n;
    cv_.notify_all();
    threads_.emplace_back([this, c, conn] { Serve(c, conn); });
  }
  ::close(fd);
  // Removing the descriptor and notifying cv_ is what lets StopListening's wait return.
  std::lock_guard lock(mu_);
  std::erase(listen_fds_, fd);
  cv_.notify_all();
}

// After assign, the socket (then the WebSocket stream) owns fd and closes it when destroyed at the
// end of its branch; forget runs before that, inside the stream's lifetime.
void PeerServer::Serve(int fd, const PeerConn& c) {
  // Forgets the descriptor while the stream that closes it still lives, so
  // that nothing shuts down a number already reused.
  auto forget = [this, fd] {
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
    cv_.notify_all();
  };
  asio::io_context io;
  tcp::socket sock(io);
  beast::error_code ec;
  sock.assign(tcp::v4(), fd, ec);
  // A failed assign leaves fd unowned, so it is closed here by hand.
  if (ec) {
    forget();
    ::close(fd);
    return;
  }
  if (c.tls) {
    TLSWS ws(std::move(sock), tls_);
    // A failed handshake skips the handler; the connection still closes when ws goes out of scope.
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec && handlers_.tls) handlers_.tls(ws, c);
    forget();
  } else {
    PlainWS ws(std::move(sock));
    if (handlers_.plain) handlers_.plain(ws, c);
    forget();
  }
}

int PeerServer::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int PeerServer::open() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_fds_.size());
}

bool PeerServer::AwaitAccepted(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return accepted_ >= n; });
}

void PeerServer::CloseConnections() {
  std::lock_guard lock(mu_);
  // shutdown rather than close: the serving thread's stream still owns the descriptor, sees its
  // reads fail, returns from the handler and closes it there.
  for (auto [fd, n] : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

void PeerServer::CloseConnection(int n) {
  std::lock_guard lock(mu_);
  for (auto [fd, conn] : open_fds_) {
    if (conn == n) ::shutdown(fd, SHUT_RDWR);
  }
}

void PeerServer::StopListening() {
  std::unique_lock lock(mu_);
  for (int fd : listen_fds_) ::shutdown(fd, SHUT_RDWR);
  for (auto [fd, n] : open_fds_) ::shutdown(fd, SHUT_RDWR);
  // Waits until every accept loop has closed its listener and removed it from listen_fds_.
  cv_.wait(lock, [&] { return listen_fds_.empty(); });
}

// stopped_ is set first so accept loops close new connections and Listen does nothing; each round
// shuts down the connections open then and joins the threads taken, and threads started meanwhile
// land in threads_ for the next round, until a round finds none.
void PeerServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  StopListening();
  while (true) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto [fd, n] : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace tx::testing
