// The HTTP adapter over real loopback sockets: raw targets, bodies under
// the limit, HEAD, streaming answers beside ordinary requests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/http.h"
#include "api/http_server.h"
#include "api/test_client.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/program/hub_program.h"
#include "testing/winsock/winsock_codes.h"

namespace tx::api {
namespace {

using testclient::Call;
using tx::testing::Eventually;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short idle time-out: Stop waits for idle keep-alive connections.
    server_ =
        std::make_unique<HttpServer>([this](Request& req, Response& res) { Handle(req, res); },
                                     HttpOptions{.header_timeout = 10s, .idle_timeout = 1s});
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    ASSERT_TRUE(Eventually([&] { return server_->Running(); }));
    port_ = server_->port();
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
  }

  void Handle(Request& req, Response& res) {
    if (req.RawPath() == "/stream") {
      res.SetHeader("Content-Type", "text/event-stream");
      res.stream = [this](std::shared_ptr<StreamSink> sink) {
        streams_++;
        sink->OnEnd([this](StreamEnd) { streams_--; });  // when the server stops
        sink->Write(": open\n\n");
      };
      return;
    }
    if (req.RawPath() == "/watch") {
      res.SetHeader("Content-Type", "text/event-stream");
      res.stream = [this](std::shared_ptr<StreamSink> sink) {
        sink->OnEnd([this](StreamEnd why) {
          if (why == StreamEnd::kGone) gone_++;
        });
        sink->Write(": open\n\n");
      };
      return;
    }
    if (req.RawPath() == "/fill") {
      res.SetHeader("Content-Type", "text/event-stream");
      res.stream = [this](std::shared_ptr<StreamSink> sink) {
        // Writes until the sink refuses; returns the bytes it took.
        const std::string piece(16 * 1024, 'f');
        size_t taken = 0;
        for (int tries = 0; tries < 1000000; ++tries) {
          if (!sink->Write(piece)) break;
          taken += piece.size();
          if (tries % 64 == 63) std::this_thread::yield();
        }
        filled_ = taken;
      };
      return;
    }
    if (req.RawPath() == "/short") {
      res.SetHeader("Content-Type", "text/event-stream");
      res.stream = [](std::shared_ptr<StreamSink> sink) {
        sink->Write("event: a\n\n");
        sink->Write("event: b\n\n");
        sink->End();
      };
      return;
    }
    res.SetHeader("Content-Type", "text/plain");
    res.body = req.method + " " + req.target + " " + std::to_string(req.body.size()) +
               (req.body_too_large ? " too large" : "");
  }

  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  int port_ = 0;
  std::atomic<int> streams_{0};
  std::atomic<int> gone_{0};
  std::atomic<size_t> filled_{0};
};

