// Discovery through the scan seam against fake Shellys: the finds' names,
// models and notes, what is dropped, and the end of the context.
#include "drivers/shelly/driver.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/shelly/fake_shelly.h"

namespace tx::shelly {
namespace {

using testing::FakeShelly;

TEST(DriverTest, Names) {
  Driver d;
  EXPECT_EQ(d.Kind(), "shelly");
  EXPECT_EQ(d.Label(), "Shelly plug, switch or dimmer");
  EXPECT_EQ(d.DefaultPort(), 80);
}

// Fake Shellys on separate loopback addresses that share one port, so a single discovery_port
// reaches all of them.
struct Fleet {
  std::vector<std::unique_ptr<FakeShelly>> fakes;
  int port = 0;

  // One fake per fixture on 127.0.25.10, .11, ..., all on one port.
  Fleet(const std::vector<std::pair<std::string, FakeShelly::Mode>>& devices) {
    for (const auto& [fixture, mode] : devices) {
      testing::FakeShellyOptions o;
      o.addr = fmt::format("127.0.25.{}", 10 + fakes.size());
      // The first fake is started with port 0; each later fake gets the port the previous one
      // reported.
      o.port = port;
      o.fixture = fixture;
      auto f = FakeShelly::Start(o);
      EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
      // On a failed start the fleet stays short, and the callers' size assertions stop the test.
      if (!f) return;
      (*f)->SetMode(mode);
      port = (*f)->port();
      fakes.push_back(std::move(*f));
    }
  }
  std::vector<std::string> Hosts() const {
    std::vector<std::string> out;
    for (const auto& f : fakes) out.push_back(f->addr());
    // The trailing host gives Discover one probe that fails, which must yield no find.
    out.push_back("127.0.25.99");  // accepted the scan's dial, but does not answer
    return out;
  }
};

TEST(DriverTest, Discover) {
  // Only the three kNormal fakes are expected as finds; the kEmpty, kPassword and kBroken fakes
  // and the silent host are dropped.
  Fleet fleet({{"gen1-shellydimmer2-98CDAC0D01BB.json", FakeShelly::Mode::kNormal},
               {"gen2-shellyplusplugs-E86BEAEAA000.json", FakeShelly::Mode::kNormal},
               {"gen2-shellyplus2pm-shelly.json", FakeShelly::Mode::kNormal},
               {"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kEmpty},
               {"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kPassword},
               {"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kBroken}});
  ASSERT_EQ(fleet.fakes.size(), 6u);
  DriverOptions o;
  o.discovery_port = fleet.port;
  // Checks that Discover scans on a live context with its discovery port and the default 400ms
  // dial.
  o.scan = [&](const Context& ctx, int port, Duration dial) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_EQ(port, fleet.port);
    EXPECT_EQ(dial, 400ms);
    return fleet.Hosts();
  };
  Driver d(o);
  std::vector<core::Found> found = d.Discover(Context());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].driver, "shelly");
  EXPECT_EQ(found[0].host, "127.0.25.10");
  EXPECT_EQ(found[0].port, fleet.port);
  // The dimmer has no name of its own, so the name falls back to "Shelly " plus the model; its
  // auth flag adds the password note.
  EXPECT_EQ(found[0].name, "Shelly SHDM-2");
  EXPECT_EQ(found[0].model, "SHDM-2");
  EXPECT_EQ(found[0].note, kPasswordNote);
  EXPECT_EQ(found[1].name, "PlugS Plus");
  EXPECT_EQ(found[1].model, "PlusPlugS");
  EXPECT_EQ(found[1].note, "");
  EXPECT_EQ(found[2].name, "Shelly Plus 2PM");
  EXPECT_EQ(found[2].note, kPasswordNote);
  // Every fake, dropped ones included, got exactly one request for "/shelly": one probe per host
  // and no other path.
  for (const auto& f : fleet.fakes) EXPECT_EQ(f->Targets(), std::vector<std::string>{"/shelly"});
}

TEST(DriverTest, NoProbeAfterTheContextEnds) {
  Fleet fleet({{"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kNormal}});
  ASSERT_EQ(fleet.fakes.size(), 1u);
  Context ctx = Context().WithCancel();
  DriverOptions o;
  o.discovery_port = fleet.port;
  o.scan = [&](const Context&, int, Duration) {
    // Cancelling during the scan means the Done check stops the loop before the first probe.
    ctx.Cancel();  // the search ended while the scan ran
    return fleet.Hosts();
  };
  EXPECT_TRUE(Driver(o).Discover(ctx).empty());
  EXPECT_TRUE(fleet.fakes[0]->Targets().empty());
}

TEST(DriverTest, ARunningProbeEndsWithTheContext) {
  Fleet fleet({{"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kNormal},
               {"gen1-shellyplug-s-4022D88349C4.json", FakeShelly::Mode::kNormal}});
  ASSERT_EQ(fleet.fakes.size(), 2u);
  // Slow fakes keep a request open, so the first probe is still running when the context is
  // cancelled.
  for (const auto& f : fleet.fakes) f->http().SetSlow(true);
  Context ctx = Context().WithCancel();
  DriverOptions o;
  o.discovery_port = fleet.port;
  o.scan = [&](const Context&, int, Duration) { return fleet.Hosts(); };
  // Starts non-empty, so the empty check below proves Discover returned and its result was
  // assigned.
  std::vector<core::Found> found = {core::Found{}};
  std::jthread search([&] { found = Driver(o).Discover(ctx); });
  // Waits until the first fake holds one request, i.e. the first probe is in flight.
  ASSERT_TRUE(fleet.fakes[0]->http().AwaitHeld(1));
  ctx.Cancel();
  search.join();
  EXPECT_TRUE(found.empty());
  // After the cancelled probe the loop breaks, so the second fake is never asked.
  EXPECT_TRUE(fleet.fakes[1]->Targets().empty());
  for (const auto& f : fleet.fakes) f->http().SetSlow(false);
}

}  // namespace
}  // namespace tx::shelly
