// The wire format: message bytes against the protocol's own examples, the
// field parser's refusals, nested look-ups, and framed reads over a real
// loopback connection (the 1 MiB bound, prefix errors).
#include "drivers/googletv/wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "drivers/googletv/pairing.h"
#include "netutil/sock.h"

namespace tx::googletv {
namespace {

// Each int is narrowed to a char, so values above 127 such as 0xFF become their byte.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  for (int c : b) out.push_back(static_cast<char>(c));
  return out;
}

TEST(WireTest, MessagesAsTheProtocolShowsThem) {
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // Most cases compare whole frames, while the app link, ping and pairing configuration cases
  // compare unframed messages. The envelope case checks only the first 8 bytes, because the rest
  // depends on the payload.
  const Case cases[] = {
      {"key 19", Frame(KeyPress(19)), Bytes({0x06, 0x52, 0x04, 0x08, 0x13, 0x10, 0x03})},
      {"set-active answer", Frame(SetActiveAnswer()), Bytes({0x05, 0x12, 0x03, 0x08, 0xE7, 0x04})},
      {"text abc", Frame(TypedText(0, 0, "abc")),
       Bytes({0x16, 0xAA, 0x01, 0x13, 0x08, 0x00, 0x10, 0x00, 0x1A, 0x0D, 0x08, 0x01,
              0x12, 0x09, 0x08, 0x02, 0x10, 0x02, 0x1A, 0x03, 0x61, 0x62, 0x63})},
      {"pairing option", Frame(PairingOption()),
       Bytes({0x10, 0x08, 0x02, 0x10, 0xC8, 0x01, 0xA2, 0x01, 0x08, 0x0A, 0x04, 0x08, 0x03, 0x10,
              0x06, 0x18, 0x01})},
      {"envelope head", Outer(40, "x").substr(0, 8),
       Bytes({0x08, 0x02, 0x10, 0xC8, 0x01, 0xC2, 0x02, 0x01})},
      {"app link", AppLink("a"), Bytes({0xD2, 0x05, 0x03, 0x0A, 0x01, 0x61})},
      {"ping answer keeps a zero", PingAnswer(0), Bytes({0x4A, 0x02, 0x08, 0x00})},
      {"pairing configuration", PairingConfiguration(),
       Bytes({0x08, 0x02, 0x10, 0xC8, 0x01, 0xF2, 0x01, 0x08, 0x0A, 0x04, 0x08, 0x03, 0x10, 0x06,
              0x10, 0x01})},
  };
  for (const Case& c : cases) {
    // Comparing hex strings makes a mismatch print as readable bytes rather than raw control
    // characters.
    EXPECT_EQ(HexEncode(c.got), HexEncode(c.want)) << c.what;
  }
}

TEST(WireTest, ConfigureAnswerCarriesTheIdentity) {
  const std::string bytes = ConfigureAnswer("Tarnix (Den)", "com.tarnix.abc123");
  // This is a round trip through the parser: each nested level is reached with Sub and each value
  // read with Get.
  Result<Fields> msg = Parse(bytes);
  ASSERT_TRUE(msg.has_value());
  Fields body = Sub(*msg, 1);
  EXPECT_EQ(UintOf(Get(body, 1)), 615u);
  Fields info = Sub(body, 2);
  EXPECT_EQ(StrOf(Get(info, 1)), "Tarnix (Den)");
  EXPECT_EQ(StrOf(Get(info, 2)), "Tarnix");
  EXPECT_EQ(UintOf(Get(info, 3)), 1u);
  EXPECT_EQ(StrOf(Get(info, 4)), "1");
  EXPECT_EQ(StrOf(Get(info, 5)), "com.tarnix.abc123");
  EXPECT_EQ(StrOf(Get(info, 6)), "1.0");
}

TEST(WireTest, Parse) {
  struct Case {
    const char* what;
    std::string msg;
    bool ok;
    size_t fields;
  };
  // On success the case gives the number of top-level fields. The last case checks that a later
  // bad field fails the message even after a good one.
  const Case cases[] = {
      {"empty", "", true, 0},
      {"wire type 1 then a varint", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x05}), true, 2},
      {"wire type 5 then a varint", Bytes({0x0D, 1, 2, 3, 4, 0x10, 0x05}), true, 2},
      {"wire type 3", Bytes({0x0B, 0x10, 0x05}), false, 0},
      {"wire type 4", Bytes({0x0C}), false, 0},
      {"varint of 11 bytes",
       Bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), false, 0},
      {"varint whose tenth byte is 2",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), false, 0},
      {"varint whose tenth byte is 1",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), true, 1},
      {"varint cut off", Bytes({0x08, 0x80}), false, 0},
      {"short fixed-width field", Bytes({0x0D, 1, 2}), false, 0},
      {"length past the end", Bytes({0x0A, 0x05, 'a', 'b'}), false, 0},
      {"field number 0", Bytes({0x00, 0x07}), true, 1},
      {"good field, then a bad one", Bytes({0x08, 0x01, 0x0B}), false, 0},
  };
  for (const Case& c : cases) {
    Result<Fields> got = Parse(c.msg);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(got->size(), c.fields) << c.what;
    } else {
      // Every refusal must be ErrBadMessage itself, tested both through Is and by its exact
      // message.
      EXPECT_TRUE(got.error().Is(ErrBadMessage())) << c.what;
      EXPECT_EQ(got.error().message(), "bad message from the TV") << c.what;
    }
  }
}