TEST_F(HttpServerTest, RequestsReachTheHandlerRaw) {
  struct Case {
    std::string method, target, body, want;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/devices/a%2Fb?token=x%20y", "",
            "GET /api/v1/devices/a%2Fb?token=x%20y 0"},
           {"POST", "/p", "", "POST /p 0"},
           {"POST", "/p", std::string(65536, 'x'), "POST /p 65536"},
           {"PUT", "/p", std::string(70000, 'x'), "PUT /p 65536 too large"},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    testclient::Answer a = Call(port_, c.method, c.target, {}, c.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
  }
  testclient::Answer ranged = Call(port_, "GET", "/whole", {{"Range", "bytes=0-2"}});
  EXPECT_EQ(ranged.status, 200);
  EXPECT_EQ(ranged.body, "GET /whole 0");
  testclient::Answer head = Call(port_, "HEAD", "/x");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(HttpServerTest, ChunkedBodyAndKeepAlive) {
  int fd = testclient::Dial(port_);
  ASSERT_GE(fd, 0);
  // Two requests on one connection, the first with a chunked body.
  testclient::SendAll(fd,
                      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  std::string first = testclient::ReadUntil(fd, "POST /a 5");
  EXPECT_NE(first.find("POST /a 5"), std::string::npos) << first;
  testclient::SendAll(fd, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string second = testclient::ReadUntil(fd, "");
  close(fd);
  EXPECT_NE(second.find("GET /b 0"), std::string::npos) << second;
}

TEST_F(HttpServerTest, StreamThatEndsEndsItsAnswer) {
  // On a kept-alive connection the end of the stream is seen, and the
  // connection serves the next request.
  int fd = testclient::Dial(port_);
  ASSERT_GE(fd, 0);
  testclient::SendAll(fd, "GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = testclient::ReadUntil(fd, "0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\n\r\na\r\nevent: a\n\n\r\na\r\nevent: b\n\n\r\n0\r\n\r\n"),
            std::string::npos)
      << got;
  testclient::SendAll(fd, "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string next = testclient::ReadUntil(fd, "");
  close(fd);
  EXPECT_NE(next.find("GET /next 0"), std::string::npos) << next;
}

TEST_F(HttpServerTest, QuietStreamNoticesItsPeerLeaving) {
  int fd = testclient::Dial(port_);
  ASSERT_GE(fd, 0);
  testclient::SendAll(fd, "GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(testclient::ReadUntil(fd, ": open\n\n").find(": open"), std::string::npos);
  EXPECT_EQ(gone_.load(), 0);
  close(fd);
  EXPECT_TRUE(Eventually([&] { return gone_.load() != 0; }));
  EXPECT_EQ(gone_.load(), 1);
}

TEST_F(HttpServerTest, OpenStreamsNeverHoldUpRequests) {
  // More open streams than any worker pool would have threads.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    int fd = testclient::Dial(port_);
    ASSERT_GE(fd, 0);
    testclient::SendAll(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = testclient::ReadUntil(fd, ": open\n\n");
    ASSERT_NE(head.find(": open"), std::string::npos) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos);
    fds.push_back(fd);
  }
  EXPECT_EQ(streams_.load(), 40);
  EXPECT_EQ(Call(port_, "GET", "/after").body, "GET /after 0");
  // Stopping the server ends every stream.
  server_->Stop();
  serving_.join();
  EXPECT_EQ(streams_.load(), 0);
  for (int fd : fds) close(fd);
  serving_ = std::jthread([] {});
}

// The whole answer to `request` sent on a new connection, read to its close.
std::string Exchange(int port, const std::string& request) {
  int fd = testclient::Dial(port);
  if (fd < 0) return "";
  testclient::SendAll(fd, request);
  std::string got = testclient::ReadUntil(fd, "");
  close(fd);
  return got;
}

// A request with `lines` header lines (Host among them) of `width` bytes each.
std::string WithHeaderLines(int lines, size_t width) {
  std::string req = "GET /h HTTP/1.1\r\nConnection: close\r\n";
  for (int i = 1; i < lines; ++i) {
    std::string name = "X-" + std::to_string(i) + ": ";
    req += name + std::string(width > name.size() ? width - name.size() : 1, 'v') + "\r\n";
  }
  return req + "\r\n";
}

TEST_F(HttpServerTest, RequestHeadsAreBounded) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"100 lines", WithHeaderLines(100, 20), 200},
           {"101 lines", WithHeaderLines(101, 20), 431},
           {"2000 short lines", WithHeaderLines(2000, 8), 431},
           {"60 KiB in 60 lines", WithHeaderLines(60, 1000), 200},
           {"one line of 70 KiB", WithHeaderLines(2, 70000), 431},
           {"not HTTP", "HELLO\r\n\r\n", 400},
       }) {
    SCOPED_TRACE(c.name);
    testclient::Answer a = testclient::ParseAnswer(Exchange(port_, c.request));
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.headers["connection"], "close");
    }
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  std::string got = Exchange(port_,
                             "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                             "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = got.find("GET /1 0");
  size_t second = got.find("POST /2 3");
  size_t third = got.find("GET /3 0");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(HttpServerTest, BodiesPastTheLimitAreMarkedAndEndTheConnection) {
  // Declared too long, and sent in chunks past what is read and dropped.
  std::string declared =
      Exchange(port_, "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" +
                          std::string(100000, 'x'));
  testclient::Answer a = testclient::ParseAnswer(declared);
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body.ends_with("too large")) << a.body;
  EXPECT_EQ(a.headers["connection"], "close");

  std::string chunks;
  for (int i = 0; i < 40; ++i) chunks += "8000\r\n" + std::string(0x8000, 'y') + "\r\n";
  std::string chunked = Exchange(
      port_, "POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
  testclient::Answer b = testclient::ParseAnswer(chunked);
  EXPECT_EQ(b.status, 200);
  EXPECT_TRUE(b.body.ends_with("too large")) << b.body;
}

TEST_F(HttpServerTest, StreamBacklogIsBounded) {
  // A peer that reads nothing: the kernel's buffers fill, then the sink's
  // backlog, and Write refuses instead of holding more.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  testclient::SendAll(fd, "GET /fill HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return filled_.load() > 0; }));
  EXPECT_LT(filled_.load(), 16u << 20);
  close(fd);
}

// A server of its own with the given handler and options, serving until
// it goes.
class Served {
 public:
  Served(HttpHandler handler, HttpOptions options)
      : server_(std::make_unique<HttpServer>(std::move(handler), std::move(options))) {
    EXPECT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    EXPECT_TRUE(Eventually([&] { return server_->Running(); }));
  }
  ~Served() {
    server_->Stop();
    serving_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
};

TEST_F(HttpServerTest, EndedStreamsOfClosingConnectionsNeverReadTwice) {
  // The end of a stream whose connection closes after it hands the
  // connection from the watching read to the lingering reads: one read at
  // a time, whichever of the two the timing favours.
  const std::vector<std::string> heads = {
      "GET /short HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET /short HTTP/1.0\r\nHost: x\r\n\r\n",
  };
  for (int round = 0; round < 400; ++round) {
    const std::string& head = heads[round % heads.size()];
    int fd = testclient::Dial(port_);
    ASSERT_GE(fd, 0);
    testclient::SendAll(fd, head);
    std::string got = testclient::ReadUntil(fd, "");  // to the server's close
    close(fd);
    ASSERT_NE(got.find("event: b"), std::string::npos) << round << ": " << got;
  }
  EXPECT_EQ(Call(port_, "GET", "/after").body, "GET /after 0");
}

TEST_F(HttpServerTest, StreamWhoseBodyNeverComesEndsWithItsPeer) {
  // The declared body never comes; the peer closes its side: the stream
  // ends as gone, as one without a body does.
  for (const std::string length : {"", "Content-Length: 7\r\n"}) {
    SCOPED_TRACE(length);
    const int before = gone_.load();
    int fd = testclient::Dial(port_);
    ASSERT_GE(fd, 0);
    testclient::SendAll(fd, "GET /watch HTTP/1.1\r\nHost: x\r\n" + length + "\r\n");
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(Eventually([&] { return gone_.load() == before + 1; })) << gone_.load();
    // And the connection is closed.
    std::string got = testclient::ReadUntil(fd, "");
    close(fd);
  }
}

TEST(HttpServerLanesTest, DelayedAnswersHoldNoWorker) {
  // More held answers than there are workers, and a plain request answered
  // while every one of them still waits: their wait (an hour) outlasts the
  // test, which lets them go by closing their connections. Then answers
  // with a short wait each come after it.
  std::atomic<int> handled{0};
  Served s(
      [&](Request& req, Response& res) {
        if (req.RawPath() == "/held") {
          ++handled;
          res.delay = 1h;
        } else if (req.RawPath() == "/later") {
          res.delay = 50ms;
        }
        res.body = "done " + std::string(req.RawPath());
      },
      {});
  auto open = [&](std::string_view path) {
    int fd = testclient::Dial(s.port());
    EXPECT_GE(fd, 0);
    testclient::SendAll(
        fd, fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", path));
    return fd;
  };
  constexpr int kHeld = 48;
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) held.push_back(open("/held"));
  ASSERT_TRUE(Eventually([&] { return handled.load() == kHeld; }));
  EXPECT_EQ(Call(s.port(), "GET", "/now").body, "done /now");
  for (int fd : held) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
    close(fd);
  }
  std::vector<int> later;
  for (int i = 0; i < 8; ++i) later.push_back(open("/later"));
  for (int fd : later) {
    EXPECT_NE(testclient::ReadUntil(fd, "").find("done /later"), std::string::npos);
    close(fd);
  }
}

TEST(HttpServerLanesTest, HandlerStopsWhenItsClientLeaves) {
  std::atomic<int> started{0}, stopped{0};
  Served s(
      [&](Request& req, Response& res) {
        ++started;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, req.stop, std::chrono::seconds(20), [] { return false; });
        if (req.stop.stop_requested()) ++stopped;
        res.body = "late";
      },
      {});
  int fd = testclient::Dial(s.port());
  ASSERT_GE(fd, 0);
  testclient::SendAll(fd, "GET /search HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return started.load() == 1; }));
  close(fd);
  EXPECT_TRUE(Eventually([&] { return stopped.load() == 1; }));
}

TEST(HttpServerLanesTest, PeerThatClosesItsSideStillGetsTheAnswer) {
  // Closing the sending side ends the handler's wait, and what it answers
  // then still reaches the peer before the connection closes.
  Served s(
      [&](Request& req, Response& res) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, req.stop, std::chrono::seconds(20), [] { return false; });
        res.body = req.stop.stop_requested() ? "stopped" : "not stopped";
      },
      {});
  int fd = testclient::Dial(s.port());
  ASSERT_GE(fd, 0);
  testclient::SendAll(fd, "GET /search HTTP/1.1\r\nHost: x\r\n\r\n");
  shutdown(fd, SHUT_WR);
  testclient::Answer a = testclient::ParseAnswer(testclient::ReadUntil(fd, ""));
  close(fd);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "stopped");
}

