// The HTTP client against cpp-httplib peers (plain and TLS) and a raw socket
// peer that answers slowly or not at all.
#include "netutil/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "netutil/sock.h"
#include "testing/eventually.h"

namespace tx::netutil {
namespace {

using tx::testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// Each peer kind gets its own loopback address, so the plain server, the raw peer and the TLS
// server never share one; the certificate's IP entry names kTLSHost, so a host check passes only
// when that address is dialed.
constexpr char kHost[] = "127.0.0.51";
constexpr char kRawHost[] = "127.0.0.52";
constexpr char kTLSHost[] = "127.0.0.53";

// What the peer saw of one request.
struct Seen {
  // Copied from the cpp-httplib request inside the handler, so tests compare what actually reached
  // the peer with what the client was asked to send.
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Routes every test uses, on a plain or TLS cpp-httplib server.
void AddRoutes(httplib::Server& srv, std::mutex& mu, std::vector<Seen>& seen,
               const std::string& self) {
  // Header names are lower-cased so tests can look them up by one spelling, and a later entry
  // replaces an earlier one with the same lower-case name; the lock guards only the push, because
  // handlers run on server threads while the test reads through SeenRequests.
  auto record = [&mu, &seen](const httplib::Request& req) {
    Seen s{req.method, req.target, req.body, {}};
    for (const auto& [name, value] : req.headers) {
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers[lower] = value;
    }
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  };
  // Answers 201 with a custom header and a body built from method and body, e.g. POST "a=b" gives
  // "got POST a=b" and a body-less GET gives "got GET " with a trailing space, which the redirect
  // test expects.
  auto echo = [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 201;
    res.set_header("X-Answer", "yes");
    res.set_content("got " + req.method + " " + req.body, "text/plain");
  };
  srv.Get("/echo", echo);
  srv.Post("/echo", echo);
  srv.Put("/echo", echo);
  srv.Delete("/echo", echo);
  // Recorded like echo, so header checks also hold for a non-2xx answer.
  srv.Get("/missing", [record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  // Status and body size come from the query, e.g. ?n=5&status=500 answers 500 with "xxxxx";
  // nothing is recorded here.
  srv.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.get_param_value("status"));
    res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
  });
  // A relative target is made absolute with self, the server's own base, e.g. where=/echo gives
  // Base()+"/echo" as Location; an absolute target of another scheme or host is passed through
  // unchanged.
  srv.Get("/to", [self](const httplib::Request& req, httplib::Response& res) {
    std::string where = req.get_param_value("where");
    res.set_redirect(where.starts_with("/") ? self + where : where, 302);
  });
}

// A self-signed certificate for kTLSHost, also written as a PEM file so it
// can serve as the trusted store.
struct TestCert {
  // Both are freed in the destructor; the HTTPS fixture hands them to its server and keeps this
  // object alive until the fixture goes away.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_file;
  TestCert(const std::string& dir) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X509 versions are zero-based, so 2 marks a v3 certificate, which the extensions below
    // require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for an hour, so a small clock difference at verification cannot make
    // it not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tx http test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Issuer and subject are both this certificate, making the extension context self-signed.
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    std::string san = std::string("IP:") + kTLSHost;
    // The IP subject-alt-name lets hostname checks against kTLSHost pass, and CA:TRUE lets the
    // certificate act as its own trust anchor when loaded from SSL_CERT_FILE or SSL_CERT_DIR.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, san.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    X509_sign(cert, key, EVP_sha256());
    // Kept in the per-test directory; the certificate test joins dir_ with the name "ca.pem" to
    // find it.
    pem_file = dir + "/ca.pem";
    FILE* f = fopen(pem_file.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
  }
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A TCP peer that reads whatever comes and answers each request head with a
// fixed text (maybe none), then holds the connection open until it is
// destroyed, or closes it at once when `close_after` is set.
class RawPeer {
 public:
  // The zeroed sockaddr leaves port 0, so the kernel picks a free port and getsockname reads it
  // back before the serving thread starts.
  explicit RawPeer(std::string answer, bool close_after = false)
      : answer_(std::move(answer)), close_after_(close_after) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, kRawHost, &a.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }

