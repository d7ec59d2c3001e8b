// Roku discovery through its seams (SSDP and the port scan) against fake
// Rokus on 127.0.0.x.
#include "drivers/roku/driver.h"

#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "testing/hostile/hostile_xml.h"
#include "testing/roku/fake_roku.h"

namespace tx::roku {
namespace {

using testing::FakeRoku;

// Starts a fake on the given loopback address. Port 0 lets the first fake pick a port, and later
// fakes reuse that port on other addresses. A failed start records a failure and returns null.
std::unique_ptr<FakeRoku> Fake(const std::string& addr, int port, bool tv) {
  testing::FakeRokuOptions o;
  o.addr = addr;
  o.port = port;
  o.tv = tv;
  auto f = FakeRoku::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

TEST(RokuDriverTest, Identity) {
  Driver d;
  EXPECT_EQ(d.Kind(), "roku");
  EXPECT_EQ(d.Label(), "Roku player / Roku TV");
  EXPECT_EQ(d.DefaultPort(), 8060);
}

TEST(RokuDriverTest, DiscoverBySSDPAndScan) {
  auto tv = Fake("127.0.0.3", 0, true);
  ASSERT_TRUE(tv);
  const int port = tv->port();
  auto stick = Fake("127.0.0.4", port, false);
  auto nameless = Fake("127.0.0.5", port, false);
  auto refusing = Fake("127.0.0.6", port, false);
  ASSERT_TRUE(stick && nameless && refusing);
  nameless->SetBody("/query/device-info",
                    "<device-info><model-name>Roku Ultra</model-name></device-info>");
  refusing->SetStatus("/query/device-info", 403);
  // Other hosts with the port open: none of them is a Roku, nor one whose
  // answer carries 27,000 attributes.
  auto huge = Fake("127.0.0.8", port, false);
  auto router = Fake("127.0.0.9", port, false);
  auto blank = Fake("127.0.0.10", port, false);
  auto hostile = Fake("127.0.0.11", port, false);
  ASSERT_TRUE(huge && router && blank && hostile);
  std::string big = "<device-info><user-device-name>Big</user-device-name>";
  while (big.size() < (4u << 20)) big += "<x/>";
  // The body is about 4 MiB of empty elements after a valid name.
  huge->SetBody("/query/device-info", big + "</device-info>");
  router->SetBody("/query/device-info", "<html><body>Router login</body></html>");
  blank->SetBody("/query/device-info", "<device-info><model-name> </model-name></device-info>");
  hostile->SetBody("/query/device-info",
                   testing::ManyAttributes("device-info", 27000,
                                           "<user-device-name>Hostile</user-device-name>"));

  // The seams record the search target, the SSDP wait and the scan dial time, which are checked
  // below against the DriverOptions defaults. The SSDP list also holds an answer with no IP.
  std::string searched;
  Duration waited{};
  DriverOptions o;
  o.discovery_port = port;
  o.ssdp = [&](const Context&, const std::string& st, Duration wait) {
    searched = st;
    waited = wait;
    return std::vector<netutil::SSDPResponse>{{.IP = "127.0.0.3"}, {.IP = "127.0.0.4"}, {}};
  };
  Duration dial{};
  o.scan = [&](const Context&, int, Duration d) {
    dial = d;
    // 127.0.0.7 has nothing listening.
    return std::vector<std::string>{"127.0.0.4", "127.0.0.5", "127.0.0.6",  "127.0.0.7",
                                    "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"};
  };
  Driver d(o);
  std::vector<core::Found> found = d.Discover(Context());
  EXPECT_EQ(searched, "roku:ecp");
  EXPECT_EQ(waited, 2s);
  EXPECT_EQ(dial, 600ms);
  // Sorting by host makes the comparison independent of the order in which Discover visits hosts.
  std::sort(found.begin(), found.end(),
            [](const core::Found& a, const core::Found& b) { return a.host < b.host; });
  struct Want {
    std::string host, name, model;
  };
  // Only .3, .4 and .5 are expected. .6 answers 403, .7 has no listener, .9 sends HTML, .10 has
  // only a blank model, and .8 and .11 carry the oversized and attribute-heavy answers.
  const Want want[] = {{"127.0.0.3", "58\" Onn Roku TV", "100005844"},
                       {"127.0.0.4", "My Roku Stick", "Roku Stick"},
                       {"127.0.0.5", "Roku Roku Ultra", "Roku Ultra"}};
  ASSERT_EQ(found.size(), std::size(want));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].driver, "roku");
    EXPECT_EQ(found[i].host, want[i].host);
    // The port is 8060 even though the fakes listen on another port.
    EXPECT_EQ(found[i].port, 8060);
    EXPECT_EQ(found[i].name, want[i].name);
    EXPECT_EQ(found[i].model, want[i].model);
    EXPECT_FALSE(found[i].added);
    EXPECT_EQ(found[i].note, "");
  }
  // Each address is asked once.
  EXPECT_EQ(stick->Queries("/query/device-info"), 1u);
}

TEST(RokuDriverTest, HangingQueryEndsWithTheContext) {
  auto slow = Fake("127.0.0.3", 0, true);
  ASSERT_TRUE(slow);
  // The slow fake holds requests without answering, so Discover blocks inside the HTTP call.
  slow->http().SetSlow(true);
  DriverOptions o;
  o.discovery_port = slow->port();
  o.ssdp = [](const Context&, const std::string&, Duration) {
    return std::vector<netutil::SSDPResponse>{};
  };
  o.scan = [](const Context&, int, Duration) { return std::vector<std::string>{"127.0.0.3"}; };
  Driver d(o);
  Context ctx = Context().WithCancel();
  // Discover runs on another thread so this one can cancel it while it is blocked.
  auto result = std::async(std::launch::async, [&] { return d.Discover(ctx); });
  // Waits until the request is held, so the cancel lands during the query rather than before it
  // starts.
  ASSERT_TRUE(slow->http().AwaitHeld(1));
  ctx.Cancel();
  // The cancelled query yields no device, and get() returning at all shows that Discover did not
  // hang.
  EXPECT_TRUE(result.get().empty());
  // Turns holding off again before the fake is destroyed.
  slow->http().SetSlow(false);
}

}  // namespace
}  // namespace tx::roku
