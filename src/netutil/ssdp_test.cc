// SSDP answers from a peer on the loopback interface (the search target is
// pointed at it), for the wait rules.
#include "netutil/ssdp.h"

#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "netutil/sock.h"

namespace tx::netutil {
namespace {

// Answers each search that reaches 127.0.0.41:port within the bound.
class Responder {
 public:
  Responder() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    MakeSockaddrV4("127.0.0.41", 0, &a);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        if (::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen) <=
            0) {
          continue;
        }
        std::string answer =
            "HTTP/1.1 200 OK\r\nUSN: uuid:peer\r\nLocation: http://127.0.0.41/\r\n\r\n";
        ::sendto(fd_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 flen);
      }
    });
  }
  SSDPTarget target() const { return SSDPTarget{"127.0.0.41", port_}; }

 private:
  Fd fd_;
  int port_ = 0;
  std::jthread thread_;
};

TEST(SSDP, CancelDoesNotEndTheWait) {
  Responder peer;
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  std::vector<SSDPResponse> got =
      SSDPSearch(ctx, "ssdp:all", std::chrono::milliseconds(500), peer.target());
  ASSERT_EQ(got.size(), 1u);  // two answers, one USN
  EXPECT_EQ(got[0].IP, "127.0.0.41");
  EXPECT_EQ(got[0].Location, "http://127.0.0.41/");
}

TEST(SSDP, AnEarlierContextDeadlineEndsTheWait) {
  Responder peer;
  FakeClock clock;
  Context ctx = Context::Background(&clock).WithTimeout(std::chrono::milliseconds(1));
  clock.Advance(std::chrono::milliseconds(1));
  auto search = std::async(std::launch::async, [&] {
    return SSDPSearch(ctx, "ssdp:all", std::chrono::hours(1), peer.target());
  });
  // The hour-long wait ends at once. An answer that was already there may
  // still be read on the way out, so what came back is not checked.
  ASSERT_EQ(search.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LE(search.get().size(), 1u);
}

}  // namespace
}  // namespace tx::netutil