TEST(WireTest, FixedWidthFieldsKeepNoValue) {
  const std::string msg = Bytes({0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x05});
  Result<Fields> got = Parse(msg);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].num, 1u);
  EXPECT_EQ((*got)[0].wire, 1);
  EXPECT_EQ((*got)[0].v, 0u);
  EXPECT_TRUE((*got)[0].b.empty());
  EXPECT_EQ(UintOf(Get(*got, 2)), 5u);
  const std::string max = Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // The largest ten-byte varint must come back as UINT64_MAX, with the tenth byte supplying bit
  // 63.
  EXPECT_EQ(UintOf(Get(Parse(max).value(), 1)), UINT64_MAX);
}

TEST(WireTest, LookUps) {
  // 1: 7, 2: "ab", 1: 9, 3: {1: 4}, 4: 5, 5: "\x0b" (undecodable)
  Pb pb;
  // Field 1 is given twice (7, then 9) to check that Get takes the first. Field 4 is a varint, to
  // check that Sub refuses fields that are not length-delimited.
  pb.Uint(1, 7).Str(2, "ab").Uint(1, 9).Msg(3, Pb().Uint(1, 4)).Uint(4, 5).Bytes(5, "\x0b");
  Result<Fields> f = Parse(pb.data());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(UintOf(Get(*f, 1)), 7u);  // the first of repeated fields
  EXPECT_EQ(StrOf(Get(*f, 2)), "ab");
  EXPECT_TRUE(Has(*f, 4));
  EXPECT_FALSE(Has(*f, 6));
  EXPECT_EQ(UintOf(Get(*f, 6)), 0u);
  EXPECT_EQ(StrOf(Get(*f, 6)), "");
  EXPECT_EQ(Get(*f, 6).num, 0u);
  EXPECT_EQ(UintOf(Get(Sub(*f, 3), 1)), 4u);
  EXPECT_TRUE(Sub(*f, 6).empty()) << "missing";
  EXPECT_TRUE(Sub(*f, 4).empty()) << "a varint field";
  EXPECT_TRUE(Sub(*f, 5).empty()) << "undecodable bytes";
}

TEST(WireTest, ForgottenCountsAsNotPaired) {
  // Is works in one direction only: the wrapped error matches its base, but the base does not
  // match the wrapper.
  EXPECT_TRUE(ErrForgotten().Is(ErrNotPaired()));
  EXPECT_FALSE(ErrNotPaired().Is(ErrForgotten()));
  EXPECT_EQ(ErrForgotten().message(), "not paired: the TV no longer knows this hub's certificate");
  EXPECT_FALSE(ErrRefused().Is(ErrNotPaired()));
}

// A TCP connection on the loopback: the reading Conn, and the raw socket
// of the other end.
struct Loopback {
  std::unique_ptr<netutil::Conn> conn;
  netutil::Fd peer;

