// The running program against hostile hosts of its own network: bodies
// dribbled a byte at a time, many addresses holding every connection they
// can, floods of wrong pairing codes, and event streams that the hub ends
// on connections that close after them. Each test checks that the owner
// and the other hosts still get their answers.
//
// Meant to run inside an isolated network namespace (the test runner's):
// the addresses a test puts on the loopback interface there (10.77.251.x,
// not loopback ones, so the hub sees them as other hosts) are removed
// again by the test.
//
// Thread safety: the attacking threads touch only their own sockets and
// atomics; everything else runs on the test's thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "testing/program/hub_program.h"

namespace tx {
namespace {

using api::testclient::Answer;
using std::chrono::steady_clock;
using testing::Eventually;
using Program = testing::HubProgram;
using testing::Connect;
using testing::MoreDescriptors;
using testing::PeerClosed;

// Addresses 10.77.251.1 .. n on the loopback interface, for as long as
// this lives.
class LanAddresses {
 public:
  explicit LanAddresses(int n) {
    for (int i = 1; i <= n; ++i) {
      std::string a = fmt::format("10.77.251.{}", i);
      ok_ = ok_ && std::system(("ip addr add " + a + "/32 dev lo").c_str()) == 0;
      added_.push_back(a);
    }
  }
  ~LanAddresses() {
    for (const std::string& a : added_) {
      (void)std::system(("ip addr del " + a + "/32 dev lo 2>/dev/null").c_str());
    }
  }
  bool ok() const { return ok_; }
  const std::string& at(int i) const { return added_.at(static_cast<size_t>(i)); }

 private:
  bool ok_ = true;
  std::vector<std::string> added_;
};

// One request from `from` with "Connection: close"; the whole answer.
Answer CallFrom(const std::string& from, const std::string& ip, int port, const std::string& method,
                const std::string& target, const std::string& body = "") {
  int fd = Connect(ip, port, from);
  if (fd < 0) return {};
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}", method,
      target, ip, port, body.size(), body);
  api::testclient::SendAll(fd, req);
  std::string raw = api::testclient::ReadUntil(fd, "");
  close(fd);
  return api::testclient::ParseAnswer(raw);
}

// A hub on every interface, so that it takes the LAN addresses too.
struct LanHub {
  LanHub()
      : port(testing::FreeLoopbackPort()), hub(TARNIXHUB, {"-listen=:" + std::to_string(port)}) {}
  bool Up() {
    return Eventually([&] {
      return api::testclient::Call(port, "GET", "/api/v1/info", {{"Host", "localhost"}}).status ==
             200;
    });
  }
  // One request as the owner.
  Answer Owner(const std::string& method, const std::string& target, const std::string& body = "") {
    return api::testclient::Call(port, method, target,
                                 {{"Host", fmt::format("localhost:{}", port)}}, body);
  }
  int port;
  Program hub;
};

constexpr char kSlowBodyHead[] =
    "POST /api/v1/pair HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\n"
    "Content-Length: 60000\r\n\r\n";

TEST(LanHostTest, DribbledBodyIsClosedAtTheRequestsDeadline) {
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  int fd = api::testclient::Dial(lan.port);
  ASSERT_GE(fd, 0);
  api::testclient::SendAll(fd, kSlowBodyHead);
  // A byte every 5 s comes well within any time-out of a single read, but
  // the whole request has 10 s from its first byte.
  const auto start = steady_clock::now();
  bool closed = false;
  for (int step = 0; step < 4 && !closed; ++step) {
    api::testclient::SendAll(fd, "{");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    closed = PeerClosed(fd);
  }
  const double took = std::chrono::duration<double>(steady_clock::now() - start).count();
  close(fd);
  EXPECT_TRUE(closed) << "still open after " << took << " s";
  fmt::print("a body dribbled a byte every 5 s was closed after {:.0f} s\n", took);
}

