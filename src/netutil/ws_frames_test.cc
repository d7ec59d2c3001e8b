// Framing, URL and handshake rules of the WebSocket client, against a raw
// peer that writes exactly the bytes each case needs.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "netutil/sock.h"
#include "netutil/ws.h"

namespace tx::netutil {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a server frame from a raw first byte, so tests can set the final bit, opcode and reserved
// bits freely; masked frames use the fixed key 11 22 33 44. Length encoding matches EncodeFrame's,
// e.g. 300 bytes gives 0x7e 0x01 0x2c.
std::string Frame(uint8_t first, std::string_view payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  uint8_t m = masked ? 0x80 : 0;
  uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  std::string p(payload);
  if (masked) {
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < p.size(); i++) p[i] ^= key[i % 4];
  }
  return f + p;
}

// A frame written by the client, as the peer decoded it.
struct ClientFrame {
  int first = 0;
  bool masked = false;
  std::string payload;
};

// Accepts one client on 127.0.0.32, answers its upgrade with
// answer(key) followed by `frames` in one write, then records the client's
// frames until it hangs up.
class RawPeer {
 public:
  RawPeer(std::function<std::string(const std::string& key)> answer, std::string frames,
          bool hang_up = false, const std::string& host = "127.0.0.32", int port = 0)
      : hang_up_(hang_up), host_(host) {
    // Port 0 lets the kernel choose; getsockname below reads back the port actually bound.
    sockaddr_in a{};
    MakeSockaddrV4(host, port, &a);
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed bind is recorded rather than asserted, so a test that needs port 80 can skip.
    bound_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (bound_) {
      EXPECT_EQ(::listen(listener_.get(), 4), 0);
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, after port_ is known; answer and frames are copied into the thread.
    thread_ = std::jthread([this, answer, frames] { Serve(answer, frames); });
  }
  ~RawPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that is still waiting
    Join();
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string URL(const std::string& path = "/") const {
    return fmt::format("ws://{}:{}{}", host_, port_, path);
  }
  bool bound() const { return bound_; }
  // Valid only after Join.
  std::string request;
  std::vector<ClientFrame> frames;

 private:
  // Reads exactly n bytes, or returns false once the client closes or errors, which ends Serve's
  // frame loop.
  bool ReadN(int fd, std::string* out, size_t n) {
    out->clear();
    while (out->size() < n) {
      char buf[65536];
      ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out->size()), 0);
      if (got <= 0) return false;
      out->append(buf, got);
    }
    return true;
  }
  void Serve(const std::function<std::string(const std::string&)>& answer,
             const std::string& data) {
    Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.ok()) return;
    char ch;
    // One byte at a time, so reading stops exactly at the blank line and no client frame is
    // consumed with the request.
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(c.get(), &ch, 1, 0) == 1) {
      request.push_back(ch);
    }
    std::string key;
    if (size_t at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
      // 19 is the length of "Sec-WebSocket-Key: "; the client's key is 24 Base64 characters.
      key = request.substr(at + 19, 24);
    }
    // Handshake reply and frames go out in one write, so the client gets frames in the same read
    // as the reply and must keep them buffered past ReadHttpHead.
    std::string out = answer(key) + data;
    for (size_t done = 0; done < out.size();) {
      ssize_t n = ::send(c.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += n;
    }
    // A hanging-up peer returns without reading any client frame.
    if (hang_up_) return;
    for (;;) {
      std::string head, ext, key4, payload;
      if (!ReadN(c.get(), &head, 2)) return;
      ClientFrame f;
      f.first = static_cast<uint8_t>(head[0]);
      f.masked = (head[1] & 0x80) != 0;
      uint64_t n = head[1] & 0x7f;
      // 126 and 127 mean a 2- or 8-byte big-endian length follows.
      if (n >= 126) {
        if (!ReadN(c.get(), &ext, n == 126 ? 2 : 8)) return;
        n = 0;
        for (char b : ext) n = (n << 8) | static_cast<uint8_t>(b);
      }
      if (f.masked && !ReadN(c.get(), &key4, 4)) return;
      if (!ReadN(c.get(), &payload, n)) return;
      for (size_t i = 0; f.masked && i < payload.size(); i++) payload[i] ^= key4[i % 4];
      f.payload = payload;
      frames.push_back(f);
    }
  }

  bool hang_up_;
  std::string host_;
  bool bound_ = false;
  Fd listener_;
  int port_ = 0;
  std::jthread thread_;
};

// A correct 101 reply for the client's key.
std::string Accepting(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         WSAccept(key) + "\r\n\r\n";
}

