/*
 * Tests of the fallback resolver against local UDP servers. FakeDNS binds a loopback port the
 * system picks, answers on a background thread and counts the queries it gets, so a test can tell
 * which server was asked and whether any was. The tests cover the turn order over four servers,
 * the no-such-host path, literal addresses, ParseAnswer's checks on edited packets, and that
 * FixNetworking installs a resolver only once the resolver file is gone.
 */
#include "app/resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netutil/dns.h"

namespace tx::app {
namespace {

// A DNS server on 127.0.0.1 that answers every A question with 10.0.0.N
// (N its number), or with "no such host" for names starting "missing".
class FakeDNS {
 public:
  explicit FakeDNS(int number) : number_(number) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so its port is 0 and the system picks a free one; getsockname reads
    // it back for address().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts last, after fd_ and port_ are set, since Loop reads them.
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~FakeDNS() {
    // Loop sees the stop request within its 20 ms poll; the socket is closed only after the thread
    // has ended.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int asked() const { return asked_.load(); }

 private:
  void Loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;  // rechecks the stop request
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams shorter than a DNS header are ignored and not counted.
      if (n < 12) continue;
      asked_++;
      std::string q(buf, static_cast<size_t>(n));
      // The question's first label starts at offset 13, after the 12-byte header and its length
      // byte, so missing.example.com is spotted by that label.
      bool missing = q.substr(13, 7) == "missing";
      // The reply starts as a copy of the query, so it keeps the id and the question.
      std::string a = q;
      a[2] = static_cast<char>(0x81);
      a[3] = static_cast<char>(missing ? 0x83 : 0x80);
      a[7] = missing ? 0 : 1;  // answer count
      if (!missing) {
        // The answer names the question by a pointer to offset 12.
        a += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        a += std::string("\x0a\x00\x00", 3) + static_cast<char>(number_);
      }
      // The reply goes back to the sender's address, which is the resolver's connected socket.
      sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int number_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> asked_{0};
  std::jthread thread_;
};

TEST(FallbackResolverTest, TakesServersInTurn) {
  std::vector<std::unique_ptr<FakeDNS>> servers;
  std::vector<std::string> list;
  for (int i = 1; i <= 4; ++i) {
    servers.push_back(std::make_unique<FakeDNS>(i));
    list.push_back(servers.back()->address());
  }
  // Servers are numbered 1 to 4, so the last byte of each answer shows which one was asked.
  FallbackResolver r(list, 3s);
  Context ctx;
  // The first look-up goes to the second server, the fourth to the first.
  const std::vector<std::string> want = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.1",
                                         "10.0.0.2"};
  for (const std::string& w : want) {
    auto got = r.Lookup(ctx, "tv.example.com");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{w});
  }

  // The sixth look-up goes to the third server, which answers no such host for this name.
  auto missing = r.Lookup(ctx, "missing.example.com");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "lookup missing.example.com: no such host");

  // A literal needs no server.
  int before = 0;
  // Counting queries before and after shows the literal sent none.
  for (auto& s : servers) before += s->asked();
  auto literal = r.Lookup(ctx, "192.168.1.5");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(*literal, std::vector<std::string>{"192.168.1.5"});
  int after = 0;
  for (auto& s : servers) after += s->asked();
  EXPECT_EQ(after, before);
}

TEST(FallbackResolverTest, AnswersAreChecked) {
  auto q = netutil::DnsQuery(0x1234, 0x0100, "a.example", netutil::kDnsTypeA, netutil::kDnsClassIN);
  ASSERT_TRUE(q.has_value());
  // An answer to another id, a question-only packet and a cut packet.
  std::string other = *q;
  // other keeps the query's id 0x1234 and its empty answer section: the wrong id fails, the right
  // id gives no such host.
  other[2] = static_cast<char>(0x81);
  EXPECT_FALSE(ParseAnswer(other, 0x9999, "a.example").has_value());
  EXPECT_EQ(ParseAnswer(other, 0x1234, "a.example").error().message(),
            "lookup a.example: no such host");
  std::string cut = other;
  // Claiming one answer with none present turns the same packet into a malformed answer.
  cut[7] = 1;
  EXPECT_EQ(ParseAnswer(cut, 0x1234, "a.example").error().message(),
            "lookup a.example: malformed DNS answer");
}

TEST(FallbackResolverTest, OnlyWithoutResolverFile) {
  char tmpl[] = "/tmp/tx-resolv-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary file is an existing resolver file, so nothing is installed; once it is unlinked,
  // FixNetworking installs the resolver.
  EXPECT_FALSE(NoResolverFile(tmpl));
  EXPECT_FALSE(FixNetworking(tmpl));
  EXPECT_EQ(InstalledResolver(), nullptr);
  unlink(tmpl);
  EXPECT_TRUE(NoResolverFile(tmpl));
  EXPECT_TRUE(FixNetworking(tmpl));
  EXPECT_NE(InstalledResolver(), nullptr);
}

}  // namespace
}  // namespace tx::app
