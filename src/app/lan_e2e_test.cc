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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "testing/program/hub_program.h"
#include "testing/program/lan_attack.h"

namespace tx {
namespace {

using api::testclient::Answer;
using std::chrono::steady_clock;
using testing::Eventually;
using Program = testing::HubProgram;
using testing::AttackKind;
using testing::Connect;
using testing::LanAttack;
using testing::LoopbackAddresses;
using testing::MoreDescriptors;
using testing::NumberedAddresses;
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

// ---- A paired phone while other hosts of the network attack.

// A hub that holds a request unanswered past a generous limit fails the
// reads of `fd` (they end as if it closed) instead of hanging them.
void LimitReceive(int fd) {
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// A phone paired with the hub, on an address of its own.
struct Phone {
  std::string ip{};
  std::string token{};
  std::string id{};  // its pairing's

  // One request with its token, on a connection of its own (as an app that
  // comes back after the idle close opens one). A hub that holds it past a
  // generous limit fails it (status 0), as one that refuses it does.
  Answer Call(int port, const std::string& method, const std::string& target,
              const std::string& body = "") const {
    return CallTo(ip, port, method, target, body);
  }
  // The same to the hub's address `to` ("fe80::1%lo").
  Answer CallTo(const std::string& to, int port, const std::string& method,
                const std::string& target, const std::string& body = "") const {
    int fd = testing::ConnectFrom(ip, to, port);
    if (fd < 0) return {};
    LimitReceive(fd);
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    std::string host = ip.find(':') == std::string::npos ? ip : "[" + ip + "]";
    api::testclient::SendAll(fd,
                             fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\n{}Connection: close\r\n"
                                         "Content-Length: {}\r\n\r\n{}",
                                         method, target, host, port, auth, body.size(), body));
    std::string raw = api::testclient::ReadUntil(fd, "");
    close(fd);
    return api::testclient::ParseAnswer(raw);
  }
  // Pairs with the code that the hub's screen shows; then uses the hub once.
  bool Pair(LanHub& lan) {
    if (Call(lan.port, "POST", "/api/v1/pair/start", R"({"name":"Phone"})").status != 200) {
      return false;
    }
    std::string code = lan.Owner("GET", "/api/v1/pair/pending").json().value("code", "");
    Answer paired = Call(lan.port, "POST", "/api/v1/pair", R"({"code":")" + code + "\"}");
    if (paired.status != 200) return false;
    token = paired.json().value("token", "");
    id = paired.json().value("id", "");
    return Call(lan.port, "GET", "/api/v1/devices").status == 200;
  }
  // Of `n` requests one after another, how many were answered 200.
  int Answered(int port, int n) const {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      const char* target = i % 2 == 0 ? "/api/v1/devices" : "/api/v1/info";
      ok += Call(port, "GET", target).status == 200 ? 1 : 0;
    }
    return ok;
  }
};

constexpr int kPhoneRequests = 40;

// The phone, paired before, on 10.77.251.100; the attack from `attackers`
// (`per_address` connections each, towards `to`) runs until the phone's
// requests are done, each of which must be answered. Returns the hub's
// peak resident memory's growth over the quiet hub, in KiB.
long PhoneServedDuring(AttackKind kind, const std::vector<std::string>& attackers, int per_address,
                       const std::string& to = "") {
  MoreDescriptors();
  LoopbackAddresses phone_address({"10.77.251.100"});
  LoopbackAddresses others(attackers);
  EXPECT_TRUE(phone_address.ok() && others.ok())
      << "needs root inside the test's own network namespace";
  if (!phone_address.ok() || !others.ok()) return -1;
  // Freed memory is handed back at once, so the figures are the hub's own
  // and not the sanitizer's quarantine.
  std::optional<testing::SmallQuarantine> quarantine(std::in_place);
  LanHub lan;
  quarantine.reset();
  EXPECT_TRUE(lan.Up()) << lan.hub.Output();
  Phone phone{.ip = "10.77.251.100"};
  EXPECT_TRUE(phone.Pair(lan));
  EXPECT_EQ(phone.Answered(lan.port, kPhoneRequests), kPhoneRequests);  // quiet
  const long quiet = lan.hub.StatusKiB("VmHWM");
  {
    LanAttack attack(kind, attackers, per_address, to.empty() ? attackers[0] : to, lan.port);
    const long all = static_cast<long>(attackers.size()) * per_address;
    // In full swing: every connection opened, and the hub closing some.
    EXPECT_TRUE(Eventually([&] { return attack.opened() >= all && attack.reopened() > 0; },
                           std::chrono::seconds(120)))
        << attack.opened() << " opened, " << attack.reopened() << " again";
    const int answered = phone.Answered(lan.port, kPhoneRequests);
    EXPECT_EQ(answered, kPhoneRequests);
    EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200);
    fmt::print("the phone: {} of {} answered; the attack opened {} connections, {} again\n",
               answered, kPhoneRequests, attack.opened(), attack.reopened());
  }
  const long grown = lan.hub.StatusKiB("VmHWM") - quiet;
  fmt::print("the hub's peak resident memory grew {:.1f} MiB over the quiet hub's\n",
             static_cast<double>(grown) / 1024.0);
  return grown;
}