TEST(LanHostTest, NineAddressesDribblingBodiesLeaveATenthIn) {
  MoreDescriptors();
  LanAddresses lan_addresses(10);
  ASSERT_TRUE(lan_addresses.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();

  // Nine addresses each keep 60 connections dribbling bodies, and open a
  // new one for each the hub closes.
  std::atomic<bool> stop{false};
  std::atomic<int> reconnects{0};
  std::vector<std::jthread> attackers;
  for (int a = 0; a < 9; ++a) {
    attackers.emplace_back([&, from = lan_addresses.at(a)] {
      std::vector<int> fds(60, -1);
      while (!stop) {
        for (int& fd : fds) {
          if (fd >= 0 && PeerClosed(fd)) {
            close(fd);
            fd = -1;
            ++reconnects;
          }
          if (fd < 0) {
            fd = Connect("10.77.251.10", lan.port, from);
            if (fd >= 0) api::testclient::SendAll(fd, kSlowBodyHead);
          } else {
            send(fd, "{", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
    });
  }
  // For 15 s, the tenth address and the owner keep getting their answers.
  const std::string tenth = lan_addresses.at(9);
  const auto until = steady_clock::now() + std::chrono::seconds(15);
  int asked = 0, answered = 0;
  while (steady_clock::now() < until) {
    ++asked;
    Answer a = CallFrom(tenth, tenth, lan.port, "GET", "/api/v1/info");
    if (a.status == 200) ++answered;
    EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  attackers.clear();
  EXPECT_EQ(answered, asked);
  EXPECT_GT(reconnects.load(), 0);  // the hub did close attackers
  fmt::print("tenth address: {} of {} answered; the attackers reconnected {} times\n", answered,
             asked, reconnects.load());
}

TEST(LanHostTest, IdleConnectionsOfNineAddressesMakeRoomForATenth) {
  MoreDescriptors();
  LanAddresses lan_addresses(10);
  ASSERT_TRUE(lan_addresses.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  // 9 x 60 connections that never send a byte: more than all the places
  // the network has.
  std::vector<int> idle;
  for (int a = 0; a < 9; ++a) {
    for (int i = 0; i < 60; ++i) {
      int fd = Connect("10.77.251.10", lan.port, lan_addresses.at(a));
      if (fd >= 0) idle.push_back(fd);
    }
  }
  int open = 0;
  ASSERT_TRUE(Eventually([&] {
    open = 0;
    for (int fd : idle) open += PeerClosed(fd) ? 0 : 1;
    return open <= 480;
  })) << open;
  // Every place is taken; the tenth address still gets its answers, each
  // in the place of an idle connection of an address that holds many.
  const std::string tenth = lan_addresses.at(9);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(CallFrom(tenth, tenth, lan.port, "GET", "/api/v1/info").status, 200) << i;
  }
  EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200);
  for (int fd : idle) close(fd);
}

TEST(LanHostTest, WrongCodesWaitWhileTheOwnerIsAnsweredAtOnce) {
  MoreDescriptors();
  LanAddresses lan_addresses(7);
  ASSERT_TRUE(lan_addresses.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();

  // 7 addresses × 20 connections send a wrong code each, all at once.
  const std::string body = R"({"code":"000000"})";
  std::vector<int> guesses;
  for (int a = 0; a < 7; ++a) {
    for (int i = 0; i < 20; ++i) {
      int fd = Connect("10.77.251.1", lan.port, lan_addresses.at(a));
      ASSERT_GE(fd, 0);
      guesses.push_back(fd);
    }
  }
  const std::string req = fmt::format(
      "POST /api/v1/pair HTTP/1.1\r\nHost: hub\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      body.size(), body);
  const auto sent = steady_clock::now();
  for (int fd : guesses) api::testclient::SendAll(fd, req);
  // The owner is answered while the wrong codes are on their way or wait.
  // (Whether the owner's answer comes before their wait ends depends on how
  // fast the machine is; that their waits hold no worker is shown by
  // HttpServerLanesTest.DelayedAnswersHoldNoWorker, whose waits last until
  // the test has its own answer.)
  Answer info = lan.Owner("GET", "/api/v1/info");
  const double owner_ms =
      std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count();
  EXPECT_EQ(info.status, 200);
  // And each wrong code is answered 401, never sooner than the wait.
  for (int fd : guesses) {
    Answer a = api::testclient::ParseAnswer(api::testclient::ReadUntil(fd, ""));
    EXPECT_EQ(a.status, 401) << a.body;
    close(fd);
  }
  const double all_ms =
      std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count();
  EXPECT_GE(all_ms, 450);
  fmt::print("140 wrong codes: the owner answered after {:.1f} ms, the codes after {:.0f} ms\n",
             owner_ms, all_ms);
}

TEST(LanHostTest, OwnerPairsAPhoneWhileOtherAddressesArePaused) {
  LanAddresses lan_addresses(5);
  ASSERT_TRUE(lan_addresses.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  const std::string ip = lan_addresses.at(0);
  // Four addresses guess until pairing is paused for everyone.
  int guessed = 0;
  for (int i = 0; i < 40 && guessed < 20; ++i) {
    const std::string from = lan_addresses.at(i % 4);
    if (CallFrom(from, ip, lan.port, "POST", "/api/v1/pair/start").status != 200) continue;
    std::string code = lan.Owner("GET", "/api/v1/pair/pending").json().value("code", "");
    std::string wrong = code == "000000" ? "111111" : "000000";
    if (CallFrom(from, ip, lan.port, "POST", "/api/v1/pair", R"({"code":")" + wrong + "\"}")
            .status == 401) {
      ++guessed;
    }
  }
  ASSERT_EQ(guessed, 20);
  const std::string phone = lan_addresses.at(4);
  Answer refused = CallFrom(phone, ip, lan.port, "POST", "/api/v1/pair/start");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.json().value("error", "").starts_with("too many wrong codes; try again in "))
      << refused.body;
  EXPECT_FALSE(refused.headers["retry-after"].empty());

  // The hub's own screen starts pairing, and the phone pairs with its code.
  Answer own = lan.Owner("POST", "/api/v1/pair/start", R"({"name":"Hub screen"})");
  EXPECT_EQ(own.status, 200) << own.body;
  std::string code = lan.Owner("GET", "/api/v1/pair/pending").json().value("code", "");
  ASSERT_EQ(code.size(), 6u);
  Answer paired =
      CallFrom(phone, ip, lan.port, "POST", "/api/v1/pair", R"({"code":")" + code + "\"}");
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// A service that takes connections and never answers, on 127.0.0.3.
class SilentService {
 public:
  SilentService() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 256) != 0) {
      return;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { close(fd_); }
  // "http://127.0.0.3:PORT", or "" when it could not listen.
  std::string url() const { return port_ > 0 ? fmt::format("http://127.0.0.3:{}", port_) : ""; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LanHostTest, HungOutsideServiceHoldsOnlyItsOwnWorkers) {
  SilentService silent;
  ASSERT_FALSE(silent.url().empty());
  setenv("TX_LOOKUP_ITUNES", (silent.url() + "/search").c_str(), 1);
  setenv("TX_LOOKUP_TVMAZE", (silent.url() + "/search/shows").c_str(), 1);
  LanHub lan;
  unsetenv("TX_LOOKUP_ITUNES");
  unsetenv("TX_LOOKUP_TVMAZE");
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();

  // 40 title look-ups at once, each waiting on the silent service.
  constexpr int kCalls = 40;
  std::vector<Answer> answers(kCalls);
  std::vector<double> took(kCalls);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        auto start = steady_clock::now();
        answers[i] = lan.Owner("GET", fmt::format("/api/v1/lookup?q=film{}", i));
        took[i] = std::chrono::duration<double>(steady_clock::now() - start).count();
      });
    }
    // Meanwhile the owner's other requests answer as ever.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(lan.Owner("GET", "/api/v1/devices").status, 200);
      EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200);
    }
  }
  // Each ends: with the look-up's own (empty) answer at its deadline, or
  // told the service is slow once no worker of theirs freed in time.
  int slow = 0, done = 0;
  double longest = 0;
  for (int i = 0; i < kCalls; ++i) {
    longest = std::max(longest, took[i]);
    if (answers[i].status == 503) {
      ++slow;
      EXPECT_EQ(answers[i].json().value("error", ""),
                "The title search is slow to answer right now; try again in a moment.");
    } else {
      EXPECT_EQ(answers[i].status, 200) << answers[i].body;
      ++done;
    }
  }
  EXPECT_GT(slow, 0);
  // Only a hang takes a minute: the look-up waits 7 s at most, a lane less.
  EXPECT_LT(longest, 60);
  fmt::print("40 look-ups on a silent service: {} answered, {} told it is slow, longest {:.1f} s\n",
             done, slow, longest);
}

