// The running program against a hostile host: deeply nested JSON, endless
// header lines, slow request heads, a flood of connections from one address
// and event streams that are never read. Each test checks that the hub
// stays up, stays within its bounds, and still answers its own screen.
//
// Meant to run inside an isolated network namespace (the test runner's):
// the one extra address a test puts on the loopback interface there is
// removed again by the test.
//
// Thread safety: the event reader runs on a thread of its own and hands its
// count over through an atomic; everything else runs on the test's thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/strings.h"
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

// VmRSS of process `pid`, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Waits (bounded) until the network search that a fresh hub starts soon
// after it comes up has ended: it runs one thread per driver for a while,
// which would count as threads of the test's own load.
bool StartupSearchEnded(Program& hub) {
  Eventually([&] { return hub.Searching(); }, std::chrono::seconds(5));  // may have come and gone
  return Eventually([&] { return !hub.Searching(); });
}

// The hub's threads counted while no network search runs (the hub may search
// again later, for a while with a thread per driver), or -1 when a search
// never gave way.
int ThreadsOutsideSearch(Program& hub) {
  int n = 0;
  Eventually([&] { return (n = hub.ThreadsOutsideSearch()) > 0; });
  return n > 0 ? n : -1;
}

std::string Nested(int n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(HostileHostTest, DeeplyNestedJsonNeverReachesRecursiveCode) {
  // Also with the 1 MiB thread stacks of other systems: threads take their
  // stack size from this limit.
  rlimit saved{};
  getrlimit(RLIMIT_STACK, &saved);
  rlimit small = saved;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
  Program hub(TARNIXHUB);
  setrlimit(RLIMIT_STACK, &saved);
  ASSERT_TRUE(hub.Up()) << hub.Output();

  for (int levels : {20000, 32700}) {
    SCOPED_TRACE(levels);
    // Starting a pairing passes over an unreadable body; finishing one
    // reports it.
    Answer start = hub.Call("POST", "/api/v1/pair/start", Nested(levels));
    EXPECT_EQ(start.status, 200) << start.body;
    Answer finish = hub.Call("POST", "/api/v1/pair", "{\"code\":" + Nested(levels) + "}");
    EXPECT_EQ(finish.status, 400) << finish.body;
    EXPECT_EQ(finish.json().value("error", ""),
              "bad request body: JSON nested deeper than 64 levels");
    Answer presets = hub.Call("PUT", "/api/v1/devices/x/presets",
                              R"({"presets":[{"name":"A","values":)" + Nested(levels) + "}]}");
    EXPECT_EQ(presets.status, 400) << presets.body;
    EXPECT_EQ(hub.Call("GET", "/api/v1/info").status, 200);
  }
}

TEST(HostileHostTest, EndlessHeaderLinesAreRefused) {
  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  std::string req = "GET /api/v1/info HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 2000; ++i) req += fmt::format("X-{}: v\r\n", i);
  req += "\r\n";
  int fd = api::testclient::Dial(hub.port());
  ASSERT_GE(fd, 0);
  api::testclient::SendAll(fd, req);
  Answer a = api::testclient::ParseAnswer(api::testclient::ReadUntil(fd, ""));
  close(fd);
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(hub.Call("GET", "/api/v1/info").status, 200);
}

TEST(HostileHostTest, PipelinedRequestsAreAnsweredInOrder) {
  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string host = fmt::format("Host: localhost:{}\r\n", hub.port());
  int fd = api::testclient::Dial(hub.port());
  ASSERT_GE(fd, 0);
  api::testclient::SendAll(fd, "GET /api/v1/info HTTP/1.1\r\n" + host + "\r\n" +
                                   "GET /api/v1/nothing HTTP/1.1\r\n" + host + "\r\n" +
                                   "GET /api/v1/devices HTTP/1.1\r\n" + host +
                                   "Connection: close\r\n\r\n");
  std::string got = api::testclient::ReadUntil(fd, "");
  close(fd);
  size_t info = got.find("HTTP/1.1 200");
  size_t missing = got.find("HTTP/1.1 404");
  size_t devices = got.find("{\"devices\":");
  ASSERT_NE(info, std::string::npos) << got;
  ASSERT_NE(missing, std::string::npos) << got;
  ASSERT_NE(devices, std::string::npos) << got;
  EXPECT_LT(info, missing);
  EXPECT_LT(missing, devices);
}

TEST(HostileHostTest, SlowRequestHeadsAreClosedAtTheirDeadline) {
  MoreDescriptors();
  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  ASSERT_TRUE(StartupSearchEnded(hub));
  const int threads_before = ThreadsOutsideSearch(hub);

  // 500 connections that each send a byte of a request head every 4 s: each
  // byte comes well within any per-read time-out, but the whole head never
  // comes within the 10 s that a head may take.
  constexpr int kSlow = 500;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = api::testclient::Dial(hub.port());
    ASSERT_GE(fd, 0) << i;
    api::testclient::SendAll(fd, "G");
    slow.push_back(fd);
  }
  const std::string trickle = "ET / HTTP/1.1\r\nHost: x\r\n";
  std::vector<bool> closed(kSlow, false);
  int open = kSlow;
  for (size_t step = 0; step < 5 && open > 0; ++step) {
    // Meanwhile the hub's own screen gets its answers, and no thread waits
    // for a slow head.
    auto before = steady_clock::now();
    Answer info = hub.Call("GET", "/api/v1/info");
    auto took = std::chrono::duration<double, std::milli>(steady_clock::now() - before);
    EXPECT_EQ(info.status, 200);
    fmt::print("with {} slow heads open: GET /api/v1/info in {:.1f} ms, {} threads\n", open,
               took.count(), hub.Threads());
    EXPECT_LE(ThreadsOutsideSearch(hub), threads_before + 4);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    for (int i = 0; i < kSlow; ++i) {
      if (closed[i]) continue;
      if (PeerClosed(slow[i])) {
        closed[i] = true;
        --open;
      } else {
        send(slow[i], trickle.data() + step, 1, MSG_NOSIGNAL);
      }
    }
  }
  // 20 s after the first bytes: every one of them is gone.
  EXPECT_EQ(open, 0);
  for (int fd : slow) close(fd);
  EXPECT_EQ(hub.Call("GET", "/api/v1/info").status, 200);
}

