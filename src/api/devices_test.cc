// Tests of the device, command, preset, discovery, driver-list and remote
// handlers, through the server's router with a real hub and fake drivers.
#include "api/devices.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "core/events.h"
#include "testing/apihandlers/handlers_fixture.h"

namespace tx::api {
namespace {

using ::testing::ElementsAre;
using testing::FakeScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::Eventually;

// Texts from the hub's checks; the handlers pass them on unchanged.
constexpr char kNotConnected[] =
    "this device isn't connected: it's not on the Wi-Fi you're on, or still being found";
constexpr char kBadHost[] = "enter an IP address like 192.168.1.20";
// Must match the text in devices.cc.
constexpr char kBadMAC[] =
    "that doesn't look like a MAC address (six pairs like 3C:5A:B4:12:34:56)";

// The device routes do not depend on the network watch.
class DeviceHandlerTest : public testutil::HandlerTest {
 protected:
  // With the network watch off, the routes are tested without any network state changing.
  DeviceHandlerTest() { watch_network_ = false; }
};

TEST_F(DeviceHandlerTest, AddDevice) {
  struct Case {
    std::string name;
    bool driver_registered;
    std::string body;
    int want_status;
    std::string want_id;     // for 200
    std::string want_error;  // prefix, for other statuses
    std::map<std::string, std::string> want_extra;
  };
  const std::vector<Case> cases = {
      {"no driver",
       false,
       R"({"driver":"lgtv","host":"1.2.3.4"})",
       400,
       "",
       "unknown device type \"lgtv\"",
       {}},
      {"unknown kind",
       true,
       R"({"driver":"lgtv","host":"1.2.3.4"})",
       400,
       "",
       "unknown device type \"lgtv\"",
       {}},
      {"empty host",
       true,
       R"({"driver":"fake","host":"  "})",
       400,
       "",
       "an IP address is needed",
       {}},
      {"bad host", true, R"({"driver":"fake","host":"a b"})", 400, "", kBadHost, {}},
      {"wrong type",
       true,
       R"({"driver":"fake","host":"tv.local","name":80})",
       400,
       "",
       "bad request body: ",
       {}},
      {"port of text",
       true,
       R"({"driver":"fake","host":"tv.local","port":"x"})",
       400,
       "",
       core::kBadPort,
       {}},
      {"port as text",
       true,
       R"({"driver":"fake","host":"tv.local","port":"80"})",
       400,
       "",
       core::kBadPort,
       {}},
      {"negative port",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":-1})",
       400,
       "",
       core::kBadPort,
       {}},
      {"port too big",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":65536})",
       400,
       "",
       core::kBadPort,
       {}},
      {"huge port",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":1e12})",
       400,
       "",
       core::kBadPort,
       {}},
      {"fraction port",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":80.5})",
       400,
       "",
       core::kBadPort,
       {}},
      {"highest port",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":65535})",
       200,
       "fake-10-0-0-5-65535",
       "",
       {}},
      {"port 0 is the default",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":0})",
       200,
       "fake-10-0-0-5",
       "",
       {}},
      {"null port is the default",
       true,
       R"({"driver":"fake","host":"10.0.0.5","port":null})",
       200,
       "fake-10-0-0-5",
       "",
       {}},
      {"NUL in the name",
       true,
       R"({"driver":"fake","host":"tv.local","name":"T\u0000V"})",
       400,
       "",
       "the name can't hold control characters",
       {}},
      {"escape in the name",
       true,
       R"({"driver":"fake","host":"tv.local","name":"T\u001bV"})",
       400,
       "",
       "the name can't hold control characters",
       {}},
      {"DEL in the name",
       true,
       R"({"driver":"fake","host":"tv.local","name":"TV\u007f"})",
       400,
       "",
       "the name can't hold control characters",
       {}},
      {"letters beyond ASCII",
       true,
       R"({"driver":"fake","host":"tv.local","name":"T\u00e9l\u00e9"})",
       200,
       "fake-tv-local",
       "",
       {}},
      {"not an object", true, R"(["fake"])", 400, "", "bad request body: ", {}},
      {"bad json", true, R"({"driver":)", 400, "", "bad request body: ", {}},
      {"own id ignored",
       true,
       R"({"id":"mine","driver":"fake","host":"tv.local"})",
       200,
       "fake-tv-local",
       "",
       {}},
      {"other port",
       true,
       R"({"driver":"fake","host":"tv.local","port":9000})",
       200,
       "fake-tv-local-9000",
       "",
       {}},
      {"login kept, rest dropped",
       true,
       R"({"driver":"fake","host":"tv.local","extra":{"user":"  bob ","password":"  ","token":"t","mac":"x"}})",
       200,
       "fake-tv-local",
       "",
       {{"user", "bob"}}},
      {"password trimmed",
       true,
       R"({"driver":"fake","host":"tv.local","extra":{"user":"bob","password":" pw "}})",
       200,
       "fake-tv-local",
       "",
       {{"password", "pw"}, {"user", "bob"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh hub and store for each case, so no stored device carries over to the next case.
    Reset();
    // "no driver" and "unknown kind" give the same text whether or not a fake driver is
    // registered.
    if (c.driver_registered) AddDriver();
    Start();
    Response r = Do("POST", "/api/v1/devices", c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      // WriteJSON ends every body with a newline.
      EXPECT_EQ(r.body, R"({"id":")" + c.want_id +
                            R"(","ok":true})"
                            "\n");
      std::optional<core::DeviceConfig> stored = Stored(c.want_id);
      ASSERT_TRUE(stored);
      // Only trimmed, non-blank login values are stored.
      EXPECT_EQ(stored->extra, c.want_extra);
      EXPECT_TRUE(hub_->Device(c.want_id));
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want_error));
      // A refused add must not store anything.
      EXPECT_TRUE(store_->Get().devices.empty());
    }
  }
}