TEST(HttpServerLanesTest, OutsideServicesHaveWorkersOfTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  HttpOptions options{.outside_wait = 300ms};
  options.outside = [](const Request& req) -> std::optional<Response> {
    if (!req.RawPath().starts_with("/music")) return std::nullopt;
    Response busy;
    busy.status = 503;
    busy.body = "the music service is slow";
    return busy;
  };
  Served s(
      [&](Request& req, Response& res) {
        if (req.RawPath().starts_with("/music")) {
          ++waiting;
          std::unique_lock<std::mutex> lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        res.body = "done " + std::string(req.RawPath());
      },
      options);
  // Eight hang on the service; the ninth and tenth wait briefly and are
  // told the service is slow; other requests never wait for them.
  std::vector<int> hung;
  for (int i = 0; i < 8; ++i) {
    int fd = testclient::Dial(s.port());
    ASSERT_GE(fd, 0);
    testclient::SendAll(fd, "GET /music HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    hung.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return waiting.load() == 8; }));
  for (int i = 0; i < 2; ++i) {
    testclient::Answer busy = Call(s.port(), "GET", "/music/more");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "the music service is slow");
  }
  for (int i = 0; i < 40; ++i) EXPECT_EQ(Call(s.port(), "GET", "/devices").body, "done /devices");
  EXPECT_EQ(waiting.load(), 8);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : hung) {
    EXPECT_NE(testclient::ReadUntil(fd, "").find("done /music"), std::string::npos);
    close(fd);
  }
}

// ---- Places

constexpr int kNetworkPlaces = kMaxConnections - kLoopbackReserve;
constexpr int kUnprovenPlaces = kNetworkPlaces - kProvenShare;

// A steady time for the books of these tests.
const SteadyTime kStart = SteadyTime{} + 1h;

// Fills the book with `groups` addresses of 64 unproven connections each,
// ids from `*next` on; returns the last id of each address.
std::vector<PlaceBook::Id> Fill(PlaceBook& book, int groups, PlaceBook::Id* next) {
  std::vector<PlaceBook::Id> last;
  for (int g = 0; g < groups; ++g) {
    PlaceBook::Id id = 0;
    for (int i = 0; i < kMaxPerAddress; ++i) {
      PlaceBook::Id gone = 0;
      id = (*next)++;
      EXPECT_TRUE(book.Admit(id, fmt::format("10.0.0.{}", g + 1), false, kStart, &gone));
      EXPECT_EQ(gone, 0u);
    }
    last.push_back(id);
  }
  return last;
}

TEST(PlaceBookTest, NewcomersDisplaceTheNewestUnprovenOfTheLargestHolder) {
  PlaceBook book;
  PlaceBook::Id next = 1;
  // The phone proved a pairing once; its address is remembered.
  const PlaceBook::Id phone = next++;
  PlaceBook::Id gone = 0;
  ASSERT_TRUE(book.Admit(phone, "10.0.0.200", false, kStart, &gone));
  book.Prove(phone, "phone");
  EXPECT_TRUE(book.Trusted(phone));
  book.Release(phone);

  // Six addresses hold all they may, a seventh half: every place that
  // unproven connections may take is taken.
  std::vector<PlaceBook::Id> last = Fill(book, 6, &next);
  for (int i = 0; i < kMaxPerAddress / 2; ++i) {
    ASSERT_TRUE(book.Admit(next++, "10.0.0.7", false, kStart, &gone));
  }
  ASSERT_EQ(book.open(), kUnprovenPlaces);
  // An address that holds all it may is refused, displacing nobody.
  EXPECT_TRUE(book.Full("10.0.0.1", false));
  EXPECT_FALSE(book.Full("10.0.0.7", false));
  EXPECT_FALSE(book.Admit(next++, "10.0.0.1", false, kStart, &gone));
  EXPECT_EQ(gone, 0u);
  // A new address and the one that holds half each displace the newest of
  // a largest holder, also while it is busy.
  book.SetStanding(last[0], Standing::kBusy);
  ASSERT_TRUE(book.Admit(next++, "10.0.0.50", false, kStart, &gone));
  EXPECT_EQ(gone, last[0]);
  ASSERT_TRUE(book.Admit(next++, "10.0.0.7", false, kStart, &gone));
  EXPECT_EQ(gone, last[1]);
  // The phone's address takes the places kept for proven ones without
  // displacing anyone; until they show a token its connections are
  // unproven like any, and its group's share bounds them.
  std::vector<PlaceBook::Id> mine;
  for (int i = 0; i < kProvenShare; ++i) {
    PlaceBook::Id id = next++;
    ASSERT_TRUE(book.Admit(id, "10.0.0.200", false, kStart, &gone)) << i;
    EXPECT_EQ(gone, 0u);
    EXPECT_FALSE(book.Trusted(id));
    mine.push_back(id);
  }
  ASSERT_EQ(book.open(), kNetworkPlaces);
  EXPECT_TRUE(book.Full("10.0.0.200", false));
  // Proven, they leave their group's count and are never displaced; the
  // next one of the address displaces from the largest other holder.
  for (PlaceBook::Id id : mine) book.Prove(id, "phone");
  ASSERT_TRUE(book.Admit(next++, "10.0.0.200", false, kStart, &gone));
  EXPECT_NE(gone, 0u);
  for (PlaceBook::Id id : mine) EXPECT_NE(gone, id);
  // A loopback peer has places of its own.
  ASSERT_TRUE(book.Admit(next++, "127.0.0.1", true, kStart, &gone));
  EXPECT_EQ(gone, 0u);
}

// A pairing removed takes back what it proved: its connections count in
// their group again and may be displaced, and its address is no longer let
// in first. A request that read the pairing before its removal and ends
// after it proves nothing either.
TEST(PlaceBookTest, ARemovedPairingProvesNothing) {
  PlaceBook book;
  PlaceBook::Id next = 1;
  PlaceBook::Id gone = 0;
  const PlaceBook::Id shown = next++;
  ASSERT_TRUE(book.Admit(shown, "10.0.0.200", false, kStart, &gone));
  book.Prove(shown, "removed");
  // Its address holds its group's share of connections that show nothing.
  std::vector<PlaceBook::Id> held;
  for (int i = 0; i < 200; ++i) {
    PlaceBook::Id id = next++;
    if (book.Admit(id, "10.0.0.200", false, kStart, &gone)) held.push_back(id);
  }
  EXPECT_EQ(held.size(), static_cast<size_t>(kMaxPerAddress));
  book.Revoke("removed");
  EXPECT_FALSE(book.Trusted(shown));
  // One whose request showed the pairing before it was removed.
  book.Prove(held[0], "removed");
  EXPECT_FALSE(book.Trusted(held[0]));
  book.Prove(shown, "removed");
  EXPECT_FALSE(book.Trusted(shown));
  EXPECT_TRUE(book.Full("10.0.0.200", false));
  // With every place but the kept ones taken, the address holds the most:
  // a newcomer displaces its newest.
  Fill(book, 5, &next);
  for (int i = 0; i < kMaxPerAddress / 2 - 1; ++i) {
    ASSERT_TRUE(book.Admit(next++, "10.0.0.7", false, kStart, &gone));
  }
  ASSERT_EQ(book.open(), kUnprovenPlaces);
  ASSERT_TRUE(book.Admit(next++, "10.0.0.50", false, kStart, &gone));
  EXPECT_EQ(gone, held.back());

  // Forgotten, an address takes no kept place: it has to displace. So it
  // does when a request of the address ends after the removal.
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "proved after its removal" : "removed");
    PlaceBook fresh;
    const PlaceBook::Id first = next++;
    const PlaceBook::Id slow = next++;
    ASSERT_TRUE(fresh.Admit(first, "10.0.0.200", false, kStart, &gone));
    ASSERT_TRUE(fresh.Admit(slow, "10.0.0.200", false, kStart, &gone));
    fresh.Prove(first, "removed");
    fresh.Release(first);
    fresh.Revoke("removed");
    if (late) fresh.Prove(slow, "removed");
    EXPECT_FALSE(fresh.Trusted(slow));
    fresh.Release(slow);
    Fill(fresh, 6, &next);
    for (int i = 0; i < kMaxPerAddress / 2; ++i) {
      ASSERT_TRUE(fresh.Admit(next++, "10.0.0.7", false, kStart, &gone));
    }
    ASSERT_TRUE(fresh.Admit(next++, "10.0.0.200", false, kStart, &gone));
    EXPECT_NE(gone, 0u);
  }
}

