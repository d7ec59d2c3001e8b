// Plain and TLS stream connections over non-blocking sockets.
//
// Every wait is a poll outside any lock, on the socket and a wake-up
// descriptor. Close shuts the socket down, which wakes both a waiting reader
// and a waiting writer; the descriptor itself is released on destruction, so
// no thread ever polls a number that was reused.
#include "netutil/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "netutil/addr.h"
#include "netutil/neterr.h"
#include "netutil/sock.h"

namespace tx::netutil {

const Error& ErrEOF() {
  static const Error e = Error::Sentinel("EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::Sentinel("i/o timeout");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

namespace {

int64_t Rep(SteadyTime t) { return t.time_since_epoch().count(); }

std::optional<SteadyTime> FromRep(int64_t r) {
  if (r == 0) return std::nullopt;
  return SteadyTime(SteadyTime::duration(r));
}

#ifdef _WIN32
// Winsock raises no broken-pipe signal: nothing to keep away.
class SigpipeGuard {
 public:
  SigpipeGuard() {}
};
#else
// Keeps a broken-pipe signal from OpenSSL's socket writes away from the
// process: blocks SIGPIPE on this thread for the guard's life and takes back
// one that the guarded call raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    int saved = errno;  // callers read the guarded call's errno afterwards
    sigset_t pending;
    sigpending(&pending);
    if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};
#endif

// Why a TLS call failed. `err` is SSL_get_error's value and `sys` the errno
// right after the call; the OpenSSL error queue is read and cleared.
struct TLSFailure {
  enum Kind { kEOF, kSocket, kTLS } kind;
  std::string text;    // a socket error's text, or OpenSSL's reason
  int code = 0;        // kSocket: the system error number
  bool alert = false;  // kTLS: the reason is an alert the peer sent
};

TLSFailure Diagnose(int err, int sys) {
  TLSFailure f{TLSFailure::kTLS, ""};
  int sys_in_queue = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    if (ERR_SYSTEM_ERROR(e)) {
      if (sys_in_queue == 0) sys_in_queue = ERR_GET_REASON(e);
      continue;
    }
    if (!f.text.empty()) continue;  // the first reason is the cause
    int reason = ERR_GET_REASON(e);
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      f.kind = TLSFailure::kEOF;
      f.text = "EOF";
      continue;
    }
    const char* text = ERR_reason_error_string(e);
    f.alert = ERR_GET_LIB(e) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET;
    if (text != nullptr) {
      f.text = text;  // a received alert reads "... alert <reason>"
    } else if (ERR_GET_LIB(e) == ERR_LIB_SSL && reason > SSL_AD_REASON_OFFSET) {
      f.text = fmt::format("tls alert {}", reason - SSL_AD_REASON_OFFSET);
    } else {
      f.text = fmt::format("tls error {:#x}", e);
    }
  }
  ERR_clear_error();
  if (err == SSL_ERROR_SYSCALL || sys_in_queue != 0) {
    int code = sys != 0 && err == SSL_ERROR_SYSCALL ? sys : sys_in_queue;
    if (code != 0) return {TLSFailure::kSocket, CodeText(code), code};
    if (f.text.empty()) return {TLSFailure::kEOF, "EOF"};
  }
  if (err == SSL_ERROR_ZERO_RETURN) return {TLSFailure::kEOF, "EOF"};
  if (f.text.empty()) f.text = "tls error";
  return f;
}

// The kind of a TLS failure.
NetKind KindOfFailure(const TLSFailure& f) {
  switch (f.kind) {
    case TLSFailure::kEOF:
      return NetKind::kClosedByPeer;
    case TLSFailure::kSocket:
      return KindOfCode(f.code);
    case TLSFailure::kTLS:
      break;
  }
  return f.alert ? NetKind::kTLSAlert : NetKind::kOther;
}

// The error of a failed read or write: ErrEOF for any end of stream, a
// socket error as its own text, otherwise "tls <op> failed: <reason>".
Error StreamError(const TLSFailure& f, std::string_view op) {
  switch (f.kind) {
    case TLSFailure::kEOF:
      return ErrEOF();
    case TLSFailure::kSocket:
      return CodeError(f.code);
    case TLSFailure::kTLS:
      break;
  }
  return KindError(KindOfFailure(f), fmt::format("tls {} failed: {}", op, f.text));
}

// The shared client context: no certificate verification, platform defaults
// otherwise.
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_mode(c, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    return c;
  }();
  return ctx;
}

