// Discovery's broadcast between two network namespaces that the test makes
// and removes, with a fake WiZ listening on every address of the second;
// skipped when namespaces cannot be made.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "drivers/wiz/driver.h"
#include "netutil/netns_testutil.h"
#include "testing/eventually.h"
#include "testing/wiz/fake_wiz.h"

namespace tx::wiz {
namespace {

using tx::testing::Eventually;
using testing::FakeWiz;

// Starts a fake WiZ inside namespace b.
std::unique_ptr<FakeWiz> FakeInB(netutil::testing::NetnsPair& ns, testing::FakeWizOptions o) {
  std::unique_ptr<FakeWiz> fake;
  std::jthread start = ns.RunInB([&] {
    auto f = FakeWiz::Start(o);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
    if (f) fake = std::move(*f);
  });
  start.join();
  return fake;
}

TEST(WizNetns, Discover) {
  netutil::testing::NetnsPair ns;
  if (!ns.ok()) GTEST_SKIP() << ns.why();

  struct Case {
    std::string name;
    std::string mac;
    size_t found;
  };
  const Case cases[] = {
      {"two answers of one light", "a8bb50d46a1c", 1},
      {"an answer without a mac", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeWiz> fake =
        FakeInB(ns, {.addr = "", .port = kPort, .socket = true, .mac = c.mac});
    ASSERT_TRUE(fake);

    FakeClock clock;
    std::atomic<int> answers = 0;
    DriverOptions o;
    o.wiz.clock = &clock;
    const std::string broadcast = ns.subnet() + ".255";
    // A duplicate entry is sent twice; one that is not an address is skipped.
    o.broadcasts = [&] { return std::vector<std::string>{broadcast, "not-an-ip", broadcast}; };
    o.on_answer = [&](const netutil::Datagram&) { ++answers; };
    std::vector<core::Found> found;
    std::jthread search = ns.RunInA([&] { found = Driver(o).Discover(Context()); });

    ASSERT_TRUE(fake->AwaitSent(2));
    EXPECT_TRUE(Eventually([&] { return answers >= 2; }));
    EXPECT_EQ(answers, 2);
    clock.Advance(2s);  // the end of the read time
    search.join();

    std::vector<FakeWiz::Received> got = fake->received();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
      EXPECT_EQ(r.data, R"({"method":"getSystemConfig","params":{}})");
      EXPECT_EQ(r.data.size(), 40u);
      EXPECT_TRUE(r.from.starts_with(ns.a_ip() + ":")) << r.from;
    }
    ASSERT_EQ(found.size(), c.found);
    if (c.found == 0) continue;
    EXPECT_EQ(found[0].driver, "wiz");
    EXPECT_EQ(found[0].host, ns.b_ip());
    EXPECT_EQ(found[0].port, 38899);
    EXPECT_EQ(found[0].name, "WiZ plug");
    EXPECT_EQ(found[0].model, "ESP10_SOCKET_06");
  }
}

}  // namespace
}  // namespace tx::wiz