// When no group holds more than another (hundreds of addresses holding a
// place each), a newcomer displaces the oldest connection still waiting
// for its request once it has been open a while, never one whose request
// is handled, and only of a group that holds more than the newcomer's.
TEST(PlaceBookTest, AmongGroupsOfOneTheOldestWaitingMakesRoom) {
  PlaceBook book;
  PlaceBook::Id gone = 0;
  for (int i = 0; i < kUnprovenPlaces; ++i) {
    ASSERT_TRUE(book.Admit(static_cast<PlaceBook::Id>(i + 1), fmt::format("fd00:{:x}::1", i + 1),
                           false, kStart, &gone));
    ASSERT_EQ(gone, 0u);
  }
  book.SetStanding(1, Standing::kBusy);
  book.SetStanding(2, Standing::kUnfinished);
  // Just opened, they are about to send their requests: however many
  // newcomers come meanwhile, nobody goes.
  PlaceBook::Id next = 1000;
  for (int i = 0; i < 2 * kUnprovenPlaces; ++i) {
    ASSERT_FALSE(book.Admit(next++, fmt::format("10.0.1.{}", i % 250 + 1), false,
                            kStart + kSettleTime - 1ms, &gone));
    ASSERT_EQ(gone, 0u);
  }
  SteadyTime now = kStart + kSettleTime;
  ASSERT_TRUE(book.Admit(next++, "fd00:ffff::1", false, now, &gone));
  EXPECT_EQ(gone, 2u);
  ASSERT_TRUE(book.Admit(next++, "10.0.0.1", false, now, &gone));
  EXPECT_EQ(gone, 3u);
  // One just taken stays however many newcomers come, until it has been
  // open as long.
  const PlaceBook::Id young = 4;
  book.Release(young);
  ASSERT_TRUE(book.Admit(young, "fd00:eeee::1", false, now, &gone));
  for (PlaceBook::Id id = 1; id < static_cast<PlaceBook::Id>(kUnprovenPlaces) + 1; ++id) {
    if (id != young) book.SetStanding(id, Standing::kBusy);
  }
  for (PlaceBook::Id id = 1000; id < next; ++id) book.SetStanding(id, Standing::kBusy);
  for (int i = 0; i < 2 * kUnprovenPlaces; ++i) {
    ASSERT_FALSE(book.Admit(next++, "10.0.0.2", false, now + kSettleTime - 1ms, &gone));
  }
  ASSERT_TRUE(book.Admit(next++, "10.0.0.2", false, now + kSettleTime, &gone));
  EXPECT_EQ(gone, young);
  // With every place's request handled, nobody goes.
  book.SetStanding(next - 1, Standing::kBusy);
  EXPECT_FALSE(book.Admit(next++, "10.0.0.3", false, now + 1h, &gone));
  EXPECT_EQ(gone, 0u);
}

