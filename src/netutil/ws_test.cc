// The WebSocket client against Boost.Beast's server over TCP and TLS, and
// against a raw peer for the framing rules.
#include "netutil/ws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "netutil/tls_testutil.h"

namespace tx::netutil {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A self-signed certificate made for this test run.
const testing::TestCert& Cert() {
  // Created on the first call and never deleted, so every server in the run presents this one
  // certificate and key. PeerCheckComesBeforeTheRequest relies on that to work out the expected
  // print from the same certificate.
  static const testing::TestCert* c = new testing::TestCert("txnu test");
  return *c;
}

// What a server session saw.
struct Seen {
  // Guards the fields below. The server thread fills them during its session, so the test thread
  // reads them either under this lock or after Join.
  std::mutex mu;
  std::string request;  // the raw upgrade request
  std::string sni;      // the TLS server name, if any
  std::vector<std::string> pongs, pings, messages;
  // Starts as "not closed" so that a session which never reaches its close call can't pass for a
  // clean close. A clean close sets this field to "".
  std::string close_error = "not closed";
};

// Accepts one connection on 127.0.0.31, answers the upgrade with Beast and
// runs `session` on the WebSocket stream.
class BeastServer {
 public:
  // Binding port 0 lets the system pick a free port, which port_ then reads back. The thread runs
  // one blocking accept, so each server handles exactly one connection, and a test that needs a
  // second dial needs a second server.
  template <typename Session>
  BeastServer(bool tls, Session session, const std::string& host = "127.0.0.31")
      : host_(host), acceptor_(io_, {asio::ip::make_address(host), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this, tls, session] {
      beast::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      // Set before ec is checked: a failed accept has still returned, so the destructor must not
      // connect to wake it.
      accepted_ = true;
      if (ec) return;
      if (!tls) {
        websocket::stream<tcp::socket> ws(std::move(sock));
        Run(ws, session);
        return;
      }
      // The server context gets the shared test certificate and key through the native OpenSSL
      // handle, since those objects are raw OpenSSL types.
      asio::ssl::context sctx(asio::ssl::context::tls_server);
      SSL_CTX_use_certificate(sctx.native_handle(), Cert().cert());
      SSL_CTX_use_PrivateKey(sctx.native_handle(), Cert().key());
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), sctx);
      // The TLS handshake finishes before the upgrade request is read. That is why SNI is already
      // known here, and why a client that drops the connection after the handshake leaves
      // seen.request empty.
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      const char* sni =
          SSL_get_servername(ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
      // Empty when the client sent no server name. On the plain TCP path this field is never
      // written and keeps its empty default.
      seen.sni = sni != nullptr ? sni : "";
      Run(ws, session);
    });
  }
  // While accepted_ is false the thread is still blocked in accept. A connection from a throwaway
  // socket ends that accept so Join can return. When it is true, the jthread member's own
  // destructor joins the finished or ending session.
  ~BeastServer() {
    if (!accepted_) {  // a blocked accept is ended by a connection
      asio::io_context io;
      tcp::socket s(io);
      beast::error_code ec;
      s.connect({asio::ip::make_address(host_), static_cast<uint16_t>(port_)}, ec);
      Join();
    }
  }
  // Waits for the session to end.
  void Join() {
    // Checking joinable lets a test call Join, and later the destructor or the jthread's own
    // destruction run, without a second join.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  Seen seen;

 private:
  // Reads the HTTP upgrade request itself, up to the blank line, so tests can inspect its raw
  // bytes. It then gives that same text to Beast's accept, which parses it from the buffer rather
  // than from the socket.
  template <typename WS, typename Session>
  void Run(WS& ws, Session& session) {
    beast::error_code ec;
    asio::streambuf buf;
    // n counts the bytes through the end of the "\r\n\r\n" delimiter.
    size_t n = asio::read_until(ws.next_layer(), buf, "\r\n\r\n", ec);
    if (ec) return;
    // raw keeps the final "\r\n\r\n". That is why splitting on "\r\n" in the header test leaves
    // two empty strings at the end.
    std::string raw(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    {
      std::lock_guard<std::mutex> l(seen.mu);
      seen.request = raw;
    }
    // Beast calls this only for control frames it meets inside a read. Pings are the client's own,
    // and pongs answer the server's pings. A session that never reads records neither.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard<std::mutex> l(seen.mu);
      if (kind == websocket::frame_type::pong) seen.pongs.emplace_back(payload);
      if (kind == websocket::frame_type::ping) seen.pings.emplace_back(payload);
    });
    ws.accept(asio::buffer(raw), ec);
    if (ec) return;
    // When session returns, the stream goes out of scope in the thread, which closes the
    // connection.
    session(ws, seen);
  }

  std::string host_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::jthread thread_;
};