TEST(LanHostTest, PairedPhoneIsAnsweredWhileSixteenAddressesSendWrongCodes) {
  PhoneServedDuring(AttackKind::kWrongCodes, NumberedAddresses("10.77.251.", 16), 64);
}

TEST(LanHostTest, PairedPhoneIsAnsweredWhileAThousandIPv6AddressesSendSlowHeads) {
  PhoneServedDuring(AttackKind::kSlowHeads, NumberedAddresses("fd00:77::", 1000), 1);
}

TEST(LanHostTest, PairedPhoneIsAnsweredAndTheHubStaysSmallWhilePagesAreNeverRead) {
  long grown = PhoneServedDuring(AttackKind::kUnread, NumberedAddresses("10.77.251.", 16), 64);
  // Each answer holding a copy of the 317 KB page would pass this many
  // times over; the bound leaves room for a sanitizer build's own.
  EXPECT_GE(grown, 0);
  EXPECT_LT(grown, 96 * 1024);
}

// The live code, as the hub's screen shows it, and the wrong tries
// counted for it.
struct Pending {
  std::string code;
  int wrong = 0;
};
Pending PendingCode(LanHub& lan) {
  Json j = lan.Owner("GET", "/api/v1/pair/pending").json();
  return {j.value("code", ""), j.value("wrongTries", 0)};
}

// A code that addresses of the network guess nonstop, and a phone that
// wants to pair with it.
class GuessedCode {
 public:
  explicit GuessedCode(int guessers)
      : guessers_((MoreDescriptors(), NumberedAddresses("10.77.251.", guessers))),
        others_(guessers_),
        phone_address_({"10.77.251.100"}) {}

  // Starts the hub; the code is asked for by the phone (`by_phone`) or by
  // the hub's screen; then the guessers guess it, `per_address` connections
  // each (asking for codes too), until `wrong` of their tries were counted
  // for it. The code must stay live all the while.
  ::testing::AssertionResult Start(bool by_phone, int per_address, int wrong) {
    if (!others_.ok() || !phone_address_.ok()) {
      return ::testing::AssertionFailure() << "needs root inside the test's own network namespace";
    }
    if (!lan.Up()) return ::testing::AssertionFailure() << lan.hub.Output();
    Answer asked = by_phone
                       ? phone.Call(lan.port, "POST", "/api/v1/pair/start", R"({"name":"Phone"})")
                       : lan.Owner("POST", "/api/v1/pair/start");
    code = PendingCode(lan).code;
    if (asked.status != 200 || code.size() != 6) {
      return ::testing::AssertionFailure() << "no code: " << asked.body;
    }
    attack.emplace(AttackKind::kWrongCodes, guessers_, per_address, guessers_[0], lan.port);
    Pending now;
    if (!Eventually([&] {
          now = PendingCode(lan);
          return now.code != code || now.wrong >= wrong;
        })) {
      return ::testing::AssertionFailure() << now.wrong << " wrong tries counted";
    }
    if (now.code != code) {
      return ::testing::AssertionFailure() << "the guessers' tries cancelled the code";
    }
    return ::testing::AssertionSuccess();
  }
  // The phone asks for the code (unless it did) and types it.
  Answer PhoneTypes(bool asks) {
    if (asks &&
        phone.Call(lan.port, "POST", "/api/v1/pair/start", R"({"name":"Phone"})").status != 200) {
      return {};
    }
    return phone.Call(lan.port, "POST", "/api/v1/pair", R"({"code":")" + code + "\"}");
  }
  const std::string& guesser(size_t i) const { return guessers_.at(i); }

 private:
  const std::vector<std::string> guessers_;
  LoopbackAddresses others_;
  LoopbackAddresses phone_address_;

 public:
  LanHub lan;
  Phone phone{.ip = "10.77.251.100"};
  std::string code;
  std::optional<LanAttack> attack;
};