  std::string URL(const std::string& path = "/") const {
    return fmt::format("http://{}:{}{}", kRawHost, port_, path);
  }
  // Requests whose head arrived.
  int Requests() const { return requests_; }

 private:
  // One poll loop serves every connection; held[i] and heads[i] line up with fds[i + 1], and the
  // 20 ms poll timeout means a stop request is seen within about that long. Connections stay open
  // in held until Serve returns.
  void Serve(std::stop_token stop) {
    std::vector<Fd> held;
    std::vector<std::string> heads;
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds = {{fd_.get(), POLLIN, 0}};
      for (const Fd& c : held) fds.push_back({c.get(), POLLIN, 0});
      // A timeout or error simply loops back to the stop check.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // Only one connection is accepted per wakeup; others still pending make the listening
        // socket readable on the next poll.
        held.emplace_back(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        heads.emplace_back();
      }
      for (size_t i = 1; i < fds.size(); i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of stream leaves the connection in held; it is closed only when Serve returns.
        if (n <= 0) continue;
        std::string& head = heads[i - 1];
        // The answer goes out once per connection, on the read that first completes the blank line
        // ending the head, even if it arrives split as "\r\n\r" then "\n"; later bytes are
        // appended but never answered.
        bool was_complete = head.find("\r\n\r\n") != std::string::npos;
        head.append(buf, n);
        if (!was_complete && head.find("\r\n\r\n") != std::string::npos) {
          // With an empty answer the client is left waiting, which is how the timeout and cancel
          // tests get a silent peer.
          if (!answer_.empty()) (void)!::write(fds[i].fd, answer_.data(), answer_.size());
          // shutdown rather than close: the descriptor stays owned by held, yet the client sees
          // the stream end right after the answer.
          if (close_after_) ::shutdown(fds[i].fd, SHUT_RDWR);
          requests_++;
        }
      }
    }
  }

  std::string answer_;
  bool close_after_;
  Fd fd_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  // Declared last, so it is destroyed first: the jthread requests stop and joins Serve before fd_
  // and answer_ go away.
  std::jthread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/txnu-http-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, giving each test its own directory.
    dir_ = mkdtemp(tmpl);
    // Bound before routes are added so Base(), which reads port_, hands the real port to the /to
    // route as its base.
    port_ = srv_.bind_to_any_port(kHost);
    ASSERT_GT(port_, 0);
    AddRoutes(srv_, mu_, seen_, Base());
    // listen_after_bind blocks until stop(); waiting for is_running keeps the first request from
    // racing server startup.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    ASSERT_TRUE(Eventually([this] { return srv_.is_running(); }));
  }
  void TearDown() override {
    // stop makes listen_after_bind return, so the join that follows can finish.
    srv_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string Base() const { return fmt::format("http://{}:{}", kHost, port_); }
  // Returns a copy taken under the lock, so tests can index it while server threads keep
  // appending.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::string dir_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST(BaseURLTest, Cases) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"192.168.1.20", 8060, "http://192.168.1.20:8060"},
      {"speaker.local", 1400, "http://speaker.local:1400"},
      {"fe80::1", 80, "http://[fe80::1]:80"},
      {"2001:db8::5", 65535, "http://[2001:db8::5]:65535"},
      {"::ffff:192.168.1.20", 8080, "http://[::ffff:192.168.1.20]:8080"},
  };
  // Only IPv6 literals are bracketed; names and IPv4 are not, and the port is always written, even
  // 80.
  for (const Case& c : cases) EXPECT_EQ(BaseURL(c.host, c.port), c.want) << c.host;
}