TEST_F(DeviceHandlerTest, AddingTheSameDeviceAgainAnswersItsID) {
  AddDriver();
  Start();
  Response first = Do("POST", "/api/v1/devices", R"({"driver":"fake","host":"tv.local"})");
  Response again =
      Do("POST", "/api/v1/devices", R"({"driver":"fake","host":"tv.local","name":"Other"})");
  // The second add's other name does not change the answer: the same ID comes back.
  EXPECT_EQ(first.body, again.body);
  EXPECT_EQ(store_->Get().devices.size(), 1u);
}

TEST_F(DeviceHandlerTest, ListDevices) {
  auto driver = AddDriver();
  Start();
  std::string id = Add("tv.local");
  // Set straight in the store, to check that the listing reads the layout from there.
  ASSERT_TRUE(store_->Update([](core::Config& c) { c.remote = {.audio = "a1", .video = "v1"}; }));

  // Nobody looks yet: the poll loop's ticks poll nothing. (The clock is
  // stepped until a tick is over, whenever the loop began to wait.)
  for (int i = 0; i < 5 && hub_->PollStatsForTest().ticks == 0; ++i) {
    // Each step of 5 s moves the fake clock far enough for one tick, whenever the loop began to
    // wait.
    clock_.Advance(5s);
    Eventually([&] { return hub_->PollStatsForTest().ticks > 0; }, 500ms);
  }
  ASSERT_GT(hub_->PollStatsForTest().ticks, 0u);
  // No polls yet, because nobody has listed the devices.
  EXPECT_EQ(driver->log().Count("poll " + id), 0u);

  Response r = Do("GET", "/api/v1/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = Body(r);
  ASSERT_EQ(body["devices"].size(), 1u);
  EXPECT_EQ(body["devices"][0]["id"], id);
  EXPECT_EQ(body["devices"][0]["host"], "tv.local");
  EXPECT_TRUE(body["network"].is_object());
  EXPECT_TRUE(body["network"].contains("networks"));
  EXPECT_EQ(body["remote"], (Json{{"audio", "a1"}, {"video", "v1"}}));
  // Checks that the devices come first and that the record text is spliced in as the hub keeps it.
  EXPECT_THAT(r.body, StartsWith(R"({"devices":[{"id":")" + id + R"(","driver":"fake")"));

  // The listing keeps the hub polling (for 30 s: a tick the loop missed
  // while it was busy is made up within that time).
  bool polled = false;
  // After the listing, ticks poll the device; up to five steps allow for a tick the loop made up
  // late.
  for (int i = 0; i < 5 && !polled; ++i) {
    clock_.Advance(5s);
    polled = driver->log().AwaitCount("poll " + id, 1, 500ms);
  }
  EXPECT_TRUE(polled);
}

TEST_F(DeviceHandlerTest, PatchDevice) {
  using Strings = std::vector<std::string>;
  using Mac = std::optional<std::string>;
  // The name a device added on tv.local starts with.
  const std::string tv = "Fake tv.local";
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_error;  // prefix
    // What the record and the stored config show afterwards.
    std::string want_name;
    std::string want_room;
    bool want_hidden;
    Strings want_hidden_apps;
    std::string want_host;
    Mac want_mac;    // stored extra "mac"
    Json want_wake;  // caps.power.wake, null when absent
  };
  // Each refused case also carries fields that would be valid, such as a name, a host or a MAC, to
  // show that none of them is applied.
  const std::vector<Case> cases = {
      {"every meta field",
       R"({"name":" Big TV ","room":"Den","hidden":true,"hiddenApps":["a","b"]})", 200, "",
       "Big TV", "Den", true, Strings{"a", "b"}, "tv.local", Mac(), Json()},
      {"nulls change nothing",
       R"({"name":null,"room":null,"hidden":null,"host":null,"hiddenApps":null,"mac":null})", 200,
       "", tv, "", false, Strings{}, "tv.local", Mac(), Json()},
      {"host", R"({"host":" tv2.local "})", 200, "", "Fake tv2.local", "", false, Strings{},
       "tv2.local", Mac(), Json()},
      {"mac without separators", R"({"mac":"3C5AB4123456"})", 200, "", tv, "", false, Strings{},
       "tv.local", Mac("3c:5a:b4:12:34:56"), Json(true)},
      {"empty mac forgets the address", R"({"mac":""})", 200, "", tv, "", false, Strings{},
       "tv.local", Mac(""), Json(false)},
      {"bad host refuses the whole request", R"({"name":"X","host":"no such host!"})", 400,
       kBadHost, tv, "", false, Strings{}, "tv.local", Mac(), Json()},
      {"bad mac refuses the whole request", R"({"name":"X","host":"tv2.local","mac":"not a mac"})",
       400, kBadMAC, tv, "", false, Strings{}, "tv.local", Mac(), Json()},
      {"wrong type refuses the whole request",
       R"({"name":"X","host":"tv2.local","mac":"3C5AB4123456","hidden":"yes"})", 400,
       "bad request body: ", tv, "", false, Strings{}, "tv.local", Mac(), Json()},
      {"hidden apps must be text", R"({"room":"Den","hiddenApps":[1]})", 400,
       "bad request body: ", tv, "", false, Strings{}, "tv.local", Mac(), Json()},
      {"body that is no object", R"("Den")", 400, "bad request body: ", tv, "", false, Strings{},
       "tv.local", Mac(), Json()},
      {"control character in the name refuses the whole request",
       R"({"name":"Big\u0000TV","room":"Den","host":"tv2.local"})", 400,
       "the name can't hold control characters", tv, "", false, Strings{}, "tv.local", Mac(),
       Json()},
      {"control character in the room", R"({"room":"Den\u007f"})", 400,
       "the room can't hold control characters", tv, "", false, Strings{}, "tv.local", Mac(),
       Json()},
      {"surrounding white space is no control character", R"({"room":"\tDen\n"})", 200, "", tv,
       "Den", false, Strings{}, "tv.local", Mac(), Json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto driver = AddDriver();
    Start();
    std::string id = Add("tv.local");
    Response r = Do("PATCH", "/api/v1/devices/" + id, c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want_error));
    }
    std::optional<core::Device> d = hub_->Device(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, c.want_name);
    EXPECT_EQ(d->room, c.want_room);
    EXPECT_EQ(d->hidden, c.want_hidden);
    EXPECT_EQ(d->hidden_apps, c.want_hidden_apps);
    // A missing power capability or wake key both read as null.
    Json wake = d->caps.contains("power") ? d->caps["power"].value("wake", Json()) : Json();
    EXPECT_EQ(wake, c.want_wake);
    std::optional<core::DeviceConfig> stored = Stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->host, c.want_host);
    auto mac = stored->extra.find("mac");
    // An empty MAC is stored as "" rather than removed, which is different from nullopt.
    EXPECT_EQ(mac == stored->extra.end() ? std::nullopt : std::optional(mac->second), c.want_mac);
    if (c.want_status != 200) {
      // A refused request stores no meta and never reattaches the driver to the new host.
      EXPECT_FALSE(store_->Get().meta.contains(id));
      EXPECT_EQ(driver->log().Count("attach " + id + " tv2.local"), 0u);
    }
    if (c.want_host != "tv.local") {
      // A host change makes the driver attach to the new host.
      EXPECT_TRUE(driver->log().AwaitCount("attach " + id + " " + c.want_host, 1));
    }
  }
}