TEST(LanHostTest, EndedStreamsOfClosingConnectionsKeepTheHubUp) {
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  // Each round pairs an app from this computer under a foreign host name
  // (so it is not the owner), opens its event stream on a connection that
  // closes after it, and ends the stream by removing the app's token.
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(lan.Owner("POST", "/api/v1/pair/start").status, 200);
    std::string code = lan.Owner("GET", "/api/v1/pair/pending").json().value("code", "");
    Answer paired = api::testclient::Call(lan.port, "POST", "/api/v1/pair", {{"Host", "hub.lan"}},
                                          R"({"code":")" + code + "\"}");
    ASSERT_EQ(paired.status, 200) << round << ": " << paired.body;
    const std::string secret = paired.json().value("token", "");
    const std::string id = paired.json().value("id", "");
    int fd = api::testclient::Dial(lan.port);
    ASSERT_GE(fd, 0);
    const char* version = round % 2 == 0 ? "HTTP/1.1" : "HTTP/1.0";
    api::testclient::SendAll(
        fd,
        fmt::format("GET /api/v1/events?token={} {}\r\nHost: hub.lan\r\nConnection: close\r\n\r\n",
                    secret, version));
    std::string got = api::testclient::ReadUntil(fd, "event: snapshot");
    ASSERT_NE(got.find("event: snapshot"), std::string::npos) << round << ": " << got;
    ASSERT_EQ(lan.Owner("DELETE", "/api/v1/tokens/" + id).status, 200);
    api::testclient::ReadUntil(fd, "");  // the hub ends the stream and closes
    close(fd);
  }
  EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200) << lan.hub.Output();
}

}  // namespace
}  // namespace tx
