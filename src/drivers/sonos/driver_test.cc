// Discovery of Sonos speakers through the SSDP seam: the search it makes,
// one find per address, descriptions that fail, and the end of the
// context. The fakes answer on 127.0.0.x:1400 and, for one of them, to
// SSDP searches on a UDP port of their own.
#include "drivers/sonos/driver.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/hostile/hostile_xml.h"
#include "testing/sonos/fake_sonos.h"

namespace tx::sonos {
namespace {

using testing::FakeSonos;

std::unique_ptr<FakeSonos> StartFake(const std::string& addr, bool ssdp = false) {
  testing::FakeSonosOptions o;
  o.addr = addr;
  o.port = kPort;
  o.ssdp = ssdp;
  auto f = FakeSonos::Start(o);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

netutil::SSDPResponse Answer(const std::string& ip) {
  netutil::SSDPResponse r;
  r.IP = ip;
  r.Location = "http://" + ip + ":1400/xml/device_description.xml";
  r.ST = kZonePlayer;
  r.USN = "uuid:RINCON_" + ip;
  return r;
}

TEST(DiscoverTest, OneFindPerAnsweringSpeaker) {
  auto speaker = StartFake("127.0.0.62", /*ssdp=*/true);
  auto broken = StartFake("127.0.0.63");
  broken->SetMode(FakeSonos::Mode::kNoDescription);
  // A description whose root carries 27,000 attributes is refused unread.
  auto hostile = StartFake("127.0.0.65");
  ASSERT_TRUE(speaker && broken && hostile);
  hostile->SetDescription(testing::WithManyAttributes(
      testing::SonosFixture("device_description-playbar.xml"), "root", 27000));

  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> searches;
  DriverOptions o;
  o.ssdp = [&](const Context& ctx, const std::string& st, Duration wait) {
    {
      std::lock_guard lock(mu);
      searches.emplace_back(st, wait);
    }
    // The speaker's own answers (two per search, as a real one gives), then
    // one from a device without a description and one from an address
    // where nothing listens.
    std::vector<netutil::SSDPResponse> got = netutil::SSDPSearch(
        ctx, st, 300ms, netutil::SSDPTarget{speaker->addr(), speaker->ssdp_port()});
    got.push_back(Answer("127.0.0.63"));
    got.push_back(Answer("127.0.0.64"));
    got.push_back(Answer("127.0.0.65"));
    got.push_back(Answer("127.0.0.62"));
    return got;
  };
  Driver driver(o);
  std::vector<core::Found> found = driver.Discover(Context());

  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].first, "urn:schemas-upnp-org:device:ZonePlayer:1");
  EXPECT_EQ(searches[0].second, 2s);
  EXPECT_EQ(speaker->Searches(), std::vector<std::string>(2, kZonePlayer));  // sent twice

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].driver, "sonos");
  EXPECT_EQ(found[0].host, "127.0.0.62");
  EXPECT_EQ(found[0].port, 1400);
  EXPECT_EQ(found[0].name, "Chambre coline");
  EXPECT_EQ(found[0].model, "Sonos PLAY:3");
  EXPECT_FALSE(found[0].added);
  EXPECT_EQ(speaker->http().Requests().size(), 1u);  // described once
  EXPECT_EQ(broken->http().Requests().size(), 1u);
  EXPECT_EQ(hostile->http().Requests().size(), 1u);
}

TEST(DiscoverTest, AnEndedContextStartsNoDescription) {
  auto speaker = StartFake("127.0.0.62");
  ASSERT_TRUE(speaker);
  DriverOptions o;
  o.ssdp = [&](const Context& ctx, const std::string&, Duration) {
    ctx.Cancel();  // the search ends with its context
    return std::vector<netutil::SSDPResponse>{Answer("127.0.0.62")};
  };
  Driver driver(o);
  EXPECT_TRUE(driver.Discover(Context().WithCancel()).empty());
  EXPECT_TRUE(speaker->http().Requests().empty());
}

TEST(DiscoverTest, ADescriptionUnderWayEndsWithTheContext) {
  auto speaker = StartFake("127.0.0.62");
  ASSERT_TRUE(speaker);
  speaker->SetMode(FakeSonos::Mode::kHang);
  DriverOptions o;
  o.client.timeout = 1h;  // only the context can end the description
  o.ssdp = [&](const Context&, const std::string&, Duration) {
    return std::vector<netutil::SSDPResponse>{Answer("127.0.0.62"), Answer("127.0.0.65")};
  };
  Driver driver(o);
  Context ctx = Context().WithCancel();
  std::thread cancel([&] {
    EXPECT_TRUE(speaker->http().AwaitHeld(1));
    ctx.Cancel();
  });
  EXPECT_TRUE(driver.Discover(ctx).empty());
  cancel.join();
  EXPECT_EQ(speaker->http().Requests().size(), 1u);
}

}  // namespace
}  // namespace tx::sonos