// The hub's screen asks for a code; four addresses guess nonstop (asking
// for codes too). Within moments each has spent its five tries on the code,
// which stays live, and is paused, which it is told; they go on sending all
// the same, and meanwhile a phone asks for the code and pairs on its first
// try.
TEST(LanHostTest, PhonePairsOnItsFirstTryWhileFourPausedAddressesGoOnGuessing) {
  GuessedCode g(4);
  ASSERT_TRUE(g.Start(/*by_phone=*/false, 8, 20));
  Answer refused = CallFrom(g.guesser(0), g.guesser(0), g.lan.port, "POST", "/api/v1/pair/start");
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.json().value("error", "").starts_with("too many wrong codes; try again in "))
      << refused.body;
  EXPECT_FALSE(refused.headers["retry-after"].empty());
  // Their connections go on being answered and opened again, as many
  // again as they hold, before the phone types and after it paired.
  const long paused = g.attack->opened();
  ASSERT_TRUE(Eventually([&] { return g.attack->opened() >= paused + 32; }));
  Pending now = PendingCode(g.lan);
  EXPECT_EQ(now.code, g.code);
  EXPECT_EQ(now.wrong, 20);
  Answer paired = g.PhoneTypes(/*asks=*/true);
  EXPECT_EQ(paired.status, 200) << paired.body;
  const long typed = g.attack->opened();
  EXPECT_TRUE(Eventually([&] { return g.attack->opened() >= typed + 32; }));
}

// Sixty addresses guess nonstop a code that the hub's screen asked for:
// the hub checks 24 of their tries a minute and holds the rest, and a
// phone that types the code then is told why it has to wait.
TEST(LanHostTest, SixtyGuessingAddressesAreHeldToTheBudget) {
  GuessedCode g(60);
  const auto started = steady_clock::now();
  ASSERT_TRUE(g.Start(/*by_phone=*/false, 2, 24));
  Answer held = g.PhoneTypes(/*asks=*/true);
  EXPECT_EQ(held.status, 429) << held.body;
  EXPECT_TRUE(
      held.json()
          .value("error", "")
          .starts_with("Other devices on the network are typing wrong codes. Try again in "))
      << held.body;
  EXPECT_FALSE(held.headers["retry-after"].empty());
  // The guessers go on: a few hundred more of their connections later, no
  // more of their tries were checked than a minute's budget allows.
  const long opened = g.attack->opened();
  ASSERT_TRUE(Eventually([&] { return g.attack->opened() >= opened + 600; }));
  Pending now = PendingCode(g.lan);
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(steady_clock::now() - started);
  EXPECT_EQ(now.code, g.code);
  EXPECT_LE(now.wrong, 24 * (1 + static_cast<int>(minutes.count())));
  fmt::print("60 guessing addresses: {} wrong tries checked; {} connections opened\n", now.wrong,
             g.attack->opened());
}

// A phone asks for a code; twenty addresses guess it nonstop, past the
// minute's budget; the phone types the code on its first try meanwhile and
// pairs.
TEST(LanHostTest, PhonePairsOnItsFirstTryWhileTwentyAddressesGuess) {
  GuessedCode g(20);
  ASSERT_TRUE(g.Start(/*by_phone=*/true, 4, 24));
  Answer paired = g.PhoneTypes(/*asks=*/false);
  EXPECT_EQ(paired.status, 200) << paired.body;
  fmt::print("the guessers opened {} connections while the phone paired\n", g.attack->opened());
}