// A group that holds as much as the others, or more, takes no place of
// theirs as the oldest waiting: big groups neither push out groups of one
// nor take turns displacing each other.
TEST(PlaceBookTest, TheOldestWaitingGoesOnlyForASmallerGroup) {
  PlaceBook book;
  PlaceBook::Id next = 1;
  PlaceBook::Id gone = 0;
  // Two addresses hold one place short of their share; groups of one the
  // rest.
  for (const char* big : {"10.0.0.1", "10.0.0.2"}) {
    for (int i = 0; i < kMaxPerAddress - 1; ++i) {
      ASSERT_TRUE(book.Admit(next++, big, false, kStart, &gone));
    }
  }
  while (book.open() < kUnprovenPlaces) {
    ASSERT_TRUE(book.Admit(next, fmt::format("fd00:{:x}::1", next), false, kStart, &gone));
    ++next;
  }
  const SteadyTime later = kStart + kSettleTime;
  for (const char* big : {"10.0.0.1", "10.0.0.2"}) {
    SCOPED_TRACE(big);
    EXPECT_FALSE(book.Admit(next++, big, false, later, &gone));
    EXPECT_EQ(gone, 0u);
  }
  // Among groups of one, a newcomer holding none takes the oldest's place;
  // holding one then, it takes no other's.
  PlaceBook ones;
  for (PlaceBook::Id i = 1; i <= static_cast<PlaceBook::Id>(kUnprovenPlaces); ++i) {
    ASSERT_TRUE(ones.Admit(i, fmt::format("fd00:{:x}::1", i), false, kStart, &gone));
  }
  const PlaceBook::Id answered = next++;
  ASSERT_TRUE(ones.Admit(answered, "10.0.0.9", false, later, &gone));
  EXPECT_EQ(gone, 1u);
  EXPECT_FALSE(ones.Admit(next++, "10.0.0.9", false, later, &gone));
  EXPECT_EQ(gone, 0u);
  // Its connection answered and closing, its next one comes before it is
  // gone: that one counts as its only one, takes the next oldest's place,
  // and is not displaced as if its host held two.
  ones.SetStanding(answered, Standing::kClosing);
  const PlaceBook::Id following = next++;
  ASSERT_TRUE(ones.Admit(following, "10.0.0.9", false, later, &gone));
  EXPECT_EQ(gone, 2u);
  ASSERT_TRUE(ones.Admit(next++, "10.0.0.10", false, later, &gone));
  EXPECT_EQ(gone, 3u);
}