bool IsIPLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The stream addresses of host:port, as getaddrinfo gives them. An IP
// address is read at once; a name is asked of the system's resolver on a
// thread of its own, and the wait for it ends with `ctx` or at `real_until`
// (real time, as a connect's; the thread then goes on alone, to the
// resolver's own time limit, and frees what it gets). Errors are
// "dial tcp WHERE: " and the resolver's text or the timeout, or the
// context's.
Result<AddrList> LookUp(const Context& ctx, std::string_view host, int port,
                        const std::string& where, SteadyTime real_until) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  std::string h(host), p = std::to_string(port);
  auto failed = [&where](int rc) { return Errorf("dial tcp {}: {}", where, gai_strerror(rc)); };
  if (IsIPLiteral(host)) {
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &list); rc != 0) {
      return Fail(failed(rc));
    }
    return AddrList(list);
  }
  if (ctx.Done()) return Fail(ctx.Err());
  struct Lookup {
    std::mutex mu;
    bool finished = false;   // guarded by mu
    bool abandoned = false;  // guarded by mu
    int rc = 0;              // guarded by mu
    AddrList list;           // guarded by mu
    Kick kick;
  };
  auto state = std::make_shared<Lookup>();
  std::thread([state, h, p, hints] {
    addrinfo* got = nullptr;
    int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &got);
    AddrList list(rc == 0 ? got : nullptr);
    {
      std::lock_guard lock(state->mu);
      state->finished = true;
      state->rc = rc;
      if (!state->abandoned) state->list = std::move(list);
    }
    state->kick.Notify();
  }).detach();
  for (;;) {
    // Waits on the context's clock, for no longer than the real time left.
    const Duration real_left =
        std::max<Duration>(Duration::zero(), real_until - std::chrono::steady_clock::now());
    ctx.WaitUntil(ctx.clock().Now() + std::min(ctx.Remaining(), real_left), &state->kick);
    std::lock_guard lock(state->mu);
    if (state->finished) {
      if (state->rc != 0) return Fail(failed(state->rc));
      return std::move(state->list);
    }
    if (ctx.Done()) {
      state->abandoned = true;
      return Fail(ctx.Err());
    }
    if (std::chrono::steady_clock::now() >= real_until) {
      state->abandoned = true;
      return Fail(
          Error::Wrap(fmt::format("dial tcp {}: {}", where, ErrTimeout().message()), ErrTimeout()));
    }
  }
}