// Echoes text messages until "quit" or the end of the connection.
auto Echo = [](auto& ws, Seen&) {
  beast::error_code ec;
  for (;;) {
    // A fresh buffer for each message, so each echo carries only the message just read.
    beast::flat_buffer b;
    ws.read(b, ec);
    if (ec) return;
    std::string msg = beast::buffers_to_string(b.data());
    if (msg == "quit") return;
    ws.text(true);
    ws.write(b.data(), ec);
    if (ec) return;
  }
};

// The parameter picks the transport: true dials wss over TLS, false dials ws over plain TCP.
class WSBeast : public ::testing::TestWithParam<bool> {
 protected:
  std::string URL(const BeastServer& s, const std::string& host = "127.0.0.31",
                  const std::string& path = "/") {
    return fmt::format("{}://{}:{}{}", GetParam() ? "wss" : "ws", host, s.port(), path);
  }
};

TEST_P(WSBeast, HandshakeHeadersAndRoundTrips) {
  BeastServer srv(GetParam(), Echo);
  Result<std::unique_ptr<WS>> ws = DialWS(
      URL(srv, "127.0.0.31", "/api/v2/channels?name=dHg%3D&token=1"), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // The sizes straddle the WebSocket length encodings. Up to 125 fits the 7-bit length, 126 and
  // 65535 take the 16-bit extended length, and 65536 and 1 MiB take the 64-bit one. Zero checks an
  // empty payload.
  for (size_t n : {size_t{0}, size_t{5}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536},
                   size_t{1} << 20}) {
    std::string msg(n, 'a');
    // The letters cycle, so a dropped or reordered chunk changes the content and not just the
    // length.
    for (size_t i = 0; i < n; i++) msg[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE((*ws)->WriteText(msg).has_value());
    Result<std::string> back = (*ws)->ReadText();
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, msg) << n;
  }
  ASSERT_TRUE((*ws)->WriteText("quit").has_value());
  EXPECT_TRUE((*ws)->Close().has_value());

  std::lock_guard<std::mutex> l(srv.seen.mu);
  std::vector<std::string> lines = Split(srv.seen.request, "\r\n");
  // Eight pieces: the request line, five headers, then the two empty strings that the closing
  // "\r\n\r\n" leaves. So the client sends exactly these headers and no others.
  ASSERT_EQ(lines.size(), 8u) << srv.seen.request;
  EXPECT_EQ(lines[0], "GET /api/v2/channels?name=dHg%3D&token=1 HTTP/1.1");
  EXPECT_EQ(lines[1], fmt::format("Host: 127.0.0.31:{}", srv.port()));
  EXPECT_EQ(lines[2], "Upgrade: websocket");
  EXPECT_EQ(lines[3], "Connection: Upgrade");
  ASSERT_TRUE(StartsWith(lines[4], "Sec-WebSocket-Key: "));
  // 19 is the length of "Sec-WebSocket-Key: ".
  std::string key = lines[4].substr(19);
  // A 16-byte key in padded base64 is 24 characters; the next line checks that it decodes back to
  // 16 bytes.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(Base64Decode(key).value_or("").size(), 16u);
  EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "");
  // The server is addressed by IP here, so no server name goes out even over TLS.
  EXPECT_EQ(srv.seen.sni, "");  // never for an address
}