TEST_F(HttpClientTest, MethodsBodiesAndHeadersReachThePeer) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_length;  // Content-Length the peer saw ("" for none)
    std::string want_type;    // Content-Type the peer saw ("" for none)
  };
  // A body-less GET sends no Content-Length, while POST, PUT and DELETE send one even for an empty
  // body; Content-Type appears only when the caller set it, e.g. POST "a=b" without headers gives
  // length "3" and no type.
  std::vector<Case> cases = {
      {"GET", "", {{"X-Token", "abc"}}, "", ""},
      {"POST", R"({"id":1})", {{"Content-Type", "application/json"}}, "8", "application/json"},
      {"POST", "", {{"Content-Type", "text/plain"}}, "0", "text/plain"},
      {"POST", "a=b", {}, "3", ""},
      {"PUT", "", {}, "0", ""},
      {"DELETE", "", {}, "0", ""},
  };
  HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // Counting first pins the new entry as seen.back().
    size_t before = SeenRequests().size();
    HttpRequest req;
    req.method = c.method;
    req.url = Base() + "/echo";
    req.body = c.body;
    req.headers = c.headers;
    Result<HttpResponse> r = client.Do(Context(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->head.code, 201);
    EXPECT_EQ(r->head.status, "201 Created");
    EXPECT_EQ(r->head.Get("X-Answer"), "yes");
    EXPECT_EQ(r->head.Get("content-type"), "text/plain");
    EXPECT_EQ(r->body, "got " + c.method + " " + c.body);
    EXPECT_FALSE(r->cut);
    std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen& s = seen.back();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    auto header = [&s](const std::string& name) {
      auto it = s.headers.find(name);
      return it == s.headers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(header("content-length"), c.want_length);
    EXPECT_EQ(header("content-type"), c.want_type);
    // No Expect header (so no 100-continue round trip), gzip and deflate always offered, and no
    // Authorization without a user.
    EXPECT_EQ(header("expect"), "");
    EXPECT_EQ(header("accept-encoding"), "gzip, deflate");
    EXPECT_EQ(header("authorization"), "");
    for (const auto& [name, value] : c.headers) {
      std::string lower;
      // The header names in the table are ASCII, so plain tolower matches the lowering done in
      // record.
      for (char ch : name) lower += static_cast<char>(std::tolower(ch));
      EXPECT_EQ(header(lower), value);
    }
  }
}

// A 404 is a successful result rather than an error, its status keeps the reason phrase, and the
// user_agent option reaches the peer.
TEST_F(HttpClientTest, AnyStatusIsReadWithItsReason) {
  HttpOptions o;
  o.user_agent = "Tarnix/1 test";
  Result<HttpResponse> r = HttpClient(o).Get(Context(), Base() + "/missing");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->head.code, 404);
  EXPECT_EQ(r->head.status, "404 Not Found");
  EXPECT_EQ(r->body, "no such thing");
  ASSERT_EQ(SeenRequests().size(), 1u);
  EXPECT_EQ(SeenRequests()[0].headers["user-agent"], "Tarnix/1 test");
}

