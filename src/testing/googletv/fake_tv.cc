// The fake Google TV's two TLS services. See fake_tv.h.
#include "testing/googletv/fake_tv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "drivers/googletv/wire.h"
#include "netutil/sock.h"

namespace tx::testing {
namespace {

using googletv::Fields;
using googletv::Get;
using googletv::Has;
using googletv::Pb;
using googletv::Sub;
using netutil::Fd;

// Returns the certificate's DER encoding, or "" when encoding fails. i2d_X509 allocates the
// buffer, so it is freed here.
std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Returns a key parameter, such as the RSA modulus, as unsigned big-endian bytes with no leading
// zeros. Returns "" when the key lacks that parameter.
std::string BigEndian(const EVP_PKEY* key, const char* param) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return "";
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// Listens on addr:port (0: a free one); sets *bound to the port.
Result<Fd> Listen(const std::string& addr, int port, int* bound) {
  // The listening socket blocks. Each accepted socket is made non-blocking by accept4 in
  // AcceptLoop.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  if (!netutil::MakeSockaddrV4(addr, port, &sa)) return Fail(Error("bad address " + addr));
  // Up to 16 pending connections are queued.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return Fail(Errorf("listen {}:{}: {}", addr, port, netutil::ErrnoText(errno)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

// One accepted TLS connection. SSL calls run under mu; waits run outside
// it, so one thread may read while another writes.
class TlsConn {
 public:
  // The socket is non-blocking, so SSL calls return WANT_READ or WANT_WRITE instead of blocking.
  // Do then waits with poll while not holding mu_.
  TlsConn(Fd fd, SSL_CTX* ctx, int stop_fd) : fd_(std::move(fd)), stop_fd_(stop_fd) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_.get());
  }
  ~TlsConn() { SSL_free(ssl_); }

  bool Handshake() {
    // SSL_accept runs the server side of the handshake. It fails when the verify callback rejects
    // the client's certificate.
    return Do([](SSL* s, void*, int) { return SSL_accept(s); }, nullptr, 0) > 0;
  }

  // The client's certificate as DER; "" for none.
  std::string PeerDER() {
    std::lock_guard lock(mu_);
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (peer == nullptr) return "";
    std::string der = DerOf(peer);
    X509_free(peer);
    return der;
  }

  // One framed message's body; nullopt once the stream ends or fails.
  std::optional<std::string> ReadMsg() {
    // The length prefix is a base-128 varint, low 7 bits first, and the top bit means more bytes
    // follow. For example, bytes 0x96 0x01 give 0x16 | (1 << 7) = 150. More than 10 bytes, or a
    // length above kMaxMessage, ends the stream.
    uint64_t n = 0;
    for (int i = 0; i < 10; i++) {
      char c = 0;
      if (!ReadFull(&c, 1)) return std::nullopt;
      n |= static_cast<uint64_t>(static_cast<uint8_t>(c) & 0x7f) << (7 * i);
      if ((static_cast<uint8_t>(c) & 0x80) == 0) {
        if (n > googletv::kMaxMessage) return std::nullopt;
        std::string body(static_cast<size_t>(n), '\0');
        if (!ReadFull(body.data(), body.size())) return std::nullopt;
        return body;
      }
    }
    return std::nullopt;
  }

  bool Send(std::string_view msg) { return SendFramed(googletv::Frame(msg)); }

  // Writes already framed messages in one go.
  bool SendFramed(std::string framed) {
    // All the framed bytes go in a single SSL_write. The reader therefore gets several messages in
    // one record.
    return Do([](SSL* s, void* p, int n) { return SSL_write(s, p, n); }, framed.data(),
              static_cast<int>(framed.size())) > 0;
  }