TEST_P(WSBeast, PingsAndPongs) {
  std::promise<void> client_read;
  // The server pings, sends a text, then blocks in read. The client must answer the ping while its
  // ReadText returns "after ping". The server's read then records the client's pong and ping
  // before it gets "done".
  BeastServer srv(GetParam(), [&](auto& ws, Seen& seen) {
    beast::error_code ec;
    ws.ping("hello", ec);
    ws.text(true);
    ws.write(asio::buffer(std::string("after ping")), ec);
    beast::flat_buffer b;
    ws.read(b, ec);  // sees the pong and the client's ping before "done"
    {
      std::lock_guard<std::mutex> l(seen.mu);
      seen.messages.push_back(beast::buffers_to_string(b.data()));
    }
    ws.write(asio::buffer(std::string("bye")), ec);
    Echo(ws, seen);
  });
  Result<std::unique_ptr<WS>> ws = DialWS(URL(srv), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // On its way to this text, ReadText answers the server's ping; that answer is the "hello" pong
  // recorded below.
  EXPECT_EQ((*ws)->ReadText().value_or("error"), "after ping");
  // The client's ping carries "tx", as the pings check below shows.
  ASSERT_TRUE((*ws)->Ping().has_value());
  ASSERT_TRUE((*ws)->WriteText("done").has_value());
  // Beast's pong to our ping comes first and is passed over.
  EXPECT_EQ((*ws)->ReadText().value_or("error"), "bye");
  ASSERT_TRUE((*ws)->WriteText("quit").has_value());
  (void)(*ws)->Close();

  std::lock_guard<std::mutex> l(srv.seen.mu);
  // Exactly one of each: the pong echoes the server's payload, and the ping carries the client's.
  EXPECT_THAT(srv.seen.pongs, ElementsAre("hello"));
  EXPECT_THAT(srv.seen.pings, ElementsAre("tx"));
  EXPECT_THAT(srv.seen.messages, ElementsAre("done"));
}

TEST_P(WSBeast, ServerClose) {
  BeastServer srv(GetParam(), [](auto& ws, Seen& seen) {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);  // waits for the client's close frame
    std::lock_guard<std::mutex> l(seen.mu);
    // Empty on a completed close handshake. The test reads this only after Join, since the thread
    // writes it once close returns.
    seen.close_error = ec ? ec.message() : "";
  });
  Result<std::unique_ptr<WS>> ws = DialWS(URL(srv), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // The server's close frame ends ReadText with ErrEOF instead of a message.
  Result<std::string> r = (*ws)->ReadText();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEOF())) << r.error().message();
  // Close still succeeds after the peer has started the close itself.
  EXPECT_TRUE((*ws)->Close().has_value());
  srv.Join();
  EXPECT_EQ(srv.seen.close_error, "");
}

