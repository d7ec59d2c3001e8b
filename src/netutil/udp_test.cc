// UDP sockets on loopback: senders, connected peers, deadlines on a fake
// clock, cancellation and errors.
#include "netutil/udp.h"

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netutil/conn.h"

namespace tx::netutil {
namespace {

using ::testing::HasSubstr;

UDPSocket Bound(const std::string& host) {
  auto s = UDPSocket::Open({.local_host = host});
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Reads with a deadline that is never reached on a clock that stands still
// (for a datagram already sent on loopback), or one that has passed (for
// what is already there and nothing more).
Result<Datagram> ReadOne(UDPSocket& s, size_t max = 65535, bool due = false) {
  FakeClock clock;
  return s.Read(Context::Background(&clock), clock.Now() + (due ? 0s : 1s), max);
}

TEST(UDPTest, UnconnectedSocketReadsEverySenderAndAnswers) {
  UDPSocket server = Bound("127.0.0.2");
  UDPSocket a = Bound("127.0.0.3");
  UDPSocket b = Bound("127.0.0.4");
  ASSERT_TRUE(a.SendTo("127.0.0.2", server.LocalPort(), "from a"));
  ASSERT_TRUE(b.SendTo("127.0.0.2", server.LocalPort(), "from b"));
  for (auto [want, host, port] : {std::tuple{"from a", "127.0.0.3", a.LocalPort()},
                                  std::tuple{"from b", "127.0.0.4", b.LocalPort()}}) {
    auto d = ReadOne(server);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->data, want);
    EXPECT_EQ(d->host, host);
    EXPECT_EQ(d->port, port);
  }
  ASSERT_TRUE(server.SendTo("127.0.0.3", a.LocalPort(), "back"));
  auto back = ReadOne(a);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->data, "back");
  EXPECT_EQ(back->host, "127.0.0.2");
}

// A socket connected to one peer sees only that peer's datagrams.
TEST(UDPTest, ConnectedSocketCountsOnlyItsPeer) {
  UDPSocket peer = Bound("127.0.0.2");
  UDPSocket stranger = Bound("127.0.0.3");
  auto client = UDPSocket::Open(
      {.local_host = "127.0.0.1", .peer_host = "127.0.0.2", .peer_port = peer.LocalPort()});
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(client->Send("ask"));
  auto asked = ReadOne(peer);
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_EQ(asked->data, "ask");

  ASSERT_TRUE(stranger.SendTo("127.0.0.1", client->LocalPort(), "not you"));
  ASSERT_TRUE(peer.SendTo(asked->host, asked->port, "reply"));
  auto reply = ReadOne(*client);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->data, "reply");
  EXPECT_EQ(reply->host, "127.0.0.2");
  EXPECT_EQ(reply->port, peer.LocalPort());
  auto nothing = ReadOne(*client, 65535, /*due=*/true);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(ErrTimeout())) << nothing.error().message();
}

TEST(UDPTest, LongDatagramIsCutToTheBuffer) {
  UDPSocket server = Bound("127.0.0.2");
  UDPSocket client = Bound("127.0.0.1");
  ASSERT_TRUE(client.SendTo("127.0.0.2", server.LocalPort(), std::string(100, 'x')));
  auto d = ReadOne(server, 10);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->data, std::string(10, 'x'));
}

// Every way a wait ends without a datagram, while the read waits.
TEST(UDPTest, ReadEndsAtTheDeadlineOrTheContextsEnd) {
  struct Case {
    std::string name;
    std::function<void(FakeClock&, const Context&)> end;  // run while the read waits
    Duration ctx_timeout;                                 // 0: none
    std::string want;
  } cases[] = {
      {"read deadline", [](FakeClock& c, const Context&) { c.Advance(2s); }, 0s, "i/o timeout"},
      {"context cancelled", [](FakeClock&, const Context& ctx) { ctx.Cancel(); }, 0s,
       "context canceled"},
      {"context deadline first", [](FakeClock& c, const Context&) { c.Advance(600ms); }, 500ms,
       "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UDPSocket s = Bound("127.0.0.2");
    FakeClock clock;
    Context ctx = Context::Background(&clock).WithCancel();
    if (c.ctx_timeout > 0s) ctx = ctx.WithTimeout(c.ctx_timeout);
    Result<Datagram> got = Fail(Error("not read"));
    const SteadyTime deadline = clock.Now() + 1s;
    std::jthread reader([&] { got = s.Read(ctx, deadline); });
    c.end(clock, ctx);
    reader.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(UDPTest, Errors) {
  UDPSocket taken = Bound("127.0.0.2");
  struct Case {
    std::string name;
    UDPOptions options;
    std::string want;
  } cases[] = {
      {"local address not IPv4", {.local_host = "nonsense"}, "listen udp nonsense:0: "},
      {"local port in use",
       {.local_host = "127.0.0.2", .local_port = taken.LocalPort()},
       "address already in use"},
      {"peer port out of range",
       {.peer_host = "127.0.0.2", .peer_port = 70000},
       "dial udp 127.0.0.2:70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = UDPSocket::Open(c.options);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.want));
  }
  EXPECT_FALSE(taken.SendTo("nonsense", 1, "x"));
}

// A connected peer that has no socket answers with a refusal, which the
// next read reports.
TEST(UDPTest, RefusedByThePeer) {
  int port;
  {
    UDPSocket gone = Bound("127.0.0.2");
    port = gone.LocalPort();
  }
  auto s = UDPSocket::Open({.peer_host = "127.0.0.2", .peer_port = port});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->Send("anyone?"));
  // The real clock bounds the wait should the refusal never come.
  auto got = s->Read(Context(), std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "connection refused");
}

}  // namespace
}  // namespace tx::netutil