TEST_F(DeviceHandlerTest, PatchUnknownDevice) {
  AddDriver();
  Start();
  // With a name, or with a MAC, the answer is 404 from the meta step.
  Response r = Do("PATCH", "/api/v1/devices/nope", R"({"name":"X"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such device");
  r = Do("PATCH", "/api/v1/devices/nope", R"({"mac":"3C5AB4123456"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such device");
  // With a host, SetHost's error goes out first, so the status is 400 with the same text.
  r = Do("PATCH", "/api/v1/devices/nope", R"({"host":"tv.local"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorText(r), "no such device");
  EXPECT_TRUE(store_->Get().meta.empty());
}

TEST_F(DeviceHandlerTest, PatchMacOfZoneIsStoredOnItsDevice) {
  // The fake driver also publishes a zone record, with ID id + "-zone2", that names the device as
  // its parent.
  AddDriver(FakeScript{.sub_records = {"zone2"}});
  Start();
  std::string id = Add("tv.local");
  std::string zone = id + "-zone2";
  ASSERT_TRUE(Eventually([&] { return hub_->Device(zone).has_value(); }));
  // Dashes are accepted and normalized to colons.
  Response r = Do("PATCH", "/api/v1/devices/" + zone, R"({"mac":"3c-5a-b4-12-34-56"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The address goes to the parent device, not to the zone.
  EXPECT_EQ(Stored(id)->extra.at("mac"), "3c:5a:b4:12:34:56");
  // What the running instance reads through the hub.
  EXPECT_EQ(hub_->Extras(id).at("mac"), "3c:5a:b4:12:34:56");
  // The wake flag goes on the zone that was patched.
  EXPECT_EQ(hub_->Device(zone)->caps["power"]["wake"], true);
}

TEST_F(DeviceHandlerTest, DeleteDevice) {
  auto driver = AddDriver();
  Start();
  std::string id = Add("tv.local");
  Response r = Do("DELETE", "/api/v1/devices/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(hub_->Device(id));
  EXPECT_FALSE(Stored(id));
  // Removing the device closes its driver instance once.
  EXPECT_EQ(driver->log().Count("close " + id), 1u);

  r = Do("DELETE", "/api/v1/devices/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such device");
}

TEST_F(DeviceHandlerTest, DeviceDebug) {
  AddDriver(FakeScript{.debug_text = "last notes"});
  Start();
  std::string id = Add("tv.local");
  Response r = Do("GET", "/api/v1/devices/" + id + "/debug");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string text = json::GetString(Body(r), "text");
  // "dev" is the fixture server's version; the dump starts after the blank line.
  EXPECT_THAT(text, StartsWith("Tarnix hub dev\n\nDevice state:\n"));
  EXPECT_THAT(text, HasSubstr("\"id\": \"" + id + "\""));
  EXPECT_TRUE(EndsWith(text, "\nlast notes"));

  r = Do("GET", "/api/v1/devices/nope/debug");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorText(r), "no such device");
}

TEST_F(DeviceHandlerTest, Command) {
  struct Case {
    std::string name;
    std::string target;  // after the device's ID
    std::string body;
    std::optional<Error> driver_error;
    int want_status;
    std::string want_error;   // prefix
    std::string want_logged;  // the command the driver got, "" for none
  };
  // The capability is passed as the path writes it: "/Volume" reaches the driver as "Volume".
  // "/presets" with POST is a command like any other.
  const std::vector<Case> cases = {
      {"done", "/volume", R"({"action":"up"})", std::nullopt, 200, "", "volume.up"},
      {"capability as written", "/Volume", R"({"action":"up"})", core::ErrUnsupported(), 400,
       "this device doesn't support that", "Volume.up"},
      {"wrapped refusal", "/volume", R"({"action":"up"})", Wrapf(core::ErrUnsupported(), "volume"),
       400, "volume: this device doesn't support that", "volume.up"},
      {"driver failure", "/power", R"({"action":"on"})", Error("not answering"), 502,
       "not answering", "power.on"},
      {"empty object", "/volume", "{}", std::nullopt, 400, "action missing", ""},
      {"empty body", "/volume", "", std::nullopt, 400, "action missing", ""},
      {"capability from the path only", "/volume", R"({"cap":"power","action":""})", std::nullopt,
       400, "action missing", ""},
      {"action of the wrong type", "/volume", R"({"action":1})", std::nullopt, 400,
       "bad request body: ", ""},
      {"presets is a capability here", "/presets", R"({"action":"x"})", std::nullopt, 200, "",
       "presets.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The fake driver answers commands with the scripted error, or with success when there is
    // none.
    auto driver = AddDriver(FakeScript{.command_error = c.driver_error});
    Start();
    std::string id = Add("tv.local");
    Response r = Do("POST", "/api/v1/devices/" + id + c.target, c.body);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    if (c.want_status == 200) {
      Json body = Body(r);
      EXPECT_EQ(body["ok"], true);
      EXPECT_EQ(body["device"]["id"], id);
      EXPECT_THAT(r.body, StartsWith("{\"device\":{\"id\":"));
    } else {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want_error));
    }
    // Refused before the driver, so no command may show up in its log.
    if (c.want_logged.empty()) {
      for (const std::string& e : driver->log().Entries())
        EXPECT_FALSE(tx::StartsWith(e, "command"));
    } else {
      EXPECT_EQ(driver->log().Count("command " + id + " " + c.want_logged), 1u);
    }
  }
}

TEST_F(DeviceHandlerTest, CommandValueAndAnsweredRecord) {
  core::Command got;
  AddDriver(FakeScript{.caps = Json{{"volume", {{"level", 10}}}},
                       .on_command = [&](testing::FakeInstance& inst, const std::string& id,
                                         const core::Command& cmd) -> Status {
                         got = cmd;
                         // Changing the capability during the command shows that the answer holds
                         // the record as it is after the command.
                         inst.hub().SetCap(id, "volume", Json{{"level", cmd.value}});
                         return {};
                       }});
  Start();
  std::string id = Add("tv.local");
  Response r = Do("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"set","value":25})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(got.cap, "volume");
  EXPECT_EQ(got.action, "set");
  EXPECT_EQ(got.value, 25.0);
  EXPECT_EQ(Body(r)["device"]["caps"]["volume"]["level"], 25);
  // The record as the hub holds it, in its published form.
  EXPECT_EQ(r.body,
            "{\"device\":" + json::Write(core::ToJson(*hub_->Device(id))) + ",\"ok\":true}\n");
}

TEST_F(DeviceHandlerTest, CommandToMissingOrDetachedDevice) {
  AddDriver();
  // Stored on a network the computer is not on: never attached.
  StoreDevice(core::DeviceConfig{"fake-10-99-0-5", "fake", "10.99.0.5", 0, "", {}});
  Start();
  ASSERT_TRUE(hub_->Device("fake-10-99-0-5"));
  ASSERT_FALSE(hub_->Attached("fake-10-99-0-5"));

  Response r = Do("POST", "/api/v1/devices/fake-10-99-0-5/power", R"({"action":"on"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ErrorText(r), kNotConnected);

  // An unknown ID also gets 502, because the hub's error is not ErrUnsupported.
  r = Do("POST", "/api/v1/devices/nope/power", R"({"action":"on"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(ErrorText(r), "no such device");
}

TEST_F(DeviceHandlerTest, Discover) {
  auto driver = AddDriver(
      FakeScript{.finds = {core::Found{"", "tv.local", 8080, "Den TV", "", false, ""},
                           core::Found{"", "10.0.0.9", 8080, "New TV", "X1", false, ""}}});
  // Two interfaces, giving the two subnets in the answer.
  facts_ = testutil::FakeFacts({{192, 168, 1, 20}, {10, 0, 0, 2}});
  Start();
  // Adding tv.local marks that find as added in the answer.
  Add("tv.local");
  Response r = Do("POST", "/api/v1/discover");
  ASSERT_EQ(r.status, 200) << r.body;
  // The new find comes first and the added one after; empty fields are left out of each entry.
  EXPECT_EQ(r.body, R"({"found":[{"driver":"fake","host":"10.0.0.9","port":8080,"name":"New TV",)"
                    R"("model":"X1","added":false},{"driver":"fake","host":"tv.local","port":8080,)"
                    R"("name":"Den TV","added":true}],"subnets":["192.168.1.","10.0.0."]})"
                    "\n");
  EXPECT_EQ(driver->log().Count("discover fake"), 1u);
  EXPECT_EQ(store_->Get().devices.size(), 1u);  // nothing is stored
}

TEST_F(DeviceHandlerTest, DiscoverEndsWithTheRequest) {
  // The fake search runs until it is stopped.
  auto driver = AddDriver(FakeScript{.discover_until_done = true});
  Start();
  std::stop_source stop;
  std::atomic<bool> done{false};
  Response res;
  std::jthread request([&] {
    Request req;
    req.method = "POST";
    req.target = "/api/v1/discover";
    req.remote_ip = testutil::kOwnerIP;
    req.headers.emplace("Host", "127.0.0.1:8765");
    // The handler is called directly, so the test holds the stop source and can cancel the
    // request.
    req.stop = stop.get_token();
    handler_(req, res);
    done = true;
  });
  // Stop only once the search has started.
  ASSERT_TRUE(driver->log().AwaitCount("discover fake", 1));
  stop.request_stop();
  bool ended = Eventually([&] { return done.load(); });
  // Moving the clock past the hub's limit lets the thread end even if the stop was ignored.
  if (!ended) clock_.Advance(10s);  // past the hub's own limit, so the test ends
  request.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(res.status, 200);
  // A stopped search still answers 200 with what it found, which is nothing here.
  EXPECT_EQ(Body(res)["found"], Json::array());
}

TEST_F(DeviceHandlerTest, DriversListAndroidTVLast) {
  AddDriver(FakeScript{
      .kind = "androidtv", .label = "Android TV (developer mode)", .default_port = 5555});
  AddDriver(FakeScript{.kind = "googletv", .label = "Google TV", .default_port = 6466});
  AddDriver(FakeScript{.kind = "wiz", .label = "WiZ", .default_port = 38899});
  Start();
  Response r = Do("GET", "/api/v1/drivers");
  ASSERT_EQ(r.status, 200);
  // androidtv was registered first but is listed last, and the other two keep their order.
  EXPECT_EQ(r.body, R"({"drivers":[{"kind":"googletv","label":"Google TV","port":6466},)"
                    R"({"kind":"wiz","label":"WiZ","port":38899},)"
                    R"j({"kind":"androidtv","label":"Android TV (developer mode)","port":5555}]})j"
                    "\n");
}

TEST_F(DeviceHandlerTest, PutRemote) {
  Start();
  // Subscribed before the PUT so the "remote" event can't be missed.
  std::shared_ptr<core::Subscription> sub = hub_->Subscribe();
  // IDs are not checked against devices; any text is stored.
  Response r = Do("PUT", "/api/v1/remote", R"({"audio":"onkyo-1","video":"no-such-id"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  core::RemoteLayout stored = store_->Get().remote;
  EXPECT_EQ(stored.audio, "onkyo-1");
  EXPECT_EQ(stored.video, "no-such-id");
  std::optional<core::Event> e;
  ASSERT_TRUE(Eventually([&] {
    // Drains every queued event and keeps the last "remote" one.
    while (auto got = sub->queue().TryPop()) {
      if (got->type == "remote") e = got;
    }
    return e.has_value();
  }));
  EXPECT_EQ(json::Write(*e->data), R"({"audio":"onkyo-1","video":"no-such-id"})");

  // A layout replaces the whole stored one.
  Do("PUT", "/api/v1/remote", R"({"video":"tv"})");
  // The later PUT had no audio, so audio is now empty.
  EXPECT_EQ(store_->Get().remote.audio, "");
  EXPECT_EQ(store_->Get().remote.video, "tv");

  r = Do("PUT", "/api/v1/remote", R"({"audio":3})");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(ErrorText(r), StartsWith("bad request body: "));
  // A wrong type leaves the stored layout as it was.
  EXPECT_EQ(store_->Get().remote.video, "tv");
}

// A preset list body with `n` presets named p0, p1, ...
std::string Presets(int n) {
  std::string out = R"({"presets":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Double braces are literal braces for fmt; preset i is {"name":"p<i>","values":{"v":<i>}}.
    out += fmt::format(R"({{"name":"p{}","values":{{"v":{}}}}})", i, i);
  }
  return out + "]}";
}

TEST_F(DeviceHandlerTest, PutPresetsRefusals) {
  // 40 characters of two bytes each, 80 bytes in all, to show that names are counted by character.
  const std::string two_byte_40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "é";
    return s;
  }();
  // n opening brackets and then n closing ones, so the value is n lists deep.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want;  // the error, or the answered body
  };
  const std::vector<Case> cases = {
      {"30 presets", Presets(30), 200, ""},
      {"31 presets", Presets(31), 400, "that's a lot of presets: 30 at most"},
      {"empty name", R"({"presets":[{"name":"  ","values":1}]})", 400,
       "give each preset a name (40 letters at most)"},
      {"absent name", R"({"presets":[{"values":1}]})", 400,
       "give each preset a name (40 letters at most)"},
      {"40 letters of two bytes", R"({"presets":[{"name":")" + two_byte_40 + R"(","values":1}]})",
       200, ""},
      {"41 letters", R"({"presets":[{"name":")" + two_byte_40 + R"(x","values":1}]})", 400,
       "give each preset a name (40 letters at most)"},
      {"control character in a name", R"({"presets":[{"name":"Mo\u0007vie","values":1}]})", 400,
       "give each preset a name (40 letters at most)"},
      {"same name in other case",
       R"({"presets":[{"name":"Movie","values":1},{"name":"movie  ","values":2}]})", 400,
       "two presets are called movie"},
      {"absent values", R"({"presets":[{"name":"Movie"}]})", 400, "preset Movie isn't valid"},
      {"values too long",
       R"({"presets":[{"name":" Movie ","values":")" + std::string(4095, 'x') + R"("}]})", 400,
       "preset Movie isn't valid"},
      {"values of 4096 bytes",
       R"({"presets":[{"name":"Movie","values":")" + std::string(4094, 'x') + R"("}]})", 200, ""},
      {"first failure decides", R"({"presets":[{"name":"A"},{"name":""}]})", 400,
       "preset A isn't valid"},
      {"not a list", R"({"presets":{"name":"A"}})", 400, "bad request body: "},
      {"entry not an object", R"({"presets":[3]})", 400, "bad request body: "},
      {"name not text", R"({"presets":[{"name":3,"values":1}]})", 400, "bad request body: "},
      {"body too large",
       R"({"presets":[{"name":"A","values":")" + std::string(70000, 'x') + R"("}]})", 400,
       "bad request body: "},
      {"values nested 16 deep", R"({"presets":[{"name":"A","values":)" + nested(16) + "}]}", 200,
       ""},
      {"values nested 17 deep", R"({"presets":[{"name":"A","values":)" + nested(17) + "}]}", 400,
       "preset A isn't valid"},
      {"body nested past what is read",
       R"({"presets":[{"name":"A","values":)" + nested(20000) + "}]}", 400,
       "bad request body: JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Start();
    // An "Old" preset is stored first, so each refused case can show that it was not replaced.
    ASSERT_TRUE(store_->Update([](core::Config& cfg) {
      cfg.presets["dev"] = {core::Preset{.name = "Old", .values = json::Raw("1")}};
    }));
    Response r = Do("PUT", "/api/v1/devices/dev/presets", c.body);
    // Only the start of the answer is logged, since some bodies are very large.
    EXPECT_EQ(r.status, c.want_status) << r.body.substr(0, 200);
    if (c.want_status != 200) {
      EXPECT_THAT(ErrorText(r), StartsWith(c.want));
      ASSERT_EQ(store_->Get().presets.at("dev").size(), 1u);
      EXPECT_EQ(store_->Get().presets.at("dev")[0].name, "Old");
    } else {
      EXPECT_NE(store_->Get().presets.at("dev")[0].name, "Old");
    }
  }
}

TEST_F(DeviceHandlerTest, PresetsKeepTheTextSent) {
  Start();
  // Spacing, 1.50, 1e2 and an escaped quote and brace inside a string, all of which re-encoding
  // would change or that could confuse the scanner.
  const std::string values = R"({ "b": 1.50, "a": [1e2, "x\"}<"], "c": {"d": null} })";
  // The name comes after values and text follows the body, to check spans and order.
  Response r = Do("PUT", "/api/v1/devices/onkyo-1/presets",
                  R"({"presets": [ {"values": )" + values +
                      R"(, "name": "  Late night "}, {"name":"Loud","values":0.10}]} trailing)");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want =
      R"({"presets":[{"name":"Late night","values":{"b":1.50,"a":[1e2,"x\"}\u003c"],"c":{"d":null}}},)"
      R"({"name":"Loud","values":0.10}]})"
      "\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(Do("GET", "/api/v1/devices/onkyo-1/presets").body, want);

  // The settings file keeps the text too.
  Result<std::string> file = fs::ReadFile(store_->Path());
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("1.50"));
  EXPECT_THAT(*file, HasSubstr("1e2"));
}