TEST_F(HttpClientTest, BodyCap) {
  struct Case {
    std::string name;
    OverCap mode;
    int status;
    size_t size;
    bool ok;
    size_t want_size;
    bool want_cut;
    bool request_cap = false;  // the cap is the request's; the client's is far larger
  };
  // Matches the "over 100000 bytes" text the failing cases expect.
  constexpr size_t kCap = 100000;
  // At exactly the cap both modes succeed uncut; one byte over, kCut keeps the first kCap bytes
  // and sets cut while kFail fails, whatever the status. With the request's own cap, one byte over
  // fails even in kCut mode.
  std::vector<Case> cases = {
      {"cut: at the cap", OverCap::kCut, 200, kCap, true, kCap, false},
      {"cut: one over", OverCap::kCut, 200, kCap + 1, true, kCap, true},
      {"cut: far over", OverCap::kCut, 200, 5 * kCap, true, kCap, true},
      {"cut: another status too", OverCap::kCut, 500, kCap + 1, true, kCap, true},
      {"fail: at the cap", OverCap::kFail, 200, kCap, true, kCap, false},
      {"fail: one over", OverCap::kFail, 200, kCap + 1, false, 0, false},
      {"fail: another status too", OverCap::kFail, 404, 3 * kCap, false, 0, false},
      {"empty", OverCap::kFail, 200, 0, true, 0, false},
      {"request's cap: at it", OverCap::kCut, 200, kCap, true, kCap, false, true},
      {"request's cap: one over fails", OverCap::kCut, 200, kCap + 1, false, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions o;
    // The client's cap is raised in request-cap cases so only the request's cap can trigger.
    o.max_body = c.request_cap ? 10 * kCap : kCap;
    o.over_cap = c.mode;
    HttpRequest req;
    req.url = fmt::format("{}/bytes?n={}&status={}", Base(), c.size, c.status);
    if (c.request_cap) req.max_body = kCap;
    Result<HttpResponse> r = HttpClient(o).Do(Context(), req);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrHttpBody())) << r.error().message();
      EXPECT_THAT(r.error().message(), HasSubstr("over 100000 bytes"));
      // Body-cap failures are kept apart from the file-limit error that to_file downloads use.
      EXPECT_FALSE(r.error().Is(ErrHttpFileLimit())) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->head.code, c.status);
    EXPECT_EQ(r->body.size(), c.want_size);
    EXPECT_EQ(r->cut, c.want_cut);
  }
}

TEST_F(HttpClientTest, Redirects) {
  struct Case {
    std::string name;
    bool follow;
    bool https_only;
    std::string url;
    int want_code;  // 0: the request fails
    std::string want_error;
  };
  // The /to route answers 302 with Location Base()+"/echo".
  std::string to_echo = Base() + "/to?where=/echo";
  // Unless asked, the 302 itself is returned; an https-only client refuses an http start address,
  // and a non-http scheme is refused both as a start address and as a redirect target, the last
  // with any message, since an empty want_error matches everything.
  std::vector<Case> cases = {
      {"not followed unless asked", false, false, to_echo, 302, ""},
      {"followed", true, false, to_echo, 201, ""},
      {"an https-only client refuses http", true, true, to_echo, 0, "only https addresses"},
      {"another scheme is refused", false, false, "ftp://127.0.0.51/x", 0,
       "only http and https addresses"},
      {"a redirect to another scheme is refused", true, false,
       Base() + "/to?where=ftp://127.0.0.51/x", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions o;
    o.follow_redirects = c.follow;
    o.https_only = c.https_only;
    Result<HttpResponse> r = HttpClient(o).Get(Context(), c.url);
    if (c.want_code == 0) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.want_error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->head.code, c.want_code);
    if (c.want_code == 302) {
      EXPECT_EQ(r->head.Get("Location"), Base() + "/echo");
    } else {
      // The followed request arrives as a GET with no body, hence "got GET ".
      EXPECT_EQ(r->body, "got GET ");
    }
  }
}

TEST_F(HttpClientTest, BasicAuthReachesThePeerButNoErrorText) {
  // The colon in the password checks that user and password are joined and encoded as they are.
  const std::string password = "s3cret:pass";
  HttpRequest req;
  req.url = Base() + "/echo";
  req.user = "kodi";
  req.password = password;
  HttpClient client;
  Result<HttpResponse> r = client.Do(Context(), req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(SeenRequests().size(), 1u);
  EXPECT_EQ(SeenRequests()[0].headers["authorization"],
            "Basic " + Base64Encode("kodi:" + password));
  // The credentials travel only in the header, never in the request target.
  EXPECT_EQ(SeenRequests()[0].target, "/echo");

  // No user: no Authorization, even with a password.
  req.user = "";
  // The second request, so its record is at index 1.
  ASSERT_TRUE(client.Do(Context(), req));
  EXPECT_EQ(SeenRequests()[1].headers.count("authorization"), 0u);

  // Failures never show the password or a header value.
  req.user = "kodi";
  // An explicit Authorization value that must also stay out of error text.
  req.headers = {{"Authorization", "Bearer tok-123"}};
  RawPeer silent("");
  HttpOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  // Three failure paths, each checked for leaking secrets: a refused port, a silent peer that
  // times out, and credentials written into the address itself.
  std::vector<std::string> urls = {
      "http://127.0.0.51:1/echo",  // refused
      silent.URL("/echo"),         // times out
      "http://kodi:" + password + "@127.0.0.51:1/echo",
  };
  for (const std::string& url : urls) {
    req.url = url;
    Result<HttpResponse> failed = HttpClient(quick).Do(Context(), req);
    ASSERT_FALSE(failed) << url;
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("s3cret"))) << url;
    EXPECT_THAT(failed.error().message(), Not(HasSubstr("tok-123"))) << url;
  }
}