  // Reads and drops whatever arrives until the client goes (or the fake
  // stops), so that an alert sent to it is read before the socket closes.
  void DrainUntilClosed() {
    char buf[512];
    for (;;) {
      // Reads the raw socket, bypassing TLS, so the bytes are discarded without being decrypted.
      // EAGAIN waits on poll, and a readable stop fd ends the drain.
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n > 0) continue;
      pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents != 0) return;
    }
  }

  // Ends the connection: a waiting read returns.
  void Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  // SSL_read may return fewer bytes than asked, so this loops until n bytes arrive. It returns
  // false if the stream ends or fails first.
  bool ReadFull(char* out, size_t n) {
    while (n > 0) {
      int got = Do([](SSL* s, void* p, int len) { return SSL_read(s, p, len); }, out,
                   static_cast<int>(n));
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  // Runs one SSL operation under mu_ and then waits outside the lock for the direction OpenSSL
  // needs. ERR_clear_error empties the thread's error queue so a stale error cannot affect a later
  // SSL_get_error. Any other error, or the stop fd becoming readable, gives -1.
  template <typename F>
  int Do(F op, void* buf, int n) {
    for (;;) {
      int r = 0;
      int err = 0;
      {
        std::lock_guard lock(mu_);
        r = op(ssl_, buf, n);
        if (r <= 0) err = SSL_get_error(ssl_, r);
        ERR_clear_error();
      }
      if (r > 0) return r;
      short events = 0;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else {
        return -1;
      }
      pollfd p[2] = {{fd_.get(), events, 0}, {stop_fd_, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[1].revents != 0) return -1;
    }
  }

  Fd fd_;
  const int stop_fd_;
  std::mutex mu_;
  SSL* ssl_ = nullptr;  // guarded by mu_
};

// A scripted pairing reply. Steps with no script get status 200 and carry their payload field.
struct Script {
  uint64_t status = 200;
  bool with_field = true;
};

}  // namespace

// Lowercase hex SHA-256 of the DER bytes, always 64 characters. The trust set is keyed by this.
std::string FakePrint(const std::string& der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// The TV's key, its certificate, and the TLS contexts of both services.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string der, pem;
  SSL_CTX* remote_ctx = nullptr;
  SSL_CTX* pairing_ctx = nullptr;

  void Free() {
    SSL_CTX_free(remote_ctx);
    SSL_CTX_free(pairing_ctx);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

struct FakeTV::Impl {
  FakeTVOptions opt;
  netutil::Waker stop;

  mutable std::mutex mu;
  std::string addr;                           // guarded by mu
  int remote_port = 0, pairing_port = 0;      // guarded by mu
  Identity id;                                // guarded by mu
  // Replaced identities stay allocated here until destruction. Connections accepted with an older
  // context keep using it.
  std::vector<Identity> old_ids;              // guarded by mu: kept for connections made with them
  Fd remote_listener, pairing_listener;       // guarded by mu
  std::vector<Fd> old_listeners;              // guarded by mu: shut down by a move
  bool silent = false;                        // guarded by mu
  bool hang_up = false;                       // guarded by mu
  std::set<std::string> trusted;              // guarded by mu
  std::string code;                           // guarded by mu
  std::map<uint64_t, Script> scripts;         // guarded by mu
  std::vector<uint64_t> steps;                // guarded by mu
  int pairing_ended = 0;                      // guarded by mu
  std::string last_secret;                    // guarded by mu
  int remote_conns = 0;                       // guarded by mu
  std::vector<uint64_t> remote_msgs;          // guarded by mu
  std::vector<uint64_t> keys;                 // guarded by mu
  std::vector<std::string> links, texts;      // guarded by mu
  std::set<std::shared_ptr<TlsConn>> remote;  // guarded by mu: open remote connections
  std::set<std::shared_ptr<TlsConn>> active;  // guarded by mu: set-active answered
  bool power = true;                          // guarded by mu
  uint64_t volume = 0, volume_max = 0;        // guarded by mu
  std::string app;                            // guarded by mu
  uint64_t pings = 0;                         // guarded by mu
  std::vector<std::jthread> threads;          // guarded by mu
  bool stopping = false;                      // guarded by mu
  std::jthread pinger;                        // guarded by ping_mu: pings on a timer
  // Lock order: ping_mu is taken before mu, never the reverse. The pinger thread takes mu through
  // Broadcast.
  std::mutex ping_mu;                         // before mu

  ~Impl() {
    {
      std::lock_guard lock(ping_mu);
      // The pinger goes first. Assigning an empty jthread requests a stop and joins the timer
      // thread, so it cannot broadcast during teardown.
      pinger = {};  // joins
    }
    {
      std::lock_guard lock(mu);
      // Once stopping is set, Spawn refuses new threads. The thread list swapped out below is
      // therefore complete.
      stopping = true;
    }
    // Wakes every accept loop and every TlsConn wait, since they all poll this fd.
    stop.Signal();
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mu);
      all.swap(threads);
    }
    // Threads are joined outside mu because the threads being joined take mu themselves.
    all.clear();  // joins
    id.Free();
    for (Identity& i : old_ids) i.Free();
  }

  // Makes a fresh key and certificate and the contexts that present them.
  static Result<Identity> MakeIdentity(Impl* self, int tls_version) {
    Identity s;
    // A self-signed 2048-bit RSA certificate. Version value 2 means X.509 v3, and it is valid from
    // an hour ago for a year.
    s.key = EVP_RSA_gen(2048);
    s.cert = X509_new();
    if (s.key == nullptr || s.cert == nullptr) {
      s.Free();
      return Fail(Error("fake TV: can't make a key"));
    }
    X509_set_version(s.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(s.cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(s.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(s.cert), 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(s.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fake tv"), -1, -1, 0);
    X509_set_issuer_name(s.cert, name);
    X509_set_pubkey(s.cert, s.key);
    X509_sign(s.cert, s.key, EVP_sha256());
    s.der = DerOf(s.cert);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, s.cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    s.pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);

    // tls_version 12 caps both services at TLS 1.2. Any other value allows up to TLS 1.3.
    const int version = tls_version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    for (SSL_CTX** ctx : {&s.remote_ctx, &s.pairing_ctx}) {
      *ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(*ctx, s.cert);
      SSL_CTX_use_PrivateKey(*ctx, s.key);
      SSL_CTX_set_max_proto_version(*ctx, version);
      // VerifyRemote finds the Impl through this context app data.
      SSL_CTX_set_app_data(*ctx, self);
    }
    // The remote service requires a client certificate and checks it against the trust set.
    SSL_CTX_set_verify(s.remote_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       &Impl::VerifyRemote);
    // The pairing service asks for a client certificate but accepts any, or none. ExpectedSecret
    // later needs that certificate.
    SSL_CTX_set_verify(s.pairing_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return s;
  }

  // Listens on `at` with the services' ports and starts accepting there;
  // the listeners before (if any) stop accepting.
  Status ListenAt(const std::string& at) {
    // Listening again reuses the ports already bound. A move therefore keeps both port numbers,
    // and only the first start, with port 0, picks free ones.
    int want_remote, want_pairing;
    {
      std::lock_guard lock(mu);
      want_remote = remote_port;
      want_pairing = pairing_port;
    }
    int bound_remote = 0, bound_pairing = 0;
    Result<Fd> r = Listen(at, want_remote, &bound_remote);
    if (!r) return Fail(r.error());
    // If the pairing listen fails, the new remote socket is closed when r goes out of scope. The
    // old listeners are left as they were.
    Result<Fd> p = Listen(at, want_pairing, &bound_pairing);
    if (!p) return Fail(p.error());
    // The raw fds are taken before the Fd objects move into the fields, for the accept loops to
    // poll.
    int rfd = r->get(), pfd = p->get();
    {
      std::lock_guard lock(mu);
      for (Fd* old : {&remote_listener, &pairing_listener}) {
        if (!old->ok()) continue;
        ::shutdown(old->get(), SHUT_RDWR);  // its accept loop ends
        // The moved-out Fd stays open in old_listeners so its number is not reused while the old
        // accept loop may still use it.
        old_listeners.push_back(std::move(*old));
      }
      remote_listener = std::move(*r);
      pairing_listener = std::move(*p);
      remote_port = bound_remote;
      pairing_port = bound_pairing;
      addr = at;
    }
    Spawn([this, rfd] { AcceptLoop(rfd, false); });
    Spawn([this, pfd] { AcceptLoop(pfd, true); });
    return {};
  }

  // Ends every open remote connection.
  void DropRemote() {
    // Connections are copied out so Shutdown runs without mu. Each ServeRemote then sees ReadMsg
    // fail and removes its own connection.
    std::vector<std::shared_ptr<TlsConn>> open;
    {
      std::lock_guard lock(mu);
      open.assign(remote.begin(), remote.end());
    }
    for (const auto& c : open) c->Shutdown();
  }

  // Sends `msg` on `conn` unless the TV is silent.
  void Say(TlsConn& conn, std::string_view msg) {
    {
      std::lock_guard lock(mu);
      if (silent) return;
    }
    conn.Send(msg);
  }

  // Logs `line` after the time of day with milliseconds.
  void Log(const std::string& line) const {
    if (!opt.on_log) return;
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Milliseconds within the current second, for the .mmm part of the timestamp.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    opt.on_log(fmt::format("{:02}:{:02}:{:02}.{:03} {}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                           ms.count(), line));
  }

  // Bytes as lowercase hex pairs separated by spaces, e.g. "0a ff".
  static std::string Hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{:02x}", c);
    }
    return out;
  }

  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(mu);
    // After stopping is set, fn is dropped without running.
    if (stopping) return;
    threads.emplace_back(std::move(fn));
  }

  void AcceptLoop(int listener, bool pairing) {
    for (;;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
      if (p[1].revents != 0) return;
      // On a listener shut down by ListenAt, accept4 fails with EINVAL, which ends this loop.
      // Other failures retry.
      Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.ok()) {
        if (errno == EINVAL) return;  // shut down by a move
        continue;
      }
      std::shared_ptr<TlsConn> conn;
      {
        std::lock_guard lock(mu);
        // The context comes from the current identity under mu, so a new certificate applies to
        // connections accepted after it.
        conn = std::make_shared<TlsConn>(std::move(fd), pairing ? id.pairing_ctx : id.remote_ctx,
                                         stop.fd());
      }
      Spawn([this, conn, pairing] { pairing ? ServePairing(conn) : ServeRemote(conn); });
    }
  }

  // The remote service's check of the client's certificate.
  static int VerifyRemote(int preverify, X509_STORE_CTX* store) {
    (void)preverify;
    // Only the leaf certificate is judged; certificates deeper in the chain pass. preverify is
    // ignored, so a self-signed client certificate can pass. Trust depends only on the fingerprint
    // being in `trusted`, and returning 0 fails the handshake.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    std::string print = FakePrint(DerOf(X509_STORE_CTX_get_current_cert(store)));
    std::lock_guard lock(self->mu);
    return self->trusted.contains(print) ? 1 : 0;
  }

  void ServeRemote(const std::shared_ptr<TlsConn>& conn) {
    if (!conn->Handshake()) {
      Log("remote: refused a client (certificate not paired, or no TLS)");
      // Draining lets the client read the TLS alert before the socket closes.
      conn->DrainUntilClosed();
      return;
    }
    bool hang;
    {
      std::lock_guard lock(mu);
      // A connection that is hung up on still counts. It never joins `remote`, so DropRemote does
      // not see it.
      remote_conns++;
      hang = hang_up;
      if (!hang) remote.insert(conn);
    }
    if (hang) {
      Log("remote: hung up on a client");
      conn->Shutdown();
      return;
    }
    Log("remote: connected");
    // The first message sent on every successful remote connection, before the client sends
    // anything.
    Say(*conn, Pb().Msg(1, Pb().Uint(1, 622).Msg(2, Pb().Str(3, "fake").Str(4, "1"))).data());
    while (std::optional<std::string> body = conn->ReadMsg()) {
      Result<Fields> msg = googletv::Parse(*body);
      // Unparsable or empty messages are logged but not recorded in remote_msgs.
      if (!msg || msg->empty()) {
        Log("remote <- unreadable message");
        continue;
      }
      Log("remote <- " + Hex(googletv::Frame(*body)));
      // The number of the envelope's first field picks the kind of message. Sub takes that field's
      // nested message.
      uint64_t what = msg->front().num;
      {
        std::lock_guard lock(mu);
        remote_msgs.push_back(what);
      }
      Fields inner = Sub(*msg, what);
      switch (what) {
        case 1:
          Log("remote <- configure answer");
          Say(*conn, Pb().Msg(2, Pb()).data());
          break;
        case 2:
          Log("remote <- set-active answer");
          {
            std::lock_guard lock(mu);
            // Only connections that sent set-active are in `active` and receive broadcast reports.
            // SendState then sends them the current power, volume and app.
            active.insert(conn);
          }
          SendState(*conn);
          break;
        case 9:
          Log(fmt::format("remote <- ping answer {}", Get(inner, 1).v));
          break;
        case 10:
          Log(fmt::format("remote <- key {}", Get(inner, 1).v));
          Key(Get(inner, 1).v);
          break;
        case 21: {
          // The text sits three levels down: field 3, then field 2, then field 3.
          std::string text = googletv::StrOf(Get(Sub(Sub(inner, 3), 2), 3));
          Log(fmt::format("remote <- text {}", Quote(text)));
          std::lock_guard lock(mu);
          texts.push_back(text);
          break;
        }
        case 90: {
          std::string link = googletv::StrOf(Get(inner, 1));
          Log(fmt::format("remote <- app link {}", Quote(link)));
          std::lock_guard lock(mu);
          links.push_back(link);
          break;
        }
        default:
          Log(fmt::format("remote <- message {}", what));
          break;
      }
    }
    {
      std::lock_guard lock(mu);
      // The connection leaves both sets, so broadcasts stop reaching it.
      remote.erase(conn);
      active.erase(conn);
    }
    Log("remote: connection ended");
  }

  // A key press: recorded; a volume key moves the volume when it follows.
  void Key(uint64_t code) {
    std::string report;
    {
      std::lock_guard lock(mu);
      keys.push_back(code);
      // Every code is recorded. Only 24 (up) and 25 (down) change the volume, and only with
      // volume_follows.
      if (!opt.volume_follows || (code != 24 && code != 25)) return;
      // The volume stays within 0..volume_max. At 10 of 10, key 24 leaves it at 10, but the report
      // is still broadcast.
      if (code == 24 && volume < volume_max) volume++;
      if (code == 25 && volume > 0) volume--;
      report = VolumeReport();
    }
    // The report is built under mu but sent after releasing it, because Broadcast takes mu.
    Broadcast(report);
  }

  std::string PowerReport() const { return Pb().Msg(40, Pb().Uint(1, power ? 1 : 0)).data(); }
  std::string VolumeReport() const {
    return Pb().Msg(50, Pb().Uint(6, volume_max).Uint(7, volume).Uint(8, 0)).data();
  }
  std::string AppReport() const {
    return Pb().Msg(20, Pb().Msg(1, Pb().Str(12, app)).Msg(2, Pb().Uint(1, 1))).data();
  }

  void SendState(TlsConn& conn) {
    std::vector<std::string> msgs;
    {
      std::lock_guard lock(mu);
      msgs = {PowerReport(), VolumeReport(), AppReport()};
    }
    for (const std::string& m : msgs) Say(conn, m);
  }

  // Sends `msg` to every active remote connection.
  int Broadcast(const std::string& msg) {
    std::vector<std::shared_ptr<TlsConn>> to;
    {
      std::lock_guard lock(mu);
      to.assign(active.begin(), active.end());
    }
    for (const auto& c : to) Say(*c, msg);
    return static_cast<int>(to.size());
  }

  // Sends `msgs` to every active remote connection, all in one write.
  int BroadcastAll(const std::vector<std::string>& msgs) {
    std::string framed;
    for (const std::string& m : msgs) framed += googletv::Frame(m);
    std::vector<std::shared_ptr<TlsConn>> to;
    {
      std::lock_guard lock(mu);
      // A silent TV sends nothing and reports 0 connections.
      if (silent) return 0;
      to.assign(active.begin(), active.end());
    }
    for (const auto& c : to) c->SendFramed(framed);
    return static_cast<int>(to.size());
  }

  std::string Ping() {
    std::lock_guard lock(mu);
    // The counter rises on every ping, so the first ping carries 1.
    return Pb().Msg(8, Pb().Uint(1, ++pings)).data();
  }

  // Pings every `every` (real time) from now on; zero stops.
  void PingEvery(std::chrono::milliseconds every) {
    std::lock_guard lock(ping_mu);
    // Resetting joins any previous timer thread before starting another. Holding ping_mu is enough
    // because the timer thread never takes it.
    pinger = {};
    if (every.count() <= 0) return;
    pinger = std::jthread([this, every](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // With a predicate that is always false, wait_for returns false both on timeout and on a
      // stop request. The stop check tells them apart, and a timeout broadcasts one ping.
      while (!cv.wait_for(lock, st, every, [] { return false; })) {
        if (st.stop_requested()) return;
        Log(fmt::format("remote -> ping (timer), to {} connection(s)", Broadcast(Ping())));
      }
    });
  }

  // A parameter of the TV's current key.
  std::string TVKey(const char* param) const {
    std::lock_guard lock(mu);
    return BigEndian(id.key, param);
  }

  // The secret a client with `client_der` must send for `code_bytes`.
  std::string ExpectedSecret(const std::string& client_der, std::string_view code_bytes) const {
    // Returns "" when the client sent no certificate or it cannot be parsed. Step 40 then can
    // never match.
    const auto* p = reinterpret_cast<const unsigned char*>(client_der.data());
    X509* client = d2i_X509(nullptr, &p, static_cast<long>(client_der.size()));
    if (client == nullptr) return "";
    EVP_PKEY* ck = X509_get_pubkey(client);
    X509_free(client);
    if (ck == nullptr) return "";
    // SHA-256 over client modulus, client exponent, TV modulus and TV exponent, as big-endian
    // bytes, followed by the code bytes.
    std::string in = BigEndian(ck, OSSL_PKEY_PARAM_RSA_N) + BigEndian(ck, OSSL_PKEY_PARAM_RSA_E) +
                     TVKey(OSSL_PKEY_PARAM_RSA_N) + TVKey(OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_free(ck);
    in += code_bytes;
    std::string digest(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
  }

  // The envelope of a reply to `step`: its script, with `field` holding `payload`.
  std::string Reply(uint64_t step, uint64_t field, const Pb& payload) {
    Script s;
    {
      std::lock_guard lock(mu);
      // Without a script, the reply uses the Script defaults: status 200 with the field included.
      if (auto it = scripts.find(step); it != scripts.end()) s = it->second;
    }
    Pb out;
    // Every reply envelope carries 2 in field 1 and the status in field 2. with_field false leaves
    // out the payload to test clients.
    out.Uint(1, 2).Uint(2, s.status);
    if (s.with_field) out.Msg(field, payload);
    return out.data();
  }

  void ServePairing(const std::shared_ptr<TlsConn>& conn) {
    if (!conn->Handshake()) {
      Log("pairing: handshake failed");
    } else {
      const std::string client = conn->PeerDER();
      Log(fmt::format("pairing: connected (client certificate {})",
                      client.empty() ? "none" : FakePrint(client).substr(0, 12)));
      // The expected secret lives only for this connection. A secret sent on another connection
      // never matches a code made here.
      std::string expected;
      while (std::optional<std::string> body = conn->ReadMsg()) {
        Result<Fields> msg = googletv::Parse(*body);
        uint64_t step = 0;
        if (msg) {
          for (const googletv::Field& f : *msg) {
            // The step is the first field numbered 10 or more. Step 0, recorded too, means none
            // was found or the message did not parse.
            if (f.num >= 10) {
              step = f.num;
              break;
            }
          }
        }
        {
          std::lock_guard lock(mu);
          steps.push_back(step);
        }
        Fields inner = msg ? Sub(*msg, step) : Fields{};
        if (step == 10) {
          Log(fmt::format("pairing <- request from {} {}", Quote(googletv::StrOf(Get(inner, 1))),
                          Quote(googletv::StrOf(Get(inner, 2)))));
          conn->Send(Reply(10, 11, Pb().Str(1, "fake TV")));
        } else if (step == 20) {
          Log("pairing <- option");
          conn->Send(Reply(20, 20, Pb().Msg(1, Pb().Uint(1, 3).Uint(2, 6)).Uint(3, 1)));
        } else if (step == 30) {
          unsigned char rnd[2];
          RAND_bytes(rnd, sizeof rnd);
          std::string bytes(reinterpret_cast<char*>(rnd), 2);
          expected = ExpectedSecret(client, bytes);
          // The shown code is the digest's first byte and then the two random bytes, in uppercase
          // hex. A digest starting 0xAB with bytes 0x12 0x34 shows "AB1234".
          uint8_t check = expected.empty() ? 0 : static_cast<uint8_t>(expected[0]);
          std::string shown = fmt::format("{:02X}{:02X}{:02X}", check, rnd[0], rnd[1]);
          {
            std::lock_guard lock(mu);
            code = shown;
          }
          Log("pairing <- configuration; the TV shows the code " + shown);
          conn->Send(Reply(30, 31, Pb()));
        } else if (step == 40) {
          std::string secret = googletv::StrOf(Get(inner, 1));
          bool ok = !expected.empty() && secret == expected;
          {
            std::lock_guard lock(mu);
            last_secret = secret;
            code.clear();
            // A matching secret trusts this client's certificate fingerprint. The code is cleared
            // either way.
            if (ok) trusted.insert(FakePrint(client));
          }
          Log(ok ? "pairing <- secret: it matches; the client is trusted now"
                 : "pairing <- secret: wrong");
          if (ok) {
            conn->Send(Reply(40, 41, Pb()));
          } else {
            // A wrong secret gets status 402 and no payload, regardless of any script for step 40.
            conn->Send(Pb().Uint(1, 2).Uint(2, 402).data());
          }
        } else {
          Log("pairing <- unexpected message");
          // Messages of any other step, including 0, get status 400.
          conn->Send(Pb().Uint(1, 2).Uint(2, 400).data());
        }
      }
    }
    {
      std::lock_guard lock(mu);
      pairing_ended++;
    }
    Log("pairing: connection ended");
  }
};

FakeTV::FakeTV(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeTV::~FakeTV() = default;

Result<std::unique_ptr<FakeTV>> FakeTV::Start(FakeTVOptions options) {
  // OpenSSL writes to the sockets with plain writes, which raise SIGPIPE
  // when the hub has already gone (a refused or dropped client); the test
  // process or the tool has no use for that signal.
  std::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.opt = std::move(options);
  // The live state starts from the options. Apply and key presses change it later.
  s.power = s.opt.power;
  s.volume = s.opt.volume;
  s.volume_max = s.opt.volume_max;
  s.app = s.opt.app;

  // The ports must be set before ListenAt, which reads them as the ports to bind.
  s.remote_port = s.opt.remote_port;
  s.pairing_port = s.opt.pairing_port;
  Result<Identity> id = Impl::MakeIdentity(&s, s.opt.tls_version);
  if (!id) return Fail(id.error());
  // If ListenAt then fails, destroying impl frees this identity.
  s.id = *id;
  if (Status st = s.ListenAt(s.opt.addr); !st) return Fail(st.error());
  return std::unique_ptr<FakeTV>(new FakeTV(std::move(impl)));
}

std::string FakeTV::addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addr;
}
int FakeTV::remote_port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote_port;
}
int FakeTV::pairing_port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pairing_port;
}
std::string FakeTV::CertDER() const {
  std::lock_guard lock(impl_->mu);
  return impl_->id.der;
}
std::string FakeTV::CertPEM() const {
  std::lock_guard lock(impl_->mu);
  return impl_->id.pem;
}

std::string FakeTV::Code() const {
  std::lock_guard lock(impl_->mu);
  return impl_->code;
}

void FakeTV::Trust(const std::string& print) {
  std::lock_guard lock(impl_->mu);
  impl_->trusted.insert(print);
}

void FakeTV::Forget() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->trusted.clear();
  }
  // Dropping open connections makes the client reconnect, and the new handshake then fails
  // verification.
  impl_->DropRemote();
}

void FakeTV::SetSilent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

void FakeTV::SetHangUp(bool hang_up) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang_up = hang_up;
  }
  // Turning hang-up on also ends connections already open. Turning it off brings none back.
  if (hang_up) impl_->DropRemote();
}