TEST_F(DeviceHandlerTest, PresetsOfADevice) {
  Start();
  // Any ID is accepted, also one of no device.
  Response r = Do("GET", "/api/v1/devices/nothing/presets");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"presets\":[]}\n");

  ASSERT_EQ(Do("PUT", "/api/v1/devices/dev/presets", Presets(2)).status, 200);
  ASSERT_EQ(Do("PUT", "/api/v1/devices/dev/presets", Presets(1)).status, 200);  // later one holds
  EXPECT_EQ(Do("GET", "/api/v1/devices/dev/presets").body,
            R"({"presets":[{"name":"p0","values":{"v":0}}]})"
            "\n");

  // An empty list removes the device's entry.
  r = Do("PUT", "/api/v1/devices/dev/presets", R"({"presets":[]})");
  // An empty list answers an empty list and erases the entry.
  EXPECT_EQ(r.body, "{\"presets\":[]}\n");
  EXPECT_FALSE(store_->Get().presets.contains("dev"));
  EXPECT_EQ(Do("GET", "/api/v1/devices/dev/presets").body, "{\"presets\":[]}\n");
  ASSERT_EQ(Do("PUT", "/api/v1/devices/dev/presets", Presets(1)).status, 200);
  // A body without "presets" erases the entry too.
  EXPECT_EQ(Do("PUT", "/api/v1/devices/dev/presets", "{}").body, "{\"presets\":[]}\n");
  EXPECT_FALSE(store_->Get().presets.contains("dev"));
}