// The numeric text of a socket address ("192.168.1.20", "fe80::1%eth0").
std::string NumericHost(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = {};
  if (::getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

}  // namespace

struct Conn::Impl {
  Fd fd;
  SSL* ssl = nullptr;
  std::string peer_cert;  // DER; set once before the Conn exists
  std::mutex ssl_mu;      // held around each OpenSSL call on ssl
  std::atomic<bool> closed{false};
  std::atomic<int64_t> read_dl{0};
  std::atomic<int64_t> write_dl{0};
  Waker read_wake;
  Waker write_wake;

  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Waits until the socket is ready for `events`, the deadline passes, or the
  // connection is closed.
  Status Wait(short events, bool reading, const Clock& clock) {
    Waker& wake = reading ? read_wake : write_wake;
    std::atomic<int64_t>& dl = reading ? read_dl : write_dl;
    for (;;) {
      if (closed.load()) return Fail(ErrClosed());
      std::optional<SteadyTime> until = FromRep(dl.load());
      if (until && clock.Now() >= *until) return Fail(ErrTimeout());
      pollfd p[2] = {{fd.get(), events, 0}, {wake.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, PollTimeoutMs(std::nullopt, clock, until));
      if (r < 0 && errno != EINTR) return Fail(CodeError(errno));
      if (r > 0 && (p[1].revents & POLLIN)) wake.Drain();
      if (closed.load()) return Fail(ErrClosed());
      if (r > 0 && p[0].revents != 0) return {};
    }
  }
};

Conn::Conn(std::unique_ptr<Impl> impl, Clock* clock) : impl_(std::move(impl)), clock_(clock) {}

Conn::~Conn() = default;

const std::string& Conn::PeerCertificate() const { return impl_->peer_cert; }

std::string Conn::PeerAddress() const {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(impl_->fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "";
  return NumericHost(reinterpret_cast<const sockaddr*>(&peer), len);
}

Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host) {
  Result<AddrList> list = LookUp(ctx, host, 0, std::string(host), SteadyTime::max());
  if (!list) return Fail(list.error());
  std::vector<std::string> out;
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    std::string ip = NumericHost(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
  return out;
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  Impl& im = *impl_;
  if (n == 0) return size_t{0};
  for (;;) {
    if (im.closed.load()) return Fail(ErrClosed());
    std::optional<SteadyTime> until = FromRep(im.read_dl.load());
    if (until && clock_->Now() >= *until) return Fail(ErrTimeout());
    short want = POLLIN;
    if (im.ssl == nullptr) {
      ssize_t got = ::recv(im.fd.get(), buf, n, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return Fail(im.closed.load() ? ErrClosed() : ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (im.closed.load()) return Fail(ErrClosed());
        return Fail(CodeError(errno));
      }
    } else {
      size_t got = 0;
      int ret, err;
      TLSFailure failure{};
      {
        std::lock_guard<std::mutex> l(im.ssl_mu);
        if (im.closed.load()) return Fail(ErrClosed());
        SigpipeGuard no_sigpipe;
        ERR_clear_error();
        errno = 0;
        ret = SSL_read_ex(im.ssl, buf, n, &got);
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(im.ssl, ret);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          failure = Diagnose(err, errno);
        }
      }
      if (err == SSL_ERROR_NONE) return got;
      if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else if (err != SSL_ERROR_WANT_READ) {
        if (im.closed.load()) return Fail(ErrClosed());
        return Fail(StreamError(failure, "read"));
      }
    }
    if (Status s = im.Wait(want, true, *clock_); !s) return Fail(s.error());
  }
}

Status Conn::Write(std::string_view data) {
  Impl& im = *impl_;
  size_t done = 0;
  while (done < data.size()) {
    if (im.closed.load()) return Fail(ErrClosed());
    std::optional<SteadyTime> until = FromRep(im.write_dl.load());
    if (until && clock_->Now() >= *until) return Fail(ErrTimeout());
    short want = POLLOUT;
    if (im.ssl == nullptr) {
      ssize_t put =
          ::send(im.fd.get(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (put >= 0) {
        done += static_cast<size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (im.closed.load()) return Fail(ErrClosed());
        return Fail(CodeError(errno));
      }
    } else {
      size_t put = 0;
      int ret, err;
      TLSFailure failure{};
      {
        std::lock_guard<std::mutex> l(im.ssl_mu);
        if (im.closed.load()) return Fail(ErrClosed());
        SigpipeGuard no_sigpipe;
        ERR_clear_error();
        errno = 0;
        ret = SSL_write_ex(im.ssl, data.data() + done, data.size() - done, &put);
        err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(im.ssl, ret);
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          failure = Diagnose(err, errno);
        }
      }
      if (err == SSL_ERROR_NONE) {
        done += put;
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err != SSL_ERROR_WANT_WRITE) {
        if (im.closed.load()) return Fail(ErrClosed());
        return Fail(StreamError(failure, "write"));
      }
    }
    if (Status s = im.Wait(want, false, *clock_); !s) return s;
  }
  return {};
}

Status Conn::SetReadDeadline(SteadyTime t) {
  if (impl_->closed.load()) return Fail(ErrClosed());
  impl_->read_dl.store(Rep(t));
  impl_->read_wake.Signal();
  return {};
}

Status Conn::SetWriteDeadline(SteadyTime t) {
  if (impl_->closed.load()) return Fail(ErrClosed());
  impl_->write_dl.store(Rep(t));
  impl_->write_wake.Signal();
  return {};
}

Status Conn::SetKeepAlive(Duration period) {
  int secs = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(period).count()));
  int on = 1;
  int probes = kKeepAliveProbes;
  int fd = impl_->fd.get();
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs)) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes)) != 0) {
    return Fail(Error("set keep-alive: " + ErrnoText(errno)));
  }
  return {};
}

