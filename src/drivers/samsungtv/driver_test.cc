// Discovery through the search seam against fake TVs on 127.0.0.x: the
// "[TV] " prefix removed, answers whose REST probe fails dropped, one find
// per address, and each probe bound to the discovery's context.
#include "drivers/samsungtv/driver.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "testing/samsungtv/fake_tv.h"

namespace tx::samsungtv {
namespace {

using testing::FakeSamsungTV;
using testing::FakeSamsungTVOptions;

std::unique_ptr<FakeSamsungTV> Fake(const std::string& addr, int port) {
  FakeSamsungTVOptions o;
  o.addr = addr;
  o.port = port;
  o.tls_port = -1;
  auto f = FakeSamsungTV::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

TEST(DiscoverTest, KeepsSamsungTVsOncePerAddress) {
  auto tv = Fake("127.0.0.21", 0);
  ASSERT_TRUE(tv);
  const int port = tv->port();
  auto old = Fake("127.0.0.22", port);
  auto other = Fake("127.0.0.23", port);
  auto broken = Fake("127.0.0.24", port);
  ASSERT_TRUE(old && other && broken);
  ASSERT_TRUE(old->UseModel("UE48JU6400"));
  old->SetNames("[TV] Top name", "");
  other->SetBody(R"({"id":"uuid:1","device":{"type":"Speaker"}})");
  broken->SetStatus(500, "Internal Server Error");

  // The answering addresses of each search, in order.
  const std::map<std::string, std::vector<std::string>> answers = {
      {"urn:samsung.com:device:RemoteControlReceiver:1",
       {"127.0.0.21", "127.0.0.21", "127.0.0.23", "127.0.0.25"}},  // nothing listens on .25
      {"urn:dial-multiscreen-org:service:dial:1",
       {"127.0.0.23", "127.0.0.22", "127.0.0.24"}},  // .23 was seen: not asked again
  };
  std::mutex mu;
  std::vector<std::string> searched;  // guarded by mu
  DriverOptions o;
  o.rest_port = port;
  o.ssdp = [&](const Context& ctx, const std::string& st, Duration wait) {
    EXPECT_EQ(wait, 2s);
    EXPECT_FALSE(ctx.Done());
    {
      std::lock_guard lock(mu);
      searched.push_back(st);
    }
    std::vector<netutil::SSDPResponse> out;
    for (const std::string& ip : answers.at(st)) out.push_back({ip, "", st, "uuid:" + ip, ""});
    return out;
  };
  Driver d(o);
  EXPECT_EQ(d.Kind(), "samsungtv");
  EXPECT_EQ(d.Label(), "Samsung TV (Tizen, 2016+)");
  EXPECT_EQ(d.DefaultPort(), 8002);

  std::vector<std::string> found;
  for (const core::Found& f : d.Discover(Context())) {
    found.push_back(
        fmt::format("{} {}:{} {} | {} | {}", f.driver, f.host, f.port, f.name, f.model, f.note));
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "samsungtv 127.0.0.21:8002 Samsung Frame (43) | UE43LS003 | You'll choose "
                       "Allow on the TV once",
                       // The device's name is empty: the top-level one.
                       "samsungtv 127.0.0.22:8002 Top name | UE48JU6400 | You'll choose Allow on "
                       "the TV once",
                   }));
  EXPECT_EQ(searched, (std::vector<std::string>{"urn:samsung.com:device:RemoteControlReceiver:1",
                                                "urn:dial-multiscreen-org:service:dial:1"}));
  EXPECT_EQ(tv->rest_requests(), 1);
  EXPECT_EQ(other->rest_requests(), 1);
}

TEST(DiscoverTest, ProbesEndWithTheContext) {
  auto tv = Fake("127.0.0.26", 0);
  ASSERT_TRUE(tv);
  DriverOptions o;
  o.rest_port = tv->port();
  Context ctx = Context().WithCancel();
  o.ssdp = [&](const Context&, const std::string& st, Duration) {
    ctx.Cancel();  // the discovery ends while the answers are probed
    return std::vector<netutil::SSDPResponse>{{"127.0.0.26", "", st, "u1", ""}};
  };
  EXPECT_TRUE(Driver(o).Discover(ctx).empty());
  EXPECT_EQ(tv->rest_requests(), 0);
}

}  // namespace
}  // namespace tx::samsungtv