TEST_F(DeviceHandlerTest, FailedSavesAreAnsweredAndTheChangeHolds) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;  // after /api/v1/; "{id}" is the device's ID
    std::string body;
    // Whether the change holds in memory.
    std::function<bool(const std::string& id)> held;
  };
  const std::vector<Case> cases = {
      {"rename", "PATCH", "devices/{id}", R"({"name":"Big TV"})",
       [&](const std::string& id) { return hub_->Device(id)->name == "Big TV"; }},
      {"hide", "PATCH", "devices/{id}", R"({"hidden":true})",
       [&](const std::string& id) { return hub_->Device(id)->hidden; }},
      {"mac", "PATCH", "devices/{id}", R"({"mac":"3c:5a:b4:12:34:56"})",
       [&](const std::string& id) { return hub_->Extras(id)["mac"] == "3c:5a:b4:12:34:56"; }},
      {"remove", "DELETE", "devices/{id}", "",
       [&](const std::string& id) { return !hub_->Device(id) && !Stored(id); }},
      {"remote layout", "PUT", "remote", R"({"audio":"{id}"})",
       [&](const std::string& id) { return store_->Get().remote.audio == id; }},
      {"presets", "PUT", "devices/{id}/presets", Presets(1),
       [&](const std::string& id) { return store_->Get().presets.contains(id); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AddDriver();
    Start();
    std::string id = Add("tv.local");
    // A folder where the save's companion file goes makes every save fail.
    std::filesystem::create_directory(store_->Path() + ".tmp");
    // The text the add answers for the same failure.
    Response added = Do("POST", "/api/v1/devices", R"({"driver":"fake","host":"other.local"})");
    // The add's failed-save text is what every other route must answer.
    ASSERT_EQ(added.status, 400);
    ASSERT_FALSE(ErrorText(added).empty());

    // Replaces every "{id}" with the added device's ID.
    auto fill = [&](std::string text) {
      for (size_t at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) {
        text.replace(at, 4, id);
      }
      return text;
    };
    Response r = Do(c.method, "/api/v1/" + fill(c.path), fill(c.body));
    EXPECT_EQ(r.status, 400) << r.body;
    // Every route answers a failed save with the same status and text as the add.
    EXPECT_EQ(ErrorText(r), ErrorText(added));
    // The change still holds in memory even though the save failed.
    EXPECT_TRUE(c.held(id));
  }
}

TEST_F(DeviceHandlerTest, RequestsAtOnce) {
  AddDriver();
  Start();
  std::string id = Add("tv.local");
  std::atomic<int> failures{0};
  auto expect_ok = [&](const Response& r) {
    if (r.status != 200) failures.fetch_add(1);
  };
  std::vector<std::jthread> threads;
  // Four threads, each sending 25 rounds of the mixed requests at the same device.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        expect_ok(Do("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"up"})"));
        expect_ok(Do("GET", "/api/v1/devices"));
        expect_ok(Do("PATCH", "/api/v1/devices/" + id, fmt::format(R"({{"name":"TV {}"}})", t)));
        expect_ok(Do("PUT", "/api/v1/devices/" + id + "/presets", Presets(t + 1)));
        expect_ok(Do("GET", "/api/v1/devices/" + id + "/presets"));
        // The network search route runs alongside the device routes.
        expect_ok(Do("POST", "/api/v1/network/search"));
      }
    });
  }
  // Clearing the jthreads joins them, so every request has ended.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  // One of the lists that were sent is stored whole.
  size_t n = store_->Get().presets.at(id).size();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 4u);
}

