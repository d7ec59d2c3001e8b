// Discovery against fake receivers on 127.0.0.x, and a receiver attached
// through a real Hub.
#include "drivers/onkyo/driver.h"

#include <filesystem>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "core/hub.h"
#include "core/store.h"
#include "testing/eventually.h"
#include "testing/onkyo/fake_receiver.h"

namespace tx::onkyo {
namespace {

using testing::FakeReceiver;
using testing::FakeReceiverOptions;
using tx::testing::Eventually;

std::unique_ptr<FakeReceiver> Fake(const std::string& addr, const std::string& model, int port,
                                   bool udp, FakeClock* clock) {
  FakeReceiverOptions o;
  o.addr = addr;
  o.model = model;
  o.port = port;
  o.udp = udp;
  o.clock = clock;
  auto f = FakeReceiver::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

// Runs Discover on its own thread, moving the fake clock until it returns.
// While `hold` says so the clock stands still, so that an answer on its way
// is not outrun by the deadline of the read that waits for it.
std::vector<core::Found> RunDiscover(Driver& d, const Context& ctx, FakeClock& clock,
                                     const std::function<bool()>& hold = nullptr) {
  auto result = std::async(std::launch::async, [&] { return d.Discover(ctx); });
  auto end = std::chrono::steady_clock::now() + tx::testing::kEventuallyLimit;
  bool late = false;
  while (result.wait_for(2ms) != std::future_status::ready) {
    if (!late && std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << "Discover did not return";
      late = true;
    }
    if (!late && hold && hold()) continue;
    clock.Advance(50ms);
  }
  return result.get();
}

TEST(DriverTest, Identity) {
  Driver d;
  EXPECT_EQ(d.Kind(), "onkyo");
  EXPECT_EQ(d.Label(), "Onkyo / Pioneer / Integra receiver");
  EXPECT_EQ(d.DefaultPort(), 60128);
}

TEST(DriverTest, DiscoverByBroadcastAndScan) {
  FakeClock clock;
  auto by_udp = Fake("127.0.0.3", "TX-NR676E", 0, true, &clock);
  ASSERT_TRUE(by_udp);
  const int port = by_udp->port();
  auto silent = Fake("127.0.0.4", "TX-RZ840", port, false, &clock);
  auto by_tcp = Fake("127.0.0.5", "VSX-1131", port, false, &clock);
  ASSERT_TRUE(silent && by_tcp);
  silent->Script("ECNQSTN", {});

  DriverOptions o;
  o.receiver.clock = &clock;
  o.discovery_port = port;
  o.broadcasts = [] { return std::vector<std::string>{"127.0.0.3", "not an address"}; };
  int scan_port = 0;
  o.scan = [&](const Context&, int p, Duration) {
    scan_port = p;
    return std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5"};
  };
  Driver d(o);
  // The answering receiver answers its question at once; while the driver
  // is connected to it the clock waits for the driver to read that answer
  // and hang up, which on a busy machine may take longer than the driven
  // clock needs to pass the read's deadline. The silent one is left to its
  // deadline.
  auto answering = [&] { return by_tcp->open() > 0; };
  std::vector<core::Found> found = RunDiscover(d, Context::Background(&clock), clock, answering);
  std::sort(found.begin(), found.end(),
            [](const core::Found& a, const core::Found& b) { return a.host < b.host; });
  ASSERT_EQ(found.size(), 3u);
  struct Want {
    std::string host, model;
  };
  const Want want[] = {{"127.0.0.3", "TX-NR676E"},
                       {"127.0.0.4", "Onkyo / Pioneer receiver"},
                       {"127.0.0.5", "VSX-1131"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(found[i].driver, "onkyo");
    EXPECT_EQ(found[i].host, want[i].host);
    EXPECT_EQ(found[i].model, want[i].model);
    EXPECT_EQ(found[i].name, want[i].model);
    EXPECT_EQ(found[i].port, 60128);
    EXPECT_FALSE(found[i].added);
  }
  EXPECT_EQ(scan_port, port);
  // The broadcast answer made a TCP question to that receiver needless.
  EXPECT_EQ(by_udp->accepted(), 0);
  EXPECT_EQ(by_udp->messages(), std::vector<std::string>{"ECNQSTN"});
  EXPECT_EQ(by_tcp->messages(), std::vector<std::string>{"ECNQSTN"});
}

TEST(DriverTest, DiscoverStartsNoHostAfterTheEnd) {
  FakeClock clock;
  auto fake = Fake("127.0.0.4", "VSX-1131", 0, false, &clock);
  ASSERT_TRUE(fake);
  Context ctx = Context::Background(&clock).WithCancel();
  DriverOptions o;
  o.receiver.clock = &clock;
  o.discovery_port = fake->port();
  o.broadcasts = [] { return std::vector<std::string>{}; };
  o.scan = [&](const Context&, int, Duration) {
    ctx.Cancel();  // the time for discovery is over as the scan returns
    return std::vector<std::string>{"127.0.0.4"};
  };
  Driver d(o);
  EXPECT_TRUE(RunDiscover(d, ctx, clock).empty());
  EXPECT_EQ(fake->accepted(), 0);
}

class DriverHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/onkyo_driver_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = core::Store::Open(dir_);
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    core::ResetRegistryForTest();
  }
  void TearDown() override {
    hub_.reset();
    core::ResetRegistryForTest();
    std::filesystem::remove_all(dir_);
  }

  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<core::Hub> hub_;
};

TEST_F(DriverHubTest, AttachedThroughTheHub) {
  auto fake = Fake("127.0.0.2", "TX-NR676E", 0, false, &clock_);
  ASSERT_TRUE(fake);
  fake->Script("LMDQSTN", {});
  DriverOptions o;
  o.receiver.clock = &clock_;
  o.receiver.query_gap = 0s;
  core::Register(std::make_shared<Driver>(o));
  core::HubOptions hub_options;
  hub_options.clock = &clock_;
  hub_ = core::Hub::New(store_.get(), hub_options);

  core::DeviceConfig c;
  c.driver = "onkyo";
  c.host = "127.0.0.2";
  c.port = fake->port();
  auto added = hub_->AddDevice(c);
  ASSERT_TRUE(added) << added.error().message();
  const std::string id = added->id;
  const std::string zone2 = id + "-zone2";

  ASSERT_TRUE(Eventually([&] {
    auto z = hub_->Device(zone2);
    return z && z->caps.contains("volume") && z->caps["volume"].contains("level") &&
           z->model == "TX-NR676E";
  }));
  // Pushed after the answers to the start-up queries: once it shows, they
  // have all been read and the command below meets a quiet connection.
  ASSERT_TRUE(fake->AwaitReceived(StartupQueries().size()));
  fake->Push("NALsettled");
  ASSERT_TRUE(Eventually(
      [&] { return hub_->Device(id)->caps["media"].value("album", Json("")) == Json("settled"); }));
  auto main = hub_->Device(id);
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->online);
  EXPECT_EQ(main->name, "Onkyo TX-NR676E");
  EXPECT_EQ(hub_->Device(zone2)->parent, id);
  EXPECT_EQ(hub_->Devices().size(), 2u);

  ASSERT_TRUE(hub_->Command(id, {"volume", "set", 40.0}));
  EXPECT_EQ(fake->messages().back(), "MVL50");
  EXPECT_TRUE(Eventually([&] { return hub_->Device(id)->caps["volume"]["level"] == 40.0; }));

  auto debug = hub_->Debug(id);
  ASSERT_TRUE(debug);
  EXPECT_NE(debug->find("Receiver connection (127.0.0.2:"), std::string::npos);
  EXPECT_NE(debug->find("connected"), std::string::npos);

  // Removal closes the instance; neither record comes back.
  ASSERT_TRUE(hub_->RemoveDevice(id));
  EXPECT_TRUE(Eventually([&] { return fake->open() == 0; }));
  fake->Push("ZPW01");
  EXPECT_TRUE(hub_->Devices().empty());
}

}  // namespace
}  // namespace tx::onkyo