Status FakeTV::NewCertificate() {
  Result<Identity> id = Impl::MakeIdentity(impl_.get(), impl_->opt.tls_version);
  if (!id) return Fail(id.error());
  {
    std::lock_guard lock(impl_->mu);
    // The old identity is kept, not freed, for connections that still use its contexts.
    impl_->old_ids.push_back(impl_->id);
    impl_->id = *id;
  }
  // Remote clients reconnect and meet the new certificate. Open pairing connections are not
  // dropped.
  impl_->DropRemote();
  return {};
}

Status FakeTV::MoveTo(const std::string& addr) {
  if (Status s = impl_->ListenAt(addr); !s) return s;
  // Only remote connections are dropped. Open pairing connections stay on the old address.
  impl_->DropRemote();
  return {};
}

bool FakeTV::Trusts(const std::string& print) const {
  std::lock_guard lock(impl_->mu);
  return impl_->trusted.contains(print);
}

void FakeTV::ScriptPairingReply(uint64_t step, uint64_t status, bool with_field) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[step] = Script{status, with_field};
}

std::vector<uint64_t> FakeTV::PairingSteps() const {
  std::lock_guard lock(impl_->mu);
  return impl_->steps;
}

int FakeTV::PairingConnectionsEnded() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pairing_ended;
}