TEST_F(HttpClientTest, MalformedRequestsAreRefused) {
  // Each request is a default one with one bad field: a method holding CRLF, a header value
  // holding CRLF, a header name with a space, and an unparseable address.
  std::vector<HttpRequest> bad(4);
  bad[0].method = "GET /x HTTP/1.1\r\nX:";
  bad[1].headers = {{"X-A", "1\r\nInjected: yes"}};
  bad[2].headers = {{"Bad Name", "1"}};
  bad[3].url = "not an address";
  for (HttpRequest& req : bad) {
    if (req.url.empty()) req.url = Base() + "/echo";
    Result<HttpResponse> r = HttpClient().Do(Context(), req);
    EXPECT_FALSE(r) << req.method;
    if (!r) {
      EXPECT_THAT(r.error().message(), Not(HasSubstr("Injected")));
    }
  }
  // An empty record proves every bad request was refused before anything was sent.
  EXPECT_TRUE(SeenRequests().empty());
}

// The timeout bounds the whole exchange: a peer that never answers and one that sends a head and
// then 3 of 100 body bytes both fail, the second tagged ErrHttpBody since its head arrived, and
// Requests() of 1 shows the head was sent once.
TEST(HttpClientLimits, WholeRequestTimeOut) {
  struct Case {
    std::string name;
    std::string answer;
    bool body_error;  // the head came, the body did not
  };
  std::vector<Case> cases = {
      {"no answer", "", false},
      {"head then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.answer);
    HttpOptions o;
    o.timeout = std::chrono::milliseconds(300);
    Result<HttpResponse> r = HttpClient(o).Get(Context(), peer.URL());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(peer.URL()));
    EXPECT_THAT(r.error().message(), HasSubstr("Timeout"));
    EXPECT_EQ(r.error().Is(ErrHttpBody()), c.body_error);
    EXPECT_EQ(peer.Requests(), 1);
  }
}

TEST(HttpClientLimits, EndingTheContextStopsTheRequest) {
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    RawPeer peer("");
    FakeClock clock;
    // The deadline is on the fake clock, so it passes only when Advance moves it 30 seconds, not
    // by waiting.
    Context ctx = by_deadline ? Context::Background(&clock).WithTimeout(std::chrono::seconds(30))
                              : Context().WithCancel();
    HttpOptions o;
    // An hour-long client timeout, so only the context can end the request.
    o.timeout = std::chrono::hours(1);
    std::optional<Result<HttpResponse>> r;
    // r is written on this thread and read only after join, which orders the two.
    std::jthread request([&] { r = HttpClient(o).Get(ctx, peer.URL()); });
    // Waiting until the peer has the head makes the context end mid-request rather than before
    // sending.
    ASSERT_TRUE(Eventually([&] { return peer.Requests() == 1; }));
    if (by_deadline) {
      clock.Advance(std::chrono::seconds(30));
    } else {
      ctx.Cancel();
    }
    request.join();
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().Is(by_deadline ? ErrDeadlineExceeded() : ErrCanceled()))
        << r->error().message();
  }
  // An ended context sends nothing.
  RawPeer peer("");
  // Cancelled before the call, so the zero request count shows nothing was sent.
  Context ended = Context().WithCancel();
  ended.Cancel();
  EXPECT_FALSE(HttpClient().Get(ended, peer.URL()));
  EXPECT_EQ(peer.Requests(), 0);
}