Status Conn::AckNow() {
  int on = 1;
  if (::setsockopt(impl_->fd.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on)) != 0) {
    return Fail(Error("quick ack: " + ErrnoText(errno)));
  }
  return {};
}

Status Conn::SetDeadline(SteadyTime t) {
  if (Status s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

Status Conn::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return Fail(ErrClosed());
  if (im.ssl != nullptr) {
    std::lock_guard<std::mutex> l(im.ssl_mu);
    SigpipeGuard no_sigpipe;
    ERR_clear_error();
    SSL_shutdown(im.ssl);  // one attempt at the close notice; never waits
    ERR_clear_error();
  }
  ::shutdown(im.fd.get(), SHUT_RDWR);
  im.read_wake.Signal();
  im.write_wake.Signal();
  return {};
}

namespace {

// Connects one non-blocking socket to `ai` by `real_until`, or until the
// context ends.
Result<Fd> ConnectOne(const Context& ctx, const addrinfo* ai, SteadyTime real_until,
                      const ContextWaker& cw) {
  Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Fail(CodeError(errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
    return Fail(CodeError(errno));
  }
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (std::chrono::steady_clock::now() >= real_until) return Fail(ErrTimeout());
    pollfd p[2] = {{fd.get(), POLLOUT, 0}, {cw.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, PollTimeoutMs(real_until, ctx.clock(), ctx.deadline()));
    if (r < 0 && errno != EINTR) return Fail(CodeError(errno));
    if (r > 0 && p[0].revents != 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Fail(CodeError(err));  // Winsock puts its WSA code here
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<Fd> ConnectTCP(const Context& ctx, std::string_view host, int port, Duration timeout) {
  std::string where = JoinHostPort(host, port);
  SteadyTime real_until = std::chrono::steady_clock::now() + timeout;
  if (port < 0 || port > 65535) return Fail(Errorf("dial tcp {}: invalid port", where));
  Result<AddrList> list = LookUp(ctx, host, port, where, real_until);
  if (!list) return Fail(list.error());
  ContextWaker cw(ctx);
  Error last("no addresses");
  for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
    Result<Fd> fd = ConnectOne(ctx, ai, real_until, cw);
    if (fd) return fd;
    last = fd.error();
    if (ctx.Done() || last.Is(ErrTimeout())) break;
  }
  return Fail(Error::Wrap(fmt::format("dial tcp {}: {}", where, last.message()), last));
}

// Ends the connection once data sent has gone unacknowledged for
// kDeadPeerTimeout: a peer that vanished without a word is noticed in
// seconds rather than at the retransmission limit (many minutes). Best
// effort: a socket that refuses it keeps the kernel's default.
void LimitUnacknowledged(int fd) {
#ifdef _WIN32
  // Windows counts the retransmission time in whole seconds.
  DWORD s = static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::seconds>(kDeadPeerTimeout).count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&s), sizeof(s));
#else
  unsigned int ms = static_cast<unsigned int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kDeadPeerTimeout).count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms));
#endif
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock) {
  Result<Fd> fd = ConnectTCP(ctx, host, port, timeout);
  if (!fd) return Fail(fd.error());
  LimitUnacknowledged(fd->get());
  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = std::move(*fd);
  return std::unique_ptr<Conn>(new Conn(std::move(impl), clock));
}