  Loopback() {
    // The constructor binds to port 0 so the system picks a free port, reads the port back with
    // getsockname, dials it, then accepts. The listening socket closes when the constructor ends;
    // the accepted peer outlives it. A failed step leaves conn empty or peer not ok, which each
    // test checks.
    netutil::Fd l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in sa{};
    netutil::MakeSockaddrV4("127.0.0.1", 0, &sa);
    ::bind(l.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(l.get(), 1);
    socklen_t len = sizeof sa;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    auto dialled = netutil::DialTCP(Context(), "127.0.0.1", ntohs(sa.sin_port), 5s);
    if (dialled) conn = std::move(*dialled);
    peer = netutil::Fd(::accept(l.get(), nullptr, nullptr));
  }
  // Sends the bytes, then ends the stream.
  void SendAndEnd(const std::string& bytes) {
    // The send loop repeats because send may take only part of the bytes. MSG_NOSIGNAL keeps a
    // closed reader from raising SIGPIPE, and the write shutdown afterwards gives the reader its
    // end of stream.
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::send(peer.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(peer.get(), SHUT_WR);
  }
};

TEST(WireTest, ReadMsgFraming) {
  // Exactly 1 MiB: one bytes field of 1 MiB less its 4-byte head.
  std::string big = Pb().Bytes(1, std::string(kMaxMessage - 4, 'x')).data();
  ASSERT_EQ(big.size(), kMaxMessage);
  struct Case {
    const char* what;
    std::string stream;
    std::string error;  // "" for a message
    size_t fields;
  };
  const Case cases[] = {
      {"a message", Frame(KeyPress(19)), "", 1},
      {"zero length", Bytes({0x00}), "", 0},
      {"exactly 1 MiB", Frame(big), "", 1},
      // Only the prefix is sent: a reader that went on to the body would
      // meet the end of the stream instead.
      {"1 MiB + 1", Bytes({0x81, 0x80, 0x40}), "bad message from the TV", 0},
      {"prefix of 11 bytes",
       Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "bad message from the TV", 0},
      {"prefix whose tenth byte is 2",
       Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       "bad message from the TV", 0},
      {"end inside the prefix", Bytes({0x80}), "EOF", 0},
      {"short body", Bytes({0x05, 0x08}), "EOF", 0},
      {"bad body", Bytes({0x01, 0x0B}), "bad message from the TV", 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh connection, so a case that fails mid-prefix leaves no bytes behind
    // for the next.
    Loopback lb;
    ASSERT_TRUE(lb.conn && lb.peer.ok()) << c.what;
    // The writer runs on its own thread because the 1 MiB frame can exceed the socket buffers, and
    // send would block until ReadMsg drains them.
    std::jthread writer([&] { lb.SendAndEnd(c.stream); });
    netutil::BufReader r(lb.conn.get());
    Result<Message> m = ReadMsg(r);
    // Joining before the checks ensures the writer has finished with lb before a failed ASSERT
    // returns and destroys it.
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << c.what << ": " << m.error().message();
      EXPECT_EQ(m->fields().size(), c.fields) << c.what;
    } else {
      ASSERT_FALSE(m.has_value()) << c.what;
      EXPECT_EQ(m.error().message(), c.error) << c.what;
    }
  }
}

TEST(WireTest, ReadMessagesStayWholeWhenMoved) {
  Loopback lb;
  ASSERT_TRUE(lb.conn && lb.peer.ok());
  // Both frames are sent at once, so the buffered reader may already hold the second frame's bytes
  // while the first is read.
  lb.SendAndEnd(Frame(AppLink("https://example.invalid/x")) + Frame(KeyPress(3)));
  netutil::BufReader r(lb.conn.get());
  Result<Message> first = ReadMsg(r);
  ASSERT_TRUE(first.has_value());
  Message kept = std::move(*first);
  Result<Message> second = ReadMsg(r);
  ASSERT_TRUE(second.has_value());
  // The first message is checked only after it was moved and a second read was done. Its field
  // views must still point into its own body.
  EXPECT_EQ(StrOf(Get(Sub(kept.fields(), 90), 1)), "https://example.invalid/x");
  EXPECT_EQ(UintOf(Get(Sub(second->fields(), 10), 1)), 3u);
}

}  // namespace
}  // namespace tx::googletv