// An IPv6 /64, and every link-local address of one link, hold one share.
TEST(PlaceBookTest, AnIPv6PrefixOrLinkIsOneHolder) {
  for (const char* form : {"fd00:77::{:x}", "fe80::1:{:x}%eth0"}) {
    SCOPED_TRACE(form);
    PlaceBook book;
    PlaceBook::Id gone = 0;
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) {
      admitted += book.Admit(static_cast<PlaceBook::Id>(i + 1),
                             fmt::format(fmt::runtime(form), i + 1), false, kStart, &gone)
                      ? 1
                      : 0;
    }
    EXPECT_EQ(admitted, kMaxPerAddress);
    // Of those, only so many may be in the middle of a request.
    int unfinished = 0;
    for (int i = 0; i < kMaxPerAddress; ++i) {
      unfinished += book.SetStanding(static_cast<PlaceBook::Id>(i + 1), Standing::kUnfinished);
    }
    EXPECT_EQ(unfinished, kMaxUnfinished);
    // Another prefix, or another link, is another holder.
    EXPECT_TRUE(book.Admit(5000, "fd00:78::1", false, kStart, &gone));
    EXPECT_TRUE(book.Admit(5001, "fe80::1:1%eth1", false, kStart, &gone));
  }
}

// Addresses of this namespace that are not loopback ones, for as long as
// this lives.
class NamespaceAddresses {
 public:
  explicit NamespaceAddresses(std::vector<std::string> addresses) : added_(std::move(addresses)) {
    for (const std::string& a : added_) {
      ok_ = ok_ && std::system(("ip addr add " + a + "/32 dev lo").c_str()) == 0;
    }
  }
  ~NamespaceAddresses() {
    for (const std::string& a : added_) {
      (void)std::system(("ip addr del " + a + "/32 dev lo 2>/dev/null").c_str());
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
  std::vector<std::string> added_;
};

// One answer from `fd`, read up to the length its head gives or until the
// peer closes: its body as far as it came.
std::string ReadBody(int fd) {
  std::string got;
  char buf[65536];
  size_t head_end = std::string::npos;
  size_t length = 0;
  for (;;) {
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      if (at < head_end) length = std::stoul(got.substr(at + 16));
    }
    if (head_end != std::string::npos && got.size() - head_end - 4 >= length) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return head_end == std::string::npos ? "" : got.substr(head_end + 4);
}

// An answer of its own that a peer of the network does not read is not
// held past kMaxUnsent: the connection is closed. The packed files are
// shared, not held per answer, and go out whole however slowly they are read.
TEST(HttpServerUnsentTest, OwnAnswerBytesOfAPeerThatDoesNotReadAreBounded) {
  NamespaceAddresses addresses({"10.77.253.1", "10.77.253.2"});
  ASSERT_TRUE(addresses.ok()) << "needs root inside the test's own network namespace";
  static const std::string kPage(16 << 20, 'p');
  HttpServer s([](Request& req, Response& res) {
    if (req.RawPath() == "/page") {
      res.fixed_body = kPage;
    } else {
      res.body = std::string(16 << 20, 'o');
    }
  });
  ASSERT_TRUE(s.Listen("10.77.253.1:0"));
  std::jthread serving([&] { (void)s.Serve(); });
  ASSERT_TRUE(Eventually([&] { return s.Running(); }));
  const std::string get = "GET /{} HTTP/1.1\r\nHost: hub\r\n\r\n";
  // Small receive windows: the kernel takes little of the answers.
  int own = testing::Connect("10.77.253.1", s.port(), "10.77.253.2", 4096);
  int page = testing::Connect("10.77.253.1", s.port(), "10.77.253.2", 4096);
  ASSERT_GE(own, 0);
  ASSERT_GE(page, 0);
  testclient::SendAll(own, fmt::format(fmt::runtime(get), "own"));
  testclient::SendAll(page, fmt::format(fmt::runtime(get), "page"));
  // The first ends before its answer did; the second comes whole.
  std::string cut = testclient::ReadUntil(own, "");
  EXPECT_LT(cut.size(), size_t{16} << 20);
  std::string whole = ReadBody(page);
  EXPECT_EQ(whole.size(), kPage.size());
  EXPECT_TRUE(whole.ends_with(kPage.substr(0, 1000)));
  close(own);
  close(page);
  s.Stop();
}

// A removed pairing proves no connection: not the one whose request
// removes the pairing it shows, nor one whose request showed it before the
// removal and ends after it. Such a connection keeps the bound on unsent
// bytes of one that proved nothing, where a proven one gets its answer
// whole.
TEST(HttpServerUnsentTest, ARemovedPairingProvesNoConnection) {
  NamespaceAddresses addresses({"10.77.253.1", "10.77.253.2"});
  ASSERT_TRUE(addresses.ok()) << "needs root inside the test's own network namespace";
  std::mutex mu;
  std::condition_variable_any cv;
  bool started = false;  // guarded by mu
  bool go = false;       // guarded by mu
  // "/{what}/{pairing}": "prove" shows the pairing, "forget" shows and
  // removes it, "slow" shows it and answers once let go, "remove" removes
  // it; "/own" is a big answer of its own.
  HttpServer s([&](Request& req, Response& res) {
    std::vector<std::string> parts = Split(req.RawPath(), "/");
    if (parts.size() < 3) {
      res.body = std::string(16 << 20, 'o');
      return;
    }
    const std::string& what = parts[1];
    if (what != "remove") res.proof = parts[2];
    if (what == "forget" || what == "remove") res.revoked = parts[2];
    if (what == "slow") {
      std::unique_lock<std::mutex> lock(mu);
      started = true;
      cv.notify_all();
      cv.wait(lock, req.stop, [&] { return go; });
    }
  });
  ASSERT_TRUE(s.Listen("10.77.253.1:0"));
  std::jthread serving([&] { (void)s.Serve(); });
  ASSERT_TRUE(Eventually([&] { return s.Running(); }));
  auto connect = [&] { return testing::Connect("10.77.253.1", s.port(), "10.77.253.2", 4096); };
  auto ask = [](int fd, const std::string& path) {
    testclient::SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: hub\r\n\r\n");
  };
  auto call = [&](int fd, const std::string& path) {
    ask(fd, path);
    return ReadBody(fd);
  };
  constexpr size_t kWhole = size_t{16} << 20;

  int proven = connect();
  ASSERT_GE(proven, 0);
  call(proven, "/prove/kept");
  EXPECT_EQ(call(proven, "/own").size(), kWhole);

  int forgot = connect();
  ASSERT_GE(forgot, 0);
  call(forgot, "/forget/self");
  EXPECT_LT(call(forgot, "/own").size(), kWhole);

  int slow = connect();
  int other = connect();
  ASSERT_GE(slow, 0);
  ASSERT_GE(other, 0);
  ask(slow, "/slow/late");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return started;
  }));
  call(other, "/remove/late");  // its answer comes once the removal holds
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
    cv.notify_all();
  }
  ReadBody(slow);
  EXPECT_LT(call(slow, "/own").size(), kWhole);
  for (int fd : {proven, forgot, slow, other}) close(fd);
  s.Stop();
}