Result<std::unique_ptr<Conn>> AdoptStreamSocket(int fd, Clock* clock,
                                                std::string peer_certificate) {
  Fd owned(fd);
#ifdef _WIN32
  u_long on = 1;
  if (::ioctlsocket(owned.get(), FIONBIO, &on) != 0) {
    return Fail(Errorf("adopt socket: error {}", ::WSAGetLastError()));
  }
#else
  int flags = ::fcntl(owned.get(), F_GETFL);
  if (flags < 0 || ::fcntl(owned.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(Errorf("adopt socket: {}", ErrnoText(errno)));
  }
#endif
  auto impl = std::make_unique<Conn::Impl>();
  impl->fd = std::move(owned);
  impl->peer_cert = std::move(peer_certificate);
  return std::unique_ptr<Conn>(new Conn(std::move(impl), clock));
}

namespace {

// Parses the client certificate and key and puts them on `ssl`. The texts
// never quote the PEM.
Status UseClientCert(SSL* ssl, const TLSOptions& tls) {
  if (tls.cert_pem.empty() && tls.key_pem.empty()) return {};
  if (tls.cert_pem.empty() || tls.key_pem.empty()) {
    return Fail(Error("tls: a client certificate needs both the certificate and its key"));
  }
  auto reason = [] { return Diagnose(SSL_ERROR_SSL, 0).text; };
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  if (!cert) return Fail(Errorf("tls: client certificate: {}", reason()));
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr,
      EVP_PKEY_free);
  if (!key) return Fail(Errorf("tls: client key: {}", reason()));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: the client key does not belong to the client certificate"));
  }
  if (SSL_use_certificate(ssl, cert.get()) != 1 || SSL_use_PrivateKey(ssl, key.get()) != 1) {
    return Fail(Errorf("tls: client certificate: {}", reason()));
  }
  return {};
}

// The DER bytes of the peer's first certificate, "" when it sent none.
std::string PeerCertDER(SSL* ssl) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return "";
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return "";
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert.get(), &p) != n) return "";
  return der;
}

}  // namespace

Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock, const TLSOptions& tls) {
  SteadyTime real_until = std::chrono::steady_clock::now() + timeout;
  SSL_CTX* sctx = ClientContext();
  if (sctx == nullptr) return Fail(Error("tls: no client context"));
  auto impl = std::make_unique<Conn::Impl>();
  impl->ssl = SSL_new(sctx);
  if (impl->ssl == nullptr) return Fail(Errorf("tls: {}", Diagnose(SSL_ERROR_SSL, 0).text));
  // Checked before dialling, so a bad certificate costs no connection.
  if (Status st = UseClientCert(impl->ssl, tls); !st) return Fail(st.error());
  Result<Fd> fd = ConnectTCP(ctx, host, port, timeout);
  if (!fd) return Fail(fd.error());
  LimitUnacknowledged(fd->get());
  impl->fd = std::move(*fd);
  SSL_set_fd(impl->ssl, impl->fd.get());
  if (!IsIPLiteral(host)) {
    std::string h(host);
    SSL_set_tlsext_host_name(impl->ssl, h.c_str());
  }
  const std::string where = fmt::format("tls handshake with {}", JoinHostPort(host, port));
  ContextWaker cw(ctx);
  for (;;) {
    int ret, err;
    TLSFailure failure{};
    {
      SigpipeGuard no_sigpipe;
      ERR_clear_error();
      errno = 0;
      ret = SSL_connect(impl->ssl);
      err = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(impl->ssl, ret);
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        failure = Diagnose(err, errno);
      }
    }
    if (err == SSL_ERROR_NONE) break;
    short want;
    if (err == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (err == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else if (failure.kind == TLSFailure::kEOF) {
      return Fail(Error::Wrap(where + ": EOF", ErrEOF()));
    } else {
      return Fail(KindError(KindOfFailure(failure), fmt::format("{}: {}", where, failure.text)));
    }
    if (ctx.Done()) return Fail(ctx.Err());
    if (std::chrono::steady_clock::now() >= real_until) {
      return Fail(Error::Wrap(where + ": i/o timeout", ErrTimeout()));
    }
    pollfd p[2] = {{impl->fd.get(), want, 0}, {cw.fd(), POLLIN, 0}};
    int r = ::poll(p, 2, PollTimeoutMs(real_until, ctx.clock(), ctx.deadline()));
    if (r < 0 && errno != EINTR) return Fail(CodeError(errno));
  }
  impl->peer_cert = PeerCertDER(impl->ssl);
  return std::unique_ptr<Conn>(new Conn(std::move(impl), clock));
}

}  // namespace tx::netutil