TEST_P(WSBeast, ServerNameOnlyForHostNames) {
  // Over TLS the host name goes as the server name too; without TLS there
  // is none to send.
  BeastServer srv(GetParam(), Echo, "127.0.0.1");
  Result<std::unique_ptr<WS>> ws = DialWS(URL(srv, "localhost"), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  ASSERT_TRUE((*ws)->WriteText("quit").has_value());
  (void)(*ws)->Close();
  srv.Join();
  EXPECT_EQ(srv.seen.sni, GetParam() ? "localhost" : "");
  // The Host header keeps the name as dialed, not the address it resolved to.
  EXPECT_THAT(srv.seen.request, HasSubstr(fmt::format("\r\nHost: localhost:{}\r\n", srv.port())));
}

// The peer check sees the certificate's print before anything is sent, and
// its refusal ends the dial with no upgrade request written.
TEST_P(WSBeast, PeerCheckComesBeforeTheRequest) {
  // With a null output pointer, i2d_X509 allocates the DER buffer and returns its length;
  // OPENSSL_free releases it below.
  unsigned char* der = nullptr;
  int len = i2d_X509(Cert().cert(), &der);
  ASSERT_GT(len, 0);
  // CertPrint of the DER bytes; the client must offer exactly this value to the check.
  const std::string want = CertPrint(std::string(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  ASSERT_EQ(want.size(), 64u);
  struct Case {
    const char* name;
    bool refuse;
  };
  // Each case gets a fresh server, since one server accepts only one connection.
  for (const Case c : {Case{"accepted", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    BeastServer srv(GetParam(), Echo);
    std::vector<std::string> asked;
    // Records every print it is asked about. A refusal's Status must come back from DialWS with
    // its message unchanged.
    PeerCheck check = [&](const std::string& print) -> Status {
      asked.push_back(print);
      if (c.refuse) return Fail(Error("not this one"));
      return {};
    };
    // The token in the query lets the refused case show that the request line never reached the
    // server.
    Result<std::unique_ptr<WS>> ws = DialWS(URL(srv, "127.0.0.31", "/?token=secret"),
                                            std::chrono::seconds(5), &Clock::Real(), check);
    if (!GetParam()) {
      // Plain connections carry no certificate and are not checked.
      EXPECT_TRUE(asked.empty());
      ASSERT_TRUE(ws.has_value()) << ws.error().message();
      EXPECT_EQ((*ws)->PeerCertPrint(), "");
      ASSERT_TRUE((*ws)->WriteText("quit").has_value());
      // Join waits for Echo to read "quit", so the next case starts on a fresh server.
      srv.Join();
      continue;
    }
    // Exactly one check per TLS dial, with the print of the certificate the server presented.
    EXPECT_EQ(asked, std::vector<std::string>{want});
    if (c.refuse) {
      ASSERT_FALSE(ws.has_value());
      EXPECT_EQ(ws.error().message(), "not this one");
      // After a refusal the client drops the connection, so the server's read of the request fails
      // and its thread ends.
      srv.Join();
      EXPECT_EQ(srv.seen.request, "") << "nothing was sent, the token least of all";
    } else {
      ASSERT_TRUE(ws.has_value()) << ws.error().message();
      EXPECT_EQ((*ws)->PeerCertPrint(), want);
      ASSERT_TRUE((*ws)->WriteText("quit").has_value());
      srv.Join();
      EXPECT_THAT(srv.seen.request, HasSubstr("token=secret"));
    }
  }
}

// One reader, two writers and a keep-alive pinger share the connection; the
// server sees every message whole, so frames never interleaved.
TEST_P(WSBeast, ConcurrentWritersAndReader) {
  BeastServer srv(GetParam(), Echo);
  Result<std::unique_ptr<WS>> dialed = DialWS(URL(srv), std::chrono::seconds(5));
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  WS& ws = **dialed;
  // Each writer sends kEach messages, so the reader expects 2 * kEach echoes.
  constexpr int kEach = 200;
  std::vector<std::string> got;
  // The reader stops at its first error, so a short got shows that a read failed.
  std::jthread reader([&] {
    for (int i = 0; i < 2 * kEach; i++) {
      Result<std::string> m = ws.ReadText();
      if (!m) return;
      got.push_back(*m);
    }
  });
  // A message is its tag, its index, then index * 37 copies of the tag. For index 199 that is
  // "a199" plus 7363 letters, so sizes cross the 125 and 126 length boundaries. The index lets the
  // check below confirm each writer's order.
  auto writer = [&](char tag) {
    return std::jthread([&ws, tag] {
      for (int i = 0; i < kEach; i++) {
        // A failed ASSERT in this thread only returns from the lambda. The missing echoes then
        // show up in got's size.
        ASSERT_TRUE(ws.WriteText(std::string(1, tag) + std::to_string(i) + std::string(i * 37, tag))
                        .has_value());
      }
    });
  };
  std::atomic<bool> stop{false};
  // Keeps sending pings while the writers run, so control frames mix with data frames on the wire.
  // It ends on stop or at the first failed Ping.
  std::jthread pinger([&] {
    while (!stop.load()) {
      if (!ws.Ping()) return;
      std::this_thread::yield();
    }
  });
  { std::jthread a = writer('a'), b = writer('b'); }
  reader.join();
  stop = true;
  pinger.join();
  ASSERT_EQ(got.size(), size_t{2 * kEach});
  // The two writers' messages may arrive in any mix, but each writer's own must arrive whole and
  // in order. next_a and next_b hold the index expected next from each.
  int next_a = 0, next_b = 0;
  for (const std::string& m : got) {
    int& next = m[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(m, std::string(1, m[0]) + std::to_string(next) + std::string(next * 37, m[0]));
    next++;
  }
  ASSERT_TRUE(ws.WriteText("quit").has_value());
  (void)ws.Close();
}

// Reads on another thread; the future holds what ReadText returned.
std::future<Result<std::string>> ReadAsync(WS& ws) {
  // A future from std::async blocks in its destructor until ReadText returns. So each test must
  // end a pending read before its future goes away.
  return std::async(std::launch::async, [&ws] { return ws.ReadText(); });
}

TEST_P(WSBeast, CloseWakesABlockedRead) {
  BeastServer srv(GetParam(), Echo);
  Result<std::unique_ptr<WS>> ws = DialWS(URL(srv), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // The 50 ms wait only shows that the read has not returned yet; it cannot prove the read would
  // never return.
  std::future<Result<std::string>> r = ReadAsync(**ws);
  // The server sends nothing, so the read stays blocked until Close.
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE((*ws)->Close().has_value());
  ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<std::string> got = r.get();
  ASSERT_FALSE(got.has_value());
  // ErrClosed, unlike the ErrEOF that a peer's close gives in ServerClose.
  EXPECT_TRUE(got.error().Is(ErrClosed())) << got.error().message();
  // After Close, writes fail too.
  EXPECT_FALSE((*ws)->WriteText("late").has_value());
}

TEST_P(WSBeast, ReadDeadlines) {
  BeastServer srv(GetParam(), Echo);
  // With a FakeClock, deadlines pass only when the test calls Advance.
  FakeClock clock;
  Result<std::unique_ptr<WS>> dialed = DialWS(URL(srv), std::chrono::seconds(5), &clock);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  WS& ws = **dialed;

  // A deadline on the WS's clock ends a blocked read when that clock gets there.
  ASSERT_TRUE(ws.SetReadDeadline(clock.Now() + std::chrono::seconds(30)).has_value());
  std::future<Result<std::string>> r = ReadAsync(ws);
  // One second short of the deadline, so the read must still be blocked.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Reaching the deadline exactly is enough to end the read.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<std::string> got = r.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrTimeout())) << got.error().message();

  // Clearing the deadline lets reads go on; moving it into the past from
  // another thread wakes a blocked read.
  ASSERT_TRUE(ws.SetReadDeadline(SteadyTime{}).has_value());
  // A timed-out read leaves the connection usable: this echo still round-trips.
  ASSERT_TRUE(ws.WriteText("still here").has_value());
  EXPECT_EQ(ws.ReadText().value_or("error"), "still here");
  r = ReadAsync(ws);
  EXPECT_EQ(r.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // A deadline equal to the clock's current time counts as reached, as at the 30-second mark
  // above.
  ASSERT_TRUE(ws.SetReadDeadline(clock.Now()).has_value());
  ASSERT_EQ(r.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(r.get().error().Is(ErrTimeout()));
  ASSERT_TRUE(ws.WriteText("quit").has_value());
  (void)ws.Close();
}

// Writing to a peer that has gone away fails instead of killing the process
// with a broken-pipe signal (also through OpenSSL's own socket writes).
TEST_P(WSBeast, WriteAfterThePeerLeft) {
  // Closes the socket with no close handshake, so the client's later writes meet a peer that is
  // gone.
  BeastServer srv(GetParam(), [](auto& ws, Seen&) {
    beast::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  });
  Result<std::unique_ptr<WS>> ws = DialWS(URL(srv), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  // Joining first makes sure the server's socket is closed before the writes start.
  srv.Join();
  Status s;
  // Up to 1000 writes of 4 KiB, about 4 MB, so the socket buffers fill and the closed peer gets
  // reported. The loop stops at the first failure, and getting past it at all shows that no
  // broken-pipe signal ended the process.
  for (int i = 0; i < 1000 && s.has_value(); i++) s = (*ws)->WriteText(std::string(4096, 'x'));
  EXPECT_FALSE(s.has_value());
  (void)(*ws)->Close();
}

// The name generator gives each test a TCP and a TLS variant in its name.
INSTANTIATE_TEST_SUITE_P(Transports, WSBeast, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TLS" : "TCP"; });

}  // namespace
}  // namespace tx::netutil
