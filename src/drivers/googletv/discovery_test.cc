// The mDNS browse against the fake responder, on the fake clock: names and
// addresses from full and PTR-only answers, the query as sent, and a
// context deadline that ends the browse before its wait.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "drivers/googletv/mdns.h"
#include "testing/googletv/fake_mdns.h"
#include "testing/program/hub_program.h"

namespace tx::googletv {
namespace {

using tx::testing::AnnouncedTV;
using tx::testing::Eventually;
using tx::testing::FakeMdns;
using tx::testing::FakeMdnsOptions;

// Bytes waiting in the receive queue of the local UDP socket on `port`, as
// the system lists it; -1 when no such socket is listed.
long QueuedBytes(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    f >> slot >> local >> remote >> state >> queues;
    size_t colon = local.find(':');
    if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

// Runs a browse on the fake clock, and once the responder has answered both
// queries and the browse has read every answer, moves the clock by
// `advance` (without a context deadline, in such steps until the browse
// ends); returns the browse's result.
std::map<std::string, std::string> BrowseOnce(const FakeMdns& responder, Duration wait,
                                              Duration advance, int answers,
                                              std::optional<Duration> deadline = std::nullopt) {
  FakeClock clock;
  Context ctx = Context::Background(&clock);
  if (deadline) ctx = ctx.WithDeadline(clock.Now() + *deadline);
  BrowseOptions to;
  to.dest_host = "127.0.0.3";
  to.dest_port = responder.port();
  std::map<std::string, std::string> got;
  std::atomic<bool> done{false};
  std::jthread browse([&] {
    got = MdnsBrowse(ctx, kRemoteService, wait, to);
    done = true;
  });
  EXPECT_TRUE(
      Eventually([&] { return responder.Questions() >= 2 && responder.Answers() >= answers; }));
  EXPECT_TRUE(Eventually([&] { return QueuedBytes(responder.LastAskerPort()) == 0; }));
  EXPECT_FALSE(done.load()) << "the browse waits for its time";
  clock.Advance(advance);
  // A context deadline was fixed before the browse began, so one step ends
  // it. The browse's own wait counts from when it reads the clock, after its
  // queries are out: a step that came before that read is followed by more.
  EXPECT_TRUE(Eventually([&] {
    if (done.load()) return true;
    if (!deadline) clock.Advance(advance);
    return false;
  })) << "the browse ends at its time";
  browse.join();
  return got;
}

TEST(MdnsBrowseTest, NamesAndAddresses) {
  FakeMdnsOptions o;
  o.addr = "127.0.0.3";
  o.tvs = {
      AnnouncedTV{"Den\\ TV", "Android-1.local", "127.0.0.4"},
      AnnouncedTV{"Bedroom", "", "", 6466, true},  // only a PTR record: the sender's address
      AnnouncedTV{"Hall", "ANDROID-5.local", "127.0.0.5"},
  };
  auto responder = FakeMdns::Start(o);
  ASSERT_TRUE(responder.has_value()) << responder.error().message();

  std::map<std::string, std::string> got = BrowseOnce(**responder, 2s, 2s, 6);
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"127.0.0.4", "Den TV"}, {"127.0.0.3", "Bedroom"}, {"127.0.0.5", "Hall"}}));
  EXPECT_EQ((*responder)->Questions(), 2) << "the query goes out twice";
  EXPECT_EQ((*responder)->LastQuery(), MdnsQuery(kRemoteService));
}

TEST(MdnsBrowseTest, AnEarlierContextDeadlineEndsIt) {
  FakeMdnsOptions o;
  o.addr = "127.0.0.3";
  o.tvs = {AnnouncedTV{"Den", "a.local", "127.0.0.4"}};
  auto responder = FakeMdns::Start(o);
  ASSERT_TRUE(responder.has_value()) << responder.error().message();
  // The browse would wait 2 s; the context ends after 500 ms.
  std::map<std::string, std::string> got = BrowseOnce(**responder, 2s, 500ms, 2, 500ms);
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"127.0.0.4", "Den"}}));
}

TEST(MdnsBrowseTest, NobodyAnswers) {
  FakeMdnsOptions o;
  o.addr = "127.0.0.3";
  auto responder = FakeMdns::Start(o);
  ASSERT_TRUE(responder.has_value()) << responder.error().message();
  EXPECT_TRUE(BrowseOnce(**responder, 2s, 2s, 0).empty());
  EXPECT_EQ((*responder)->Questions(), 2);
}

}  // namespace
}  // namespace tx::googletv