// Newcomers while `attackers` hold what they can: a phone that never
// paired asks for a code, and a paired phone at an address the hub does
// not remember uses it; each request must be answered.
void NewcomersServedDuring(AttackKind kind, const std::vector<std::string>& attackers,
                           int per_address, const std::string& to) {
  MoreDescriptors();
  LoopbackAddresses phones({"10.77.251.100", "10.77.251.101", "10.77.251.102"});
  LoopbackAddresses others(attackers);
  ASSERT_TRUE(phones.ok() && others.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  Phone paired{.ip = "10.77.251.100"};
  ASSERT_TRUE(paired.Pair(lan));
  LanAttack attack(kind, attackers, per_address, to, lan.port);
  const long all = static_cast<long>(attackers.size()) * per_address;
  // In full swing: every connection opened, and the hub closing some, also
  // ones it had kept a while.
  ASSERT_TRUE(Eventually([&] {
    return attack.opened() >= all && attack.reopened() > 0 && attack.kept_then_closed() > 0;
  })) << attack.opened()
      << " opened, " << attack.reopened() << " again";
  // The paired phone on a new address: unremembered, unproven until its
  // token is seen.
  Phone moved{.ip = "10.77.251.101", .token = paired.token};
  EXPECT_EQ(moved.Call(lan.port, "GET", "/api/v1/devices").status, 200);
  EXPECT_EQ(moved.Answered(lan.port, 10), 10);
  Phone stranger{.ip = "10.77.251.102"};
  int asked = 0;
  for (int i = 0; i < 10; ++i) {
    asked += stranger.Call(lan.port, "POST", "/api/v1/pair/start").status == 200 ? 1 : 0;
  }
  EXPECT_EQ(asked, 10);
  EXPECT_EQ(lan.Owner("GET", "/api/v1/info").status, 200);
  fmt::print("the attack opened {} connections, {} again\n", attack.opened(), attack.reopened());
}

// Six hundred link-local addresses of one host hold one share, not six
// hundred.
TEST(LanHostTest, NewcomersGetInWhileSixHundredLinkLocalAddressesSendSlowHeads) {
  LoopbackAddresses hub_address({"fe80::1"});
  ASSERT_TRUE(hub_address.ok()) << "needs root inside the test's own network namespace";
  NewcomersServedDuring(AttackKind::kSlowHeads, testing::FormedAddresses("fe80::1:{:x}", 600), 1,
                        "fe80::1%lo");
}

// Six hundred prefixes hold a place each: nobody holds more than another,
// and the oldest that still waits for its request makes room.
TEST(LanHostTest, NewcomersGetInWhileSixHundredPrefixesSendASlowHeadEach) {
  NewcomersServedDuring(AttackKind::kSlowHeads, testing::FormedAddresses("fd00:78:{:x}::1", 600), 1,
                        "fd00:78:1::1");
}

// The link-local addresses of one link share one host's pairing tries.
TEST(LanHostTest, LinkLocalAddressesOfOneLinkShareTheirTries) {
  const std::vector<std::string> link = testing::FormedAddresses("fe80::2:{:x}", 6);
  LoopbackAddresses addresses(link);
  LoopbackAddresses hub_address({"fe80::1"});
  ASSERT_TRUE(addresses.ok() && hub_address.ok())
      << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  ASSERT_EQ(lan.Owner("POST", "/api/v1/pair/start").status, 200);
  const std::string wrong = PendingCode(lan).code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 5; ++i) {
    Phone guesser{.ip = link[static_cast<size_t>(i)]};
    Answer a = guesser.CallTo("fe80::1%lo", lan.port, "POST", "/api/v1/pair",
                              R"({"code":")" + wrong + "\"}");
    EXPECT_EQ(a.status, 401) << a.body;
  }
  Phone sixth{.ip = link[5]};
  Answer paused = sixth.CallTo("fe80::1%lo", lan.port, "POST", "/api/v1/pair/start");
  EXPECT_EQ(paused.status, 429) << paused.body;
  EXPECT_NE(lan.hub.DataFile("hub.log").find("pairing paused for fe80::/10%lo after 5 wrong codes"),
            std::string::npos)
      << lan.hub.DataFile("hub.log");
}

// A phone whose pairing was removed proves nothing: its address holds one
// host's share of connections, which leave another paired phone served.
TEST(LanHostTest, RemovedPhonesAddressHoldsOneHostsShare) {
  MoreDescriptors();
  LoopbackAddresses phones({"10.77.251.100", "10.77.251.101", "10.77.251.110"});
  ASSERT_TRUE(phones.ok()) << "needs root inside the test's own network namespace";
  LanHub lan;
  ASSERT_TRUE(lan.Up()) << lan.hub.Output();
  Phone phone{.ip = "10.77.251.100"};
  ASSERT_TRUE(phone.Pair(lan));
  Phone removed{.ip = "10.77.251.110"};
  ASSERT_TRUE(removed.Pair(lan));
  ASSERT_EQ(lan.Owner("DELETE", "/api/v1/tokens/" + removed.id).status, 200);
  EXPECT_EQ(removed.Call(lan.port, "GET", "/api/v1/devices").status, 401);
  // 200 connections from its address, each asking once it is open: one
  // host's share is held and answered, the rest closed.
  std::vector<int> held;
  for (int i = 0; i < 200; ++i) {
    int fd = testing::ConnectFrom(removed.ip, removed.ip, lan.port);
    if (fd < 0) continue;
    LimitReceive(fd);
    held.push_back(fd);
  }
  int answered = 0;
  for (int fd : held) {
    api::testclient::SendAll(fd, "GET /api/v1/info HTTP/1.1\r\nHost: hub\r\n\r\n");
    answered += api::testclient::ReadUntil(fd, "\r\n\r\n").starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  for (int fd : held) close(fd);
  EXPECT_EQ(answered, 64);
  // 480 of them, each opened again when the hub closes it: the other
  // phone is served, at its remembered address and at a new one.
  LanAttack attack(AttackKind::kIdle, {removed.ip}, 480, removed.ip, lan.port);
  ASSERT_TRUE(Eventually([&] { return attack.opened() >= 480 && attack.reopened() > 0; }))
      << attack.opened() << " opened, " << attack.reopened() << " again";
  EXPECT_EQ(phone.Answered(lan.port, 5), 5);
  Phone moved{.ip = "10.77.251.101", .token = phone.token};
  EXPECT_EQ(moved.Answered(lan.port, 5), 5);
}

}  // namespace
}  // namespace tx
