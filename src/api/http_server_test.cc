// The HTTP adapter over real loopback sockets: raw targets, bodies under
// the limit, HEAD, streaming answers beside ordinary requests.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/http.h"
#include "api/test_client.h"

namespace tx::api {
namespace {

using testclient::Call;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A short idle time-out: Stop waits for idle keep-alive connections.
    server_ =
        std::make_unique<HttpServer>([this](Request& req, Response& res) { Handle(req, res); },
                                     HttpOptions{.header_timeout = 10s, .idle_timeout = 1s});
    ASSERT_TRUE(server_->Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->Serve(); });
    for (int i = 0; i < 2000 && !server_->Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(server_->Running());
    port_ = server_->port();
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
  }

  void Handle(Request& req, Response& res) {
    if (req.RawPath() == "/stream") {
      res.SetHeader("Content-Type", "text/event-stream");
      std::stop_token stop = req.stop;
      res.stream = [this, stop](StreamWriter& w) {
        streams_++;
        w.Write(": open\n\n");
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, stop, [] { return false; });  // until the server stops
        streams_--;
      };
      return;
    }
    if (req.RawPath() == "/watch") {
      res.SetHeader("Content-Type", "text/event-stream");
      std::stop_token stop = req.stop;
      res.stream = [this, stop](StreamWriter& w) {
        w.Write(": open\n\n");
        if (w.WaitGone(stop)) gone_++;
      };
      return;
    }
    if (req.RawPath() == "/short") {
      res.SetHeader("Content-Type", "text/event-stream");
      res.stream = [](StreamWriter& w) {
        w.Write("event: a\n\n");
        w.Write("event: b\n\n");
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
  for (int i = 0; i < 10000 && gone_.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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

}  // namespace
}  // namespace tx::api