TEST(HostileHostTest, ConnectionsFromOneAddressAreCapped) {
  MoreDescriptors();
  // A second address of this namespace, not a loopback one.
  const std::string addr = "10.77.250.1";
  ASSERT_EQ(std::system(("ip addr add " + addr + "/32 dev lo").c_str()), 0)
      << "needs root inside the test's own network namespace";
  struct RemoveAddress {
    std::string addr;
    ~RemoveAddress() { (void)std::system(("ip addr del " + addr + "/32 dev lo").c_str()); }
  } remove{addr};

  // Every interface, so the hub takes connections to that address too (the
  // last -listen wins).
  const int port = testing::FreeLoopbackPort();
  Program hub(TARNIXHUB, {"-listen=:" + std::to_string(port)});
  ASSERT_TRUE(Eventually([&] {
    return api::testclient::Call(port, "GET", "/api/v1/info").status == 200;
  })) << hub.Output();

  constexpr int kFlood = 1000;
  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    int fd = Connect(addr, port, addr);
    if (fd >= 0) flood.push_back(fd);
  }
  int open = 0;
  ASSERT_TRUE(Eventually([&] {
    open = 0;
    for (int fd : flood) open += PeerClosed(fd) ? 0 : 1;
    return open <= 64;
  })) << open
      << " of " << flood.size() << " still open";
  EXPECT_EQ(open, 64);
  // The hub's own screen still gets in.
  Answer info = api::testclient::Call(port, "GET", "/api/v1/info", {{"Host", "localhost"}});
  EXPECT_EQ(info.status, 200);
  for (int fd : flood) close(fd);
}

TEST(HostileHostTest, UnreadEventStreamsStayBounded) {
  MoreDescriptors();
  // Freed memory is handed back at once, so the figure below is the hub's
  // own and not the sanitizer's quarantine.
  const char* old = getenv("ASAN_OPTIONS");
  std::string saved = old ? old : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
  Program hub(TARNIXHUB);
  if (old) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string request =
      fmt::format("GET /api/v1/events HTTP/1.1\r\nHost: localhost:{}\r\n\r\n", hub.port());

  // One stream that reads everything, counting the flood's events in order.
  std::atomic<int> seen{0};
  std::atomic<bool> done{false};
  int reader = api::testclient::Dial(hub.port());
  ASSERT_GE(reader, 0);
  api::testclient::SendAll(reader, request);
  std::jthread reading([&] {
    std::string got;
    char buf[65536];
    while (!done) {
      pollfd p{reader, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recv(reader, buf, sizeof(buf), 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      for (;;) {
        std::string want = fmt::format("\"audio\":\"e{}-", seen.load());
        size_t at = got.find(want);
        if (at == std::string::npos) break;
        got.erase(0, at + want.size());
        ++seen;
      }
    }
  });

  const int threads_before = ThreadsOutsideSearch(hub);
  constexpr int kIdle = 200;
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = Connect("127.0.0.1", hub.port(), "", 4096);
    ASSERT_GE(fd, 0);
    api::testclient::SendAll(fd, request);
    idle.push_back(fd);
  }
  ASSERT_TRUE(Eventually([&] { return hub.Call("GET", "/api/v1/info").status == 200; }));
  // Every stream has sent its snapshot (what its socket holds begins with it).
  ASSERT_TRUE(Eventually(
      [&] {
        for (int fd : idle) {
          char head[4096];
          ssize_t n = recv(fd, head, sizeof(head), MSG_PEEK | MSG_DONTWAIT);
          if (n <= 0 || std::string_view(head, static_cast<size_t>(n)).find("event: snapshot") ==
                            std::string_view::npos) {
            return false;
          }
        }
        return true;
      },
      "every stream's snapshot"));
  const long rss_before = ResidentKiB(hub.pid());
  // No thread per stream: at most the workers that the burst of requests
  // started (32 general ones and the owner's reserve of 8 at most). Both
  // counts are taken outside a network search, which has threads of its own.
  EXPECT_LE(ThreadsOutsideSearch(hub), threads_before + 40);

  // Each event goes to 201 streams: 2 MB for each unread one, 400 MB in all
  // if nothing bounded them.
  constexpr int kEvents = 300;
  const std::string pad(7000, 'p');
  for (int i = 0; i < kEvents; ++i) {
    Answer a = hub.Call("PUT", "/api/v1/remote",
                        fmt::format(R"({{"audio":"e{}-{}","video":""}})", i, pad));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  EXPECT_TRUE(Eventually([&] { return seen.load() == kEvents; })) << seen.load();
  const long rss_after = ResidentKiB(hub.pid());
  fmt::print("200 unread streams: VmRSS {} KiB before the flood, {} KiB after; {} threads\n",
             rss_before, rss_after, hub.Threads());
  EXPECT_LT(rss_after - rss_before, 64 * 1024);
  done = true;
  reading.join();
  close(reader);
  for (int fd : idle) close(fd);
  EXPECT_EQ(hub.Call("GET", "/api/v1/info").status, 200);
}

}  // namespace
}  // namespace tx