std::string FakeTV::LastSecret() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_secret;
}

int FakeTV::RemoteConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote_conns;
}

std::vector<uint64_t> FakeTV::RemoteMessages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->remote_msgs;
}

std::vector<uint64_t> FakeTV::Keys() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keys;
}

std::vector<std::string> FakeTV::Links() const {
  std::lock_guard lock(impl_->mu);
  return impl_->links;
}

std::vector<std::string> FakeTV::Texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->texts;
}

std::string FakeTV::Apply(const std::string& line) {
  std::vector<std::string> w;
  // Words are split on spaces, and runs of spaces give no empty words.
  for (const std::string& part : Split(line, " ")) {
    if (!part.empty()) w.push_back(part);
  }
  if (w.empty() || w[0] == "help") {
    return "commands: power on|off, volume N [MAX], app PACKAGE, apps N, ping, ping every "
           "SECONDS (0: stop), forget, code, silent on|off, hangup on|off, newcert, "
           "move 127.0.0.X";
  }
  // Any unsigned 64-bit number, as a TV's report may carry.
  auto number = [](const std::string& text, uint64_t* out) {
    // The whole word must be a number. "12x", "-1" and "" are rejected, as are values beyond 64
    // bits.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  if (w[0] == "ping" && w.size() == 3 && w[1] == "every") {
    uint64_t secs = 0;
    if (!number(w[2], &secs) || secs > 3600) return "ping every SECONDS: 0 to 3600";
    impl_->PingEvery(std::chrono::seconds(secs));
    return secs == 0 ? "the TV stops pinging" : fmt::format("the TV pings every {} s", secs);
  }
  if (w[0] == "apps" && w.size() == 2) {
    uint64_t n = 0;
    if (!number(w[1], &n) || n == 0 || n > 100000) return "apps N: 1 to 100000";
    std::vector<std::string> msgs;
    {
      std::lock_guard lock(impl_->mu);
      // All reports are built under one lock, and `app` ends as the last name. For "apps 3" these
      // are app1, app2 and app3, sent together.
      for (uint64_t i = 1; i <= n; ++i) {
        impl_->app = fmt::format("com.example.app{}", i);
        msgs.push_back(impl_->AppReport());
      }
    }
    int to = impl_->BroadcastAll(msgs);
    return fmt::format("announced {} apps to {} remote connection(s), all in one write", n, to);
  }
  bool on_off = w.size() == 2 && (w[1] == "on" || w[1] == "off");
  if (w[0] == "silent" && on_off) {
    SetSilent(w[1] == "on");
    return w[1] == "on" ? "silent: the TV sends and answers nothing" : "the TV talks again";
  }
  if (w[0] == "hangup" && on_off) {
    SetHangUp(w[1] == "on");
    return w[1] == "on" ? "the TV hangs up on every remote connection"
                        : "the TV keeps remote connections again";
  }
  if (w[0] == "newcert") {
    Status st = NewCertificate();
    return st ? "the TV has another certificate now" : st.error().message();
  }
  if (w[0] == "move" && w.size() == 2) {
    Status st = MoveTo(w[1]);
    return st ? "the TV moved to " + w[1] : st.error().message();
  }
  Impl& s = *impl_;
  std::string msg;
  {
    std::lock_guard lock(s.mu);
    if (w[0] == "power" && on_off) {
      s.power = w[1] == "on";
      msg = s.PowerReport();
    } else if (w[0] == "volume" && (w.size() == 2 || w.size() == 3)) {
      // With one number the maximum stays as it was. The level is not clamped to the maximum.
      uint64_t level = 0, max = s.volume_max;
      if (!number(w[1], &level) || (w.size() == 3 && !number(w[2], &max))) {
        return "volume N [MAX]: whole numbers";
      }
      s.volume = level;
      s.volume_max = max;
      msg = s.VolumeReport();
    } else if (w[0] == "app" && w.size() == 2) {
      s.app = w[1];
      msg = s.AppReport();
    } else if (w[0] == "ping" && w.size() == 1) {
      // Built inline rather than through Ping(), because Ping takes mu, which is already held
      // here.
      msg = Pb().Msg(8, Pb().Uint(1, ++s.pings)).data();
    } else if (w[0] == "code") {
      // Returns while still holding the lock, since no broadcast follows.
      return s.code.empty() ? "no code is shown" : "the TV shows " + s.code;
    }
  }
  if (w[0] == "forget") {
    Forget();
    return "forgot every paired remote";
  }
  if (msg.empty()) return "unknown command (try help)";
  // The broadcast happens after mu is released, because Broadcast takes mu itself.
  return fmt::format("sent {} to {} remote connection(s)", w[0], s.Broadcast(msg));
}

}  // namespace tx::testing