TEST(PresetValueTexts, Spans) {
  using Texts = std::vector<std::optional<std::string>>;
  struct Case {
    std::string name;
    std::string body;
    std::optional<Texts> want;
  };
  // "spans" has spacing before the object, an entry without values and a non-object entry; those
  // two give nullopt.
  const std::vector<Case> cases = {
      {"none", R"({"other":[1]})", std::nullopt},
      {"null list", R"({"presets":null})", std::nullopt},
      {"empty", R"({"presets":[]})", Texts{}},
      {"spans",
       "\xEF\xBB\xBF "
       R"({"presets":[{"values":[1, {"a":"]}"}]},{"name":"x"},3]})",
       Texts{R"([1, {"a":"]}"}])", std::nullopt, std::nullopt}},
      {"escaped key", R"({"pre\u0073ets":[{"values" : "a\\\"b" }]})", Texts{R"("a\\\"b")"}},
      {"last key holds", R"({"presets":[{"values":1}],"presets":[{"values":2,"values":true}]})",
       Texts{"true"}},
      {"later null list", R"({"presets":[{"values":1}],"presets":null})", std::nullopt},
      {"not an object", R"([{"presets":[]}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is valid JSON, as the function requires.
    EXPECT_EQ(PresetValueTexts(c.body), c.want);
  }
}

}  // namespace
}  // namespace tx::api