TEST_F(HttpClientTest, StreamToFile) {
  struct Case {
    std::string name;
    std::string path;  // on the main peer, or "raw:" / "raw-close:" + the raw peer's answer
    size_t limit;
    bool ok;
    size_t want_file;  // bytes in the file; none when not ok or not 2xx
    std::string want_body;
  };
  // A 2xx body goes to the file and leaves r->body empty, while another status keeps its body in
  // memory with no file; a limit of 5000 takes exactly 5000 bytes, and in every failure the
  // partial file is gone.
  std::vector<Case> cases = {
      {"under the limit", "/bytes?n=5000&status=200", 5000, true, 5000, ""},
      {"empty", "/bytes?n=0&status=200", 10, true, 0, ""},
      {"over the limit", "/bytes?n=5001&status=200", 5000, false, 0, ""},
      {"another status stays in memory", "/missing", 10, true, 0, "no such thing"},
      {"cut short by the peer", "raw-close:HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 1000,
       false, 0, ""},
      {"stalled mid-body", "raw:HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", 1000, false, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawPeer> raw;
    HttpRequest req;
    HttpOptions o;
    // Only the stalled answer needs the limit to end it; a loaded machine
    // must not cut the others short.
    o.timeout = c.name == "stalled mid-body" ? std::chrono::milliseconds(500)
                                             : std::chrono::milliseconds(10000);
    if (c.path.starts_with("raw")) {
      bool close = c.path.starts_with("raw-close:");
      // The raw answer is everything after the first colon, which belongs to the prefix, e.g.
      // "raw-close:HTTP/1.1 ..." gives "HTTP/1.1 ..." with close set.
      raw = std::make_unique<RawPeer>(c.path.substr(c.path.find(':') + 1), close);
      req.url = raw->URL();
    } else {
      req.url = Base() + c.path;
    }
    // The same path is reused by every case and removed at the end of each, so a file from one
    // case cannot satisfy another's checks.
    req.to_file = dir_ + "/download.part";
    req.file_limit = c.limit;
    Result<HttpResponse> r = HttpClient(o).Do(Context(), req);
    std::error_code ec;
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrHttpBody())) << r.error().message();
      // Only a body past the limit says so; a broken transfer does not.
      EXPECT_EQ(r.error().Is(ErrHttpFileLimit()), c.name == "over the limit")
          << r.error().message();
      EXPECT_FALSE(std::filesystem::exists(req.to_file, ec));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.want_body);
    if (r->head.code == 200) {
      Result<std::string> data = fs::ReadFile(req.to_file);
      ASSERT_TRUE(data);
      EXPECT_EQ(*data, std::string(c.want_file, 'x'));
      EXPECT_EQ(r->file_size, c.want_file);
      // Masking with perms::all keeps only permission bits, so the download must be created as
      // 0644.
      EXPECT_EQ(std::filesystem::status(req.to_file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms(0644));
    } else {
      EXPECT_FALSE(std::filesystem::exists(req.to_file, ec));
    }
    std::filesystem::remove(req.to_file, ec);
  }
}

TEST_F(HttpClientTest, InstalledResolverNamesTheHost) {
  std::vector<std::string> asked;
  // The hook sees host names only, not the literal address, as `asked` shows; the Host header
  // keeps the name and port, and the resolver's error text is passed through.
  SetHostResolver(
      [&asked](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
        asked.emplace_back(host);
        if (host == "hub.test") return std::vector<std::string>{kHost};
        return Fail(Errorf("lookup {}: no such host", host));
      });
  HttpClient client;
  Result<HttpResponse> r = client.Get(Context(), fmt::format("http://hub.test:{}/echo", port_));
  Result<HttpResponse> unknown =
      client.Get(Context(), fmt::format("http://nowhere.test:{}/echo", port_));
  Result<HttpResponse> literal = client.Get(Context(), Base() + "/echo");
  // Reset before any assertion, so a failed ASSERT cannot leave the hook, which refers to the
  // local `asked`, installed for later tests.
  SetHostResolver(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->head.code, 201);
  EXPECT_EQ(SeenRequests()[0].headers["host"], fmt::format("hub.test:{}", port_));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("lookup nowhere.test: no such host"));
  EXPECT_TRUE(literal);
  EXPECT_EQ(asked, (std::vector<std::string>{"hub.test", "nowhere.test"}));
}