struct AcceptCase {
  const char* name;
  int code;
  bool passes;
};

void ExpectAcceptFailures(std::span<const AcceptCase> cases) {
  for (const AcceptCase& c : cases) {
    EXPECT_EQ(AcceptFailurePasses(c.code), c.passes) << c.name << " (" << c.code << ")";
  }
}

TEST(HttpServerAcceptTest, PassingFailuresAreToldFromAFailedListener) {
  const AcceptCase cases[] = {
      {"EMFILE", EMFILE, true},
      {"ENFILE", ENFILE, true},
      {"ENOBUFS", ENOBUFS, true},
      {"ENOMEM", ENOMEM, true},
      {"ECONNABORTED", ECONNABORTED, true},
      {"EPROTO", EPROTO, true},
      {"EPERM", EPERM, true},
      {"EINTR", EINTR, true},
      {"EAGAIN", EAGAIN, true},
      {"EBADF", EBADF, false},
      {"EINVAL", EINVAL, false},
      {"ENOTSOCK", ENOTSOCK, false},
  };
  ExpectAcceptFailures(cases);
}

TEST(HttpServerAcceptTest, WinsocksPassingFailuresAreToldFromAFailedListener) {
#if TX_HAVE_WINSOCK_CODES
  // What Asio reports on Windows, as MinGW-w64's header numbers it.
  const AcceptCase cases[] = {
      {"WSAEMFILE", WSAEMFILE, true},         {"WSAENOBUFS", WSAENOBUFS, true},
      {"WSAECONNRESET", WSAECONNRESET, true}, {"WSAECONNABORTED", WSAECONNABORTED, true},
      {"WSAEINTR", WSAEINTR, true},           {"WSAEWOULDBLOCK", WSAEWOULDBLOCK, true},
      {"WSAENOTSOCK", WSAENOTSOCK, false},    {"WSAEINVAL", WSAEINVAL, false},
  };
  ExpectAcceptFailures(cases);
#else
  GTEST_SKIP() << "MinGW-w64's headers are missing (scripts/install-deps installs them)";
#endif
}

}  // namespace
}  // namespace tx::api