TEST(WSFrames, Encoding) {
  struct Case {
    size_t n;
    std::string head;
  };
  const std::array<uint8_t, 4> key{0x01, 0x02, 0x03, 0x04};
  // Boundaries of the three length encodings: 125 fits the second byte (0xfd is the mask bit plus
  // 125), 126 and 65535 take two bytes, 65536 takes eight.
  for (const Case& c : std::vector<Case>{
           {125, std::string("\x81\xfd", 2)},
           {126, std::string("\x81\xfe\x00\x7e", 4)},
           {65535, std::string("\x81\xfe\xff\xff", 4)},
           {65536, std::string("\x81\xff\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
       }) {
    SCOPED_TRACE(c.n);
    std::string payload(c.n, 'x');
    std::string f = EncodeFrame(1, payload, key);
    ASSERT_EQ(f.size(), c.head.size() + 4 + c.n);
    EXPECT_EQ(f.substr(0, c.head.size()), c.head);
    EXPECT_EQ(f.substr(c.head.size(), 4), "\x01\x02\x03\x04");
    std::string body = f.substr(c.head.size() + 4);
    // The key is non-zero in every byte, so masking must change every 'x'.
    EXPECT_NE(body, payload);
    for (size_t i = 0; i < body.size(); i++) body[i] ^= key[i % 4];
    EXPECT_EQ(body, payload);
  }
  // A ping of "tx" with key 01 02 03 04: 't' 0x74 ^ 0x01 = 0x75 and 'x' 0x78 ^ 0x02 = 0x7a.
  EXPECT_EQ(EncodeFrame(9, "tx", key), std::string("\x89\x82\x01\x02\x03\x04", 6) + "\x75\x7a");
  // The well-known example value for the accept computation.
  EXPECT_EQ(WSAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSFrames, ParseURL) {
  struct Case {
    std::string url;
    std::string scheme, host, hostname;
    int port;
    std::string uri;
  };
  // Cases cover the default ports, an upper-case scheme, a dropped fragment, a bare query gaining
  // "/" and user information stripped from the host.
  for (const Case& c : std::vector<Case>{
           {"ws://10.0.0.5/path?x=1", "ws", "10.0.0.5", "10.0.0.5", 80, "/path?x=1"},
           {"wss://tv.lan", "wss", "tv.lan", "tv.lan", 443, "/"},
           {"WSS://10.0.0.5:8002/api/v2/channels/samsung.remote.control?name=dHg=&token=123", "wss",
            "10.0.0.5:8002", "10.0.0.5", 8002,
            "/api/v2/channels/samsung.remote.control?name=dHg=&token=123"},
           {"ws://[::1]:3000#frag", "ws", "[::1]:3000", "::1", 3000, "/"},
           {"ws://h?x=1", "ws", "h", "h", 80, "/?x=1"},
           {"ws://user:pw@h:3001/a", "ws", "h:3001", "h", 3001, "/a"},
       }) {
    SCOPED_TRACE(c.url);
    Result<WSURL> u = ParseWSURL(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostname, c.hostname);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->request_uri, c.uri);
  }
  // Each bad URL carries SECRET in its query; the error must not repeat it, and DialWS must fail
  // with the same message as the parse.
  for (const char* bad :
       {"10.0.0.5/x?token=SECRET", "ws:///x?token=SECRET", "ws://h:99999/?token=SECRET",
        "ws://h:x/?token=SECRET", "ws://[::1/?token=SECRET", "ws://h/a b?token=SECRET",
        "ws://h\r\nX: 1/?token=SECRET"}) {
    Result<WSURL> u = ParseWSURL(bad);
    ASSERT_FALSE(u.has_value()) << bad;
    EXPECT_THAT(u.error().message(), Not(HasSubstr("SECRET"))) << bad;
    Result<std::unique_ptr<WS>> ws = DialWS(bad, std::chrono::seconds(1));
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().message(), u.error().message());
  }
}

TEST(WSFrames, DefaultPortAndHost) {
  // Port 80 exercises the default port; the Host header must then carry no port.
  RawPeer peer(Accepting, "", /*hang_up=*/true, "127.0.0.34", 80);
  if (!peer.bound()) GTEST_SKIP() << "port 80 needs root";
  Result<std::unique_ptr<WS>> ws = DialWS("ws://127.0.0.34/path?x=1", std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  (void)(*ws)->Close();
  peer.Join();
  // The request line keeps the query, and Host is the URL's host without a port.
  EXPECT_TRUE(peer.request.starts_with("GET /path?x=1 HTTP/1.1\r\nHost: 127.0.0.34\r\n"))
      << peer.request;
}

TEST(WSFrames, HandshakeFailures) {
  struct Case {
    std::string name, answer, want;
  };
  // Each peer writes only its answer and hangs up; every error must match exactly and none may
  // carry the query. The wrong accept answers the well-known sample key, not the client's random
  // one, and the empty answer fails with EOF from the read.
  for (const Case& c : std::vector<Case>{
           {"refused", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
            "websocket refused: 403 Forbidden"},
           {"upgrade without switching", "HTTP/1.1 200 OK\r\n\r\n", "websocket refused: 200 OK"},
           {"wrong accept",
            "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
            "websocket handshake didn't match"},
           {"missing accept", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n",
            "websocket handshake didn't match"},
           {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "malformed HTTP response"},
           {"hang-up", "", "EOF"},
       }) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawPeer peer([answer](const std::string&) { return answer; }, "", /*hang_up=*/true);
    Result<std::unique_ptr<WS>> ws = DialWS(peer.URL("/x?token=SECRET"), std::chrono::seconds(5));
    ASSERT_FALSE(ws.has_value());
    EXPECT_EQ(ws.error().message(), c.want);
  }

  // Nobody listening: the dial error names the address, not the query.
  Result<std::unique_ptr<WS>> ws =
      DialWS("ws://127.0.0.33:1/x?token=SECRET", std::chrono::seconds(5));
  ASSERT_FALSE(ws.has_value());
  // No listener on port 1: the message names host and port only.
  EXPECT_EQ(ws.error().message(), "dial tcp 127.0.0.33:1: connection refused");
}

TEST(WSFrames, ReadRules) {
  // In order: a text fragment, a ping between fragments, the final continuation (together
  // "Hello"), a masked text, a binary frame with 0x00 and 0xff, an ignored pong, a reserved opcode
  // 3 that is dropped, a text frame with reserved bits set that is still delivered, a 300-byte
  // text taking the two-byte length, and a close with a two-byte body.
  std::string frames = Frame(0x01, "Hel") + Frame(0x89, "p1") + Frame(0x80, "lo") +
                       Frame(0x81, "masked", true) + Frame(0x82, std::string("\x00\xffx", 3)) +
                       Frame(0x8a, "zz") + Frame(0x83, "reserved") + Frame(0xf1, "reserved bits") +
                       Frame(0x81, std::string(300, 'm')) + Frame(0x88, std::string("\x03\xe8", 2));
  RawPeer peer(Accepting, frames);
  Result<std::unique_ptr<WS>> ws = DialWS(peer.URL(), std::chrono::seconds(5));
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  std::vector<std::string> got;
  for (;;) {
    Result<std::string> m = (*ws)->ReadText();
    if (!m) {
      // The close frame ends the loop with ErrEOF.
      EXPECT_TRUE(m.error().Is(ErrEOF())) << m.error().message();
      break;
    }
    got.push_back(*m);
  }
  (void)(*ws)->Close();
  peer.Join();
  EXPECT_THAT(got, ElementsAre("Hello", "masked", std::string("\x00\xffx", 3), "reserved bits",
                               std::string(300, 'm')));
  // The client wrote exactly two frames: the pong first, then the close answer, both masked.
  ASSERT_EQ(peer.frames.size(), 2u);
  EXPECT_EQ(peer.frames[0].first, 0x8a);  // the pong, with the ping's payload
  EXPECT_EQ(peer.frames[0].payload, "p1");
  EXPECT_EQ(peer.frames[1].first, 0x88);  // the empty close answer
  EXPECT_EQ(peer.frames[1].payload, "");
  for (const ClientFrame& f : peer.frames) EXPECT_TRUE(f.masked);
}

TEST(WSFrames, SizeLimits) {
  // Equals kMaxWSMessage.
  const uint64_t kMax = 8 * 1024 * 1024;
  struct Case {
    std::string name, frames;
    size_t want;       // 0: too big
    uint64_t cap = 0;  // the owner's cap when not 0
  };
  // A header announcing kMax + 1 bytes with no payload: the cap check fails from the header alone,
  // so no payload need follow.
  std::string over_head("\x81\x7f", 2);
  for (int s = 56; s >= 0; s -= 8) over_head.push_back(static_cast<char>((kMax + 1) >> s));
  // All eight length bytes 0xff, far above any cap.
  std::string huge_head("\x81\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10);
  // Fragments of kMax / 2 + 1 and kMax / 2 sum to kMax + 1; with cap 1000, 600 + 401 = 1001 fails
  // the same way.
  for (const Case& c : std::vector<Case>{
           {"exactly the limit", Frame(0x81, std::string(kMax, 'a')), kMax},
           {"one byte over", over_head, 0},
           {"length with the top bit set", huge_head, 0},
           {"fragments over the limit",
            Frame(0x01, std::string(kMax / 2 + 1, 'a')) + Frame(0x80, std::string(kMax / 2, 'b')),
            0},
           {"exactly a smaller cap", Frame(0x81, std::string(1000, 'a')), 1000, 1000},
           {"one byte over a smaller cap", Frame(0x81, std::string(1001, 'a')), 0, 1000},
           {"fragments over a smaller cap",
            Frame(0x01, std::string(600, 'a')) + Frame(0x80, std::string(401, 'b')), 0, 1000},
           {"a cap above the limit keeps the limit", over_head, 0, kMax * 2},
       }) {
    SCOPED_TRACE(c.name);
    RawPeer peer(Accepting, c.frames);
    Result<std::unique_ptr<WS>> ws = DialWS(peer.URL(), std::chrono::seconds(5));
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    // Set after the dial and before ReadText, which reads the cap once at its start; 2 * kMax is
    // clamped to kMax, so over_head still fails.
    if (c.cap != 0) (*ws)->SetMessageCap(c.cap);
    Result<std::string> m = (*ws)->ReadText();
    if (c.want == 0) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), "websocket message too big");
    } else {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(m->size(), c.want);
    }
    (void)(*ws)->Close();
  }
}

}  // namespace
}  // namespace tx::netutil