// An https peer with a certificate of its own making.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/txnu-https-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cert_ = std::make_unique<TestCert>(dir_);
    // The server serves the generated certificate with its key, so no client trusts it by default.
    srv_ = std::make_unique<httplib::SSLServer>(cert_->cert, cert_->key);
    port_ = srv_->bind_to_any_port(kTLSHost);
    ASSERT_GT(port_, 0);
    AddRoutes(*srv_, mu_, seen_, Base());
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    ASSERT_TRUE(Eventually([this] { return srv_->is_running(); }));
    // Cleared in SetUp and TearDown, so trust set by one test cannot reach another.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    srv_->stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }
  std::string Base() const { return fmt::format("https://{}:{}", kTLSHost, port_); }

  std::string dir_;
  std::unique_ptr<TestCert> cert_;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(HttpsClientTest, CertificatesAreVerifiedUnlessTurnedOff) {
  struct Case {
    std::string name;
    bool verify;
    std::string ca_file;  // SSL_CERT_FILE
    bool ca_dir;          // SSL_CERT_DIR holding the certificate
    bool ok;
  };
  // With verification on, an unknown certificate fails; turning verification off accepts it;
  // either trust variable makes it pass.
  std::vector<Case> cases = {
      {"unknown certificate", true, "", false, false},
      {"verification off", false, "", false, true},
      {"trusted through SSL_CERT_FILE", true, "ca.pem", false, true},
      {"trusted through SSL_CERT_DIR", true, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each case so trust from a previous case does not carry over.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    if (!c.ca_file.empty()) setenv("SSL_CERT_FILE", (dir_ + "/" + c.ca_file).c_str(), 1);
    if (c.ca_dir) {
      // A hashed folder, as "openssl rehash" makes one.
      std::string hashed =
          fmt::format("{}/certs/{:08x}.0", dir_, X509_subject_name_hash(cert_->cert));
      std::filesystem::create_directories(dir_ + "/certs");
      std::filesystem::copy_file(cert_->pem_file, hashed,
                                 std::filesystem::copy_options::overwrite_existing);
      // A colon-separated list whose first entry does not exist, so the certificate is found only
      // if later entries are searched.
      setenv("SSL_CERT_DIR", ("/nonexistent:" + dir_ + "/certs").c_str(), 1);
    }
    HttpOptions o;
    o.verify_tls = c.verify;
    Result<HttpResponse> r = HttpClient(o).Get(Context(), Base() + "/echo");
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
  }
}

TEST_F(HttpsClientTest, HttpsOnlyRedirects) {
  // Trust comes from the environment; TearDown clears it.
  setenv("SSL_CERT_FILE", cert_->pem_file.c_str(), 1);
  HttpOptions o;
  o.follow_redirects = true;
  o.https_only = true;
  HttpClient client(o);
  Result<HttpResponse> same = client.Get(Context(), Base() + "/to?where=/echo");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->head.code, 201);
  // A plain peer that would answer, were it asked.
  RawPeer plain("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Result<HttpResponse> down = client.Get(Context(), Base() + "/to?where=" + plain.URL("/x"));
  EXPECT_FALSE(down);
  // The plain peer would answer 200, so a zero count shows the http redirect target was never
  // asked.
  EXPECT_EQ(plain.Requests(), 0);
}

}  // namespace
}  // namespace tx::netutil
