// The driver's published record at attach and its discovery, through the
// recording sink and the discovery seams.
#include "drivers/googletv/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/caps.h"
#include "drivers/googletv/mdns.h"
#include "drivers/googletv/tv.h"
#include "testing/sink/recording_sink.h"

namespace tx::googletv {
namespace {

using ::testing::ElementsAre;

// Each case starts a TV whose dial always fails. The record stays offline, and the test sees only
// what Start publishes before any connection.
TEST(GoogleTVRecordTest, AttachPublishesTheOfflineRecord) {
  struct Case {
    const char* what;
    std::string name;
    std::map<std::string, std::string> extra;
    std::string shown;
    bool wake;
  };
  const Case cases[] = {
      {"no name, no MAC", "", {}, "Android TV", false},
      {"named, with a MAC", "Den TV", {{"mac", "aa:bb:cc:dd:ee:ff"}}, "Den TV", true},
      {"an empty MAC", "", {{"mac", ""}}, "Android TV", false},
  };
  for (const Case& c : cases) {
    auto sink = std::make_unique<testing::RecordingSink>();
    testing::RecordingSink* rec = sink.get();
    // The fields are id, driver, host, port 0, the configured name, and the extra settings.
    core::DeviceConfig config{"googletv-10-0-0-5", "googletv", "10.0.0.5", 0, c.name, c.extra};
    FakeClock clock;
    TVOptions opt;
    opt.clock = &clock;
    opt.dial = [](const Context&, const std::string&, int,
                  Duration) -> Result<std::unique_ptr<netutil::Conn>> {
      return Fail(Error("no route to host"));
    };
    std::shared_ptr<TV> tv = TV::Start(config, std::move(sink), opt);
    // The record is read right after Start with no waiting, so Start must have published it before
    // returning.
    std::optional<core::Device> d = rec->Device(config.id);
    ASSERT_TRUE(d.has_value()) << c.what;
    EXPECT_EQ(rec->Owner(config.id), config.id) << c.what;
    EXPECT_EQ(d->driver, "googletv");
    EXPECT_EQ(d->kind, "tv");
    EXPECT_EQ(d->name, c.shown) << c.what;
    EXPECT_EQ(d->host, "10.0.0.5");
    EXPECT_FALSE(d->online);
    // wake is true only for the case with a non-empty "mac". An empty "mac" reads the same as
    // having none.
    EXPECT_EQ(d->caps[core::kCapPower], Json({{"on", false}, {"wake", c.wake}})) << c.what;
    EXPECT_EQ(d->caps[core::kCapVolume], Json({{"relative", true}}));
    EXPECT_EQ(d->caps[core::kCapNav]["keys"],
              Json({"back", "down", "home", "info", "input", "left", "menu", "ok", "right",
                    "search", "settings", "up"}));
    EXPECT_EQ(d->caps[core::kCapMedia],
              Json({{"active", true}, {"controls", {"play_pause", "prev", "next", "rew", "ff"}}}));
    const Json& apps = d->caps[core::kCapApps]["options"];
    // There are eleven built-in app options: Netflix is first and Kodi is eleventh.
    ASSERT_EQ(apps.size(), 11u);
    EXPECT_EQ(apps[0], Json({{"id", "com.netflix.ninja"}, {"name", "Netflix"}}));
    EXPECT_EQ(apps[10]["id"], "org.xbmc.kodi");
    EXPECT_EQ(d->caps[core::kCapText], Json::object());
    EXPECT_EQ(d->caps[core::kCapPair], Json({{"needed", false}}));

    // An unknown power action is refused as unsupported even while the TV is offline.
    Status s = tv->Command(config.id, core::Command{"power", "dance", nullptr});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Is(core::ErrUnsupported()));
  }
}

TEST(GoogleTVRecordTest, AppOptionsAddSeenApps) {
  // The Netflix id is already built in and adds nothing, so only the VLC id is appended: 11 + 1 =
  // 12 options, with VLC at index 11.
  std::vector<core::Option> got = AppOptions({"com.netflix.ninja", "org.videolan.vlc"});
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got[11].id, "org.videolan.vlc");
  EXPECT_EQ(got[11].name, "Vlc");
}

TEST(GoogleTVDriverTest, DiscoverJoinsTheBrowseAndTheScan) {
  std::vector<std::string> calls;
  DriverOptions o;
  // Each seam records its arguments. That checks the order of the calls and that Discover passes
  // the default browse_wait (2000 ms) and scan_dial (600 ms).
  o.browse = [&](const Context&, std::string_view service, Duration wait) {
    calls.push_back(
        fmt::format("browse {} {}ms", service,
                    std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    // One address has an mDNS name and one has an empty name.
    return std::map<std::string, std::string>{{"10.0.0.4", "Den TV"}, {"10.0.0.5", ""}};
  };
  o.scan = [&](const Context&, int port, Duration timeout) {
    calls.push_back(
        fmt::format("scan {} {}ms", port,
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
    return std::vector<std::string>{"10.0.0.4", "10.0.0.6"};
  };
  Driver driver(o);
  EXPECT_EQ(driver.Kind(), "googletv");
  EXPECT_EQ(driver.Label(), "Android TV / Google TV");
  EXPECT_EQ(driver.DefaultPort(), 6466);

  std::vector<core::Found> found = driver.Discover(Context());
  EXPECT_THAT(calls, ElementsAre("browse _androidtvremote2._tcp.local 2000ms", "scan 6466 600ms"));
  std::map<std::string, core::Found> by_host;
  for (const core::Found& f : found) by_host[f.host] = f;
  ASSERT_EQ(found.size(), 3u);
  ASSERT_EQ(by_host.size(), 3u) << "each address once";
  EXPECT_EQ(by_host["10.0.0.4"].name, "Den TV") << "the mDNS name wins over the scan";
  // An empty mDNS name falls back to the default, just as a host found only by the scan does.
  EXPECT_EQ(by_host["10.0.0.5"].name, "Android TV");
  EXPECT_EQ(by_host["10.0.0.6"].name, "Android TV");
  for (const core::Found& f : found) {
    EXPECT_EQ(f.driver, "googletv");
    EXPECT_EQ(f.port, 6466);
    EXPECT_EQ(f.model, "");
    EXPECT_FALSE(f.added);
    EXPECT_EQ(f.note, "you'll type a code the TV shows");
  }
}

}  // namespace
}  // namespace tx::googletv
