// The running program, checked from the outside over its JSON API: a device
// type that is not built in is refused; the fake receiver is added, watched
// on the live event stream and driven by a volume command and by a stored
// activity; "All off" with a TV and the receiver leaves both off (also when
// the TV's link switched the receiver off before its own step), passes
// over a TV that needs pairing, and leaves the CEC guard undoing what only
// the TV's link does; the title look-up answers from the fake title
// services; the sleep timer refuses a length out of range.
//
// Each test starts the program on a free loopback port with a data folder of
// its own and talks to it as the owner (from 127.0.0.1, "Host: localhost",
// no Origin). Meant to run inside an isolated network namespace (the test
// runner's), where loopback hosts are the only ones and always present.
//
// Thread safety: the tests use the fakes' own locking; everything else runs
// on the test's thread.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/lgtv/fake_tv.h"
#include "testing/lookup/fake_lookup.h"
#include "testing/onkyo/fake_receiver.h"
#include "testing/program/hub_program.h"
#include "testing/roku/fake_roku.h"
#include "testing/shelly/fake_shelly.h"

extern char** environ;

namespace tx {
namespace {

using api::testclient::Answer;
using std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);

using testing::Eventually;
using Program = testing::HubProgram;

// The record `id` of a GET /api/v1/devices answer.
std::optional<Json> Record(const Json& list, const std::string& id) {
  if (!list.is_object() || !list.contains("devices")) return std::nullopt;
  for (const Json& d : list["devices"]) {
    if (d.value("id", "") == id) return d;
  }
  return std::nullopt;
}

// The value at `path` (object keys) inside `j`, or null.
Json At(const Json& j, std::initializer_list<const char*> path) {
  const Json* at = &j;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return Json();
    at = &(*at)[key];
  }
  return *at;
}

// A fake started with `options`; null, failing the test, when it cannot
// start.
template <typename Fake, typename Options>
std::unique_ptr<Fake> Started(const Options& options) {
  auto fake = Fake::Start(options);
  EXPECT_TRUE(fake.has_value()) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

// Whether a device record shows the device online and on.
bool ShowsOn(const Json& record) {
  return record.value("online", false) && At(record, {"caps", "power", "on"}) == true;
}

// Adds a device over the API; returns its ID ("" when refused).
std::string AddDevice(const Program& hub, const std::string& driver, const std::string& host,
                      int port) {
  Answer add =
      hub.Call("POST", "/api/v1/devices",
               fmt::format(R"({{"driver":"{}","host":"{}","port":{}}})", driver, host, port));
  EXPECT_EQ(add.status, 200) << add.body;
  return add.status == 200 ? add.json().value("id", "") : "";
}

// The state of the running or last activity, once it has ended.
std::optional<Json> EndedActivity(const Program& hub, const std::string& id) {
  Json state;
  bool ended = Eventually([&] {
    state = At(hub.Call("GET", "/api/v1/activities").json(), {"running"});
    return state.value("id", "") == id && !state.value("running", true);
  });
  if (!ended) return std::nullopt;
  return state;
}

// One server-sent event.
struct Frame {
  std::string type;
  Json data;
};

// GET /api/v1/events read as a raw stream, as `curl -N` shows it: the
// chunks of the answer joined, cut into frames at each blank line;
// comments (the keep-alives) are passed over.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(api::testclient::Dial(port)) {
    api::testclient::SendAll(
        fd_, "GET /api/v1/events HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
  }
  ~EventStream() {
    if (fd_ >= 0) close(fd_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The answer's status line and headers, once they have come.
  std::string Head() {
    ReadUntil([&] { return !head_.empty(); });
    return head_;
  }

  // The next frame, or nothing when none comes in time.
  std::optional<Frame> Next() {
    std::optional<Frame> frame;
    ReadUntil([&] {
      frame = Pop();
      return frame.has_value();
    });
    return frame;
  }

  // Reads frames until one satisfies `match`; returns it, or nothing when
  // none comes in time. The frames passed over are kept in seen().
  std::optional<Frame> NextWhere(const std::function<bool(const Frame&)>& match) {
    std::optional<Frame> found;
    ReadUntil([&] {
      while (std::optional<Frame> f = Pop()) {
        seen_.push_back(f->type + " " + f->data.dump());
        if (match(*f)) {
          found = std::move(f);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string seen() const {
    std::string all;
    for (const std::string& s : seen_) all += s + "\n";
    return all;
  }

 private:
  // Reads from the socket until `done` holds, the stream ends or the
  // patience runs out.
  void ReadUntil(const std::function<bool()>& done) {
    auto end = steady_clock::now() + kPatience;
    while (!done()) {
      if (fd_ < 0 || steady_clock::now() > end) return;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd_);
        fd_ = -1;
        continue;
      }
      wire_.append(buf, static_cast<size_t>(n));
      Decode();
    }
  }

  // Moves what has come from the wire into the head and the text.
  void Decode() {
    if (head_.empty()) {
      size_t end = wire_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = wire_.substr(0, end + 2);
      wire_.erase(0, end + 4);
    }
    for (;;) {
      size_t eol = wire_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = std::stoul(wire_.substr(0, eol), nullptr, 16);
      if (wire_.size() < eol + 2 + size + 2) return;
      text_ += wire_.substr(eol + 2, size);
      wire_.erase(0, eol + 2 + size + 2);
    }
  }

  // The first whole frame of the text that is not a comment.
  std::optional<Frame> Pop() {
    for (;;) {
      size_t end = text_.find("\n\n");
      if (end == std::string::npos) return std::nullopt;
      std::string block = text_.substr(0, end);
      text_.erase(0, end + 2);
      if (block.starts_with(":")) continue;
      Frame f;
      std::string data;
      for (const std::string& line : Split(block, "\n")) {
        if (line.starts_with("event: ")) f.type = line.substr(7);
        if (line.starts_with("data: ")) data += line.substr(6);
      }
      auto parsed = json::Parse(data);
      f.data = parsed ? *parsed : Json();
      return f;
    }
  }

  int fd_ = -1;
  std::string wire_;  // bytes not decoded yet
  std::string head_;
  std::string text_;  // the decoded body not cut into frames yet
  std::vector<std::string> seen_;
};

TEST(HubEndToEndTest, UnknownDeviceTypeIsRefused) {
  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Answer add = hub.Call("POST", "/api/v1/devices", R"({"driver":"toaster","host":"1.2.3.4"})");
  EXPECT_EQ(add.status, 400);
  EXPECT_EQ(add.body, "{\"error\":\"unknown device type \\\"toaster\\\"\"}\n");
  Answer list = hub.Call("GET", "/api/v1/devices");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["devices"], Json::array());
}

// Every built-in driver, with its label and default port, in the order
// of the add-device list: the developer-mode Android TV last. A stored
// device of each, on no network the computer is on, shows the family of
// its driver until it is attached.
TEST(HubEndToEndTest, EveryDriverIsListed) {
  struct Want {
    std::string kind, label;
    int port;
    std::string family;
  };
  const std::vector<Want> want = {
      {"googletv", "Android TV / Google TV", 6466, "tv"},
      {"kodi", "Kodi media center", 8080, "player"},
      {"lgtv", "LG TV (webOS)", 3000, "tv"},
      {"onkyo", "Onkyo / Pioneer / Integra receiver", 60128, "receiver"},
      {"roku", "Roku player / Roku TV", 8060, "player"},
      {"samsungtv", "Samsung TV (Tizen, 2016+)", 8002, "tv"},
      {"shelly", "Shelly plug, switch or dimmer", 80, "other"},
      {"sonos", "Sonos speaker", 1400, "speaker"},
      {"wiz", "WiZ light or plug", 38899, "other"},
      {"androidtv", "Android TV (developer mode)", 5555, "tv"},
  };
  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up());
  Answer got = hub.Call("GET", "/api/v1/drivers");
  ASSERT_EQ(got.status, 200) << got.body;
  const Json drivers = got.json().value("drivers", Json::array());
  ASSERT_EQ(drivers.size(), want.size()) << got.body;
  Json stored = Json::array();
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].kind);
    EXPECT_EQ(drivers[i],
              (Json{{"kind", want[i].kind}, {"label", want[i].label}, {"port", want[i].port}}));
    stored.push_back({{"id", "d-" + want[i].kind},
                      {"driver", want[i].kind},
                      {"host", fmt::format("10.99.0.{}", i + 1)}});
  }
  {
    std::ofstream file(hub.dir() + "/hub.json", std::ios::trunc);
    file << Json{{"devices", stored}}.dump();
  }
  hub.Restart();
  ASSERT_TRUE(hub.Up());
  for (const Want& w : want) {
    SCOPED_TRACE(w.kind);
    Json d = hub.DeviceRecord("d-" + w.kind);
    EXPECT_EQ(d.value("kind", ""), w.family) << d.dump();
    EXPECT_FALSE(d.value("online", true));
  }
}

TEST(HubEndToEndTest, ReceiverOnTheEventStreamAndDrivenByAnActivity) {
  // A free port rather than the receivers' usual one, so other tests'
  // receivers on 127.0.0.2 do not get in the way.
  testing::FakeReceiverOptions options;
  options.addr = "127.0.0.2";
  options.port = 0;
  auto fake = testing::FakeReceiver::Start(options);
  ASSERT_TRUE(fake.has_value()) << fake.error().message();
  testing::FakeReceiver& receiver = **fake;

  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  Answer add = hub.Call(
      "POST", "/api/v1/devices",
      fmt::format(R"({{"driver":"onkyo","host":"127.0.0.2","port":{}}})", receiver.port()));
  ASSERT_EQ(add.status, 200) << add.body;
  const std::string id = add.json().value("id", "");
  const std::string zone2 = id + "-zone2";
  ASSERT_EQ(id, fmt::format("onkyo-127-0-0-2-{}", receiver.port()));  // not the usual port
  Json list;
  ASSERT_TRUE(Eventually([&] {
    list = hub.Call("GET", "/api/v1/devices").json();
    auto main = Record(list, id);
    auto z2 = Record(list, zone2);
    return main && z2 && main->value("online", false) &&
           At(*main, {"caps", "volume", "level"}) == 20 &&
           At(*z2, {"caps", "power", "on"}) == false;
  })) << list.dump();

  // The stream starts with the snapshot, which already has the receiver.
  EventStream events(hub.port());
  std::string head = events.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  std::optional<Frame> snapshot = events.Next();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->type, "snapshot");
  ASSERT_TRUE(snapshot->data.contains("devices")) << snapshot->data.dump();
  EXPECT_TRUE(Record(snapshot->data, id).has_value()) << snapshot->data.dump();
  for (const char* key : {"activity", "network", "remote", "timer"}) {
    EXPECT_TRUE(snapshot->data.contains(key)) << key;
  }

  // A volume command: 40 goes out as 80 half steps, and the new level comes
  // as a "device" event.
  Answer vol =
      hub.Call("POST", "/api/v1/devices/" + id + "/volume", R"({"action":"set","value":40})");
  EXPECT_EQ(vol.status, 200) << vol.body;
  EXPECT_TRUE(receiver.AwaitMessage("MVL50"));
  std::optional<Frame> change = events.NextWhere([&](const Frame& f) {
    return f.type == "device" && f.data.value("id", "") == id &&
           At(f.data, {"caps", "volume", "level"}) == 40;
  });
  EXPECT_TRUE(change.has_value()) << events.seen();

  // Switched off, so that the activity's first step has something to do.
  Answer off = hub.Call("POST", "/api/v1/devices/" + id + "/power", R"({"action":"off"})");
  ASSERT_EQ(off.status, 200) << off.body;
  ASSERT_TRUE(Eventually([&] {
    auto main = Record(hub.Call("GET", "/api/v1/devices").json(), id);
    return main && At(*main, {"caps", "power", "on"}) == false;
  }));

  Answer stored = hub.Call("PUT", "/api/v1/activities",
                           fmt::format(R"({{"activities":[
      {{"name":"Watch TV","steps":[
        {{"device":"{0}","cap":"power","action":"on"}},
        {{"device":"{0}","cap":"input","action":"set","value":"12"}},
        {{"device":"{0}","cap":"volume","action":"set","value":30}},
        {{"device":"{1}","cap":"power","action":"on"}}]}}]}})",
                                       id, zone2));
  ASSERT_EQ(stored.status, 200) << stored.body;
  ASSERT_EQ(At(stored.json(), {"activities"}).size(), 1u) << stored.body;
  const std::string activity = stored.json()["activities"][0].value("id", "");
  EXPECT_EQ(activity, "watch-tv");

  const size_t before = receiver.messages().size();
  Answer run = hub.Call("POST", "/api/v1/activities/" + activity + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  std::optional<Frame> done = events.NextWhere([&](const Frame& f) {
    return f.type == "activity" && f.data.value("id", "") == activity &&
           f.data.value("running", true) == false;
  });
  ASSERT_TRUE(done.has_value()) << events.seen();
  EXPECT_FALSE(done->data.contains("error")) << done->data.dump();  // no step failed
  EXPECT_EQ(done->data.value("steps", 0), 4) << done->data.dump();

  // The commands the receiver got for the run, in order (its queries left
  // out): 30 is 60 half steps, hex 3C.
  std::vector<std::string> commands;
  std::vector<std::string> all = receiver.messages();
  for (size_t i = before; i < all.size(); ++i) {
    if (!all[i].ends_with("QSTN")) commands.push_back(all[i]);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"PWR01", "SLI12", "MVL3C", "ZPW01"}));
}

// "All off" with a TV on and the receiver playing from its network input,
// the hub learning of the TV's switch-off before the receiver's own off
// comes in (the receiver answers the hub's off only once the TV shows off):
// the receiver stays off. Later the TV is switched on and off by its own
// remote and its HDMI link switches the receiver off: the hub switches the
// receiver back on, its only power-on since "All off".
TEST(HubEndToEndTest, AllOffStaysOffAndTheTVsLinkIsStillUndone) {
  auto receiver_fake = Started<testing::FakeReceiver>(testing::FakeReceiverOptions{});
  testing::FakeRokuOptions tv_options;
  tv_options.addr = "127.0.0.3";
  auto tv_fake = Started<testing::FakeRoku>(tv_options);
  ASSERT_TRUE(receiver_fake && tv_fake);
  testing::FakeReceiver& receiver = *receiver_fake;
  testing::FakeRoku& tv = *tv_fake;
  receiver.Set("SLI", "2B");

  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string rx = AddDevice(hub, "onkyo", receiver.addr(), receiver.port());
  const std::string tv_id = AddDevice(hub, "roku", tv.addr(), tv.port());
  ASSERT_FALSE(rx.empty() || tv_id.empty());
  auto power = [&](const std::string& id) {
    return At(hub.DeviceRecord(id), {"caps", "power", "on"});
  };
  ASSERT_TRUE(Eventually([&] {
    Json r = hub.DeviceRecord(rx);
    Json t = hub.DeviceRecord(tv_id);
    return ShowsOn(r) && At(r, {"caps", "input", "current"}) == "2B" && ShowsOn(t) &&
           t.value("kind", "") == "tv";
  })) << hub.Call("GET", "/api/v1/devices").body;

  receiver.Script("PWR00", {});
  const size_t from = receiver.messages().size();
  Answer run = hub.Call("POST", "/api/v1/activities/all-off/run");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_TRUE(receiver.AwaitMessage("PWR00"));
  ASSERT_TRUE(Eventually([&] { return power(tv_id) == false; }));
  receiver.Set("PWR", "00");
  receiver.Push("PWR00");
  ASSERT_TRUE(Eventually([&] { return power(rx) == false; }));
  std::optional<Json> done = EndedActivity(hub, "all-off");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value("steps", 0), 2) << done->dump();
  EXPECT_FALSE(done->contains("error")) << done->dump();

  // The receiver on again by its own remote; the TV on and off by its own
  // (the hub learns of each at a poll); the TV's link then switches the
  // receiver off.
  receiver.Set("PWR", "01");
  receiver.Push("PWR01");
  ASSERT_TRUE(Eventually([&] { return power(rx) == true; }));
  tv.SetPowerMode("PowerOn");
  ASSERT_TRUE(Eventually([&] { return power(tv_id) == true; }));
  tv.SetPowerMode("DisplayOff");
  ASSERT_TRUE(Eventually([&] { return power(tv_id) == false; }));
  const size_t link_off = receiver.messages().size();
  receiver.Set("PWR", "00");
  receiver.Push("PWR00");
  auto power_ons = [&](size_t begin, size_t end) {
    std::vector<std::string> all = receiver.messages();
    return std::count(all.begin() + static_cast<std::ptrdiff_t>(begin),
                      all.begin() + static_cast<std::ptrdiff_t>(std::min(end, all.size())),
                      "PWR01");
  };
  EXPECT_TRUE(Eventually([&] { return power_ons(link_off, SIZE_MAX) == 1; }))
      << Join(receiver.messages(), " ");
  EXPECT_EQ(power_ons(from, link_off), 0) << Join(receiver.messages(), " ");
  EXPECT_TRUE(Eventually([&] { return power(rx) == true; }));
}

// "All off" with a slow plug between the TV and the receiver in the off
// order: while the plug takes its time, the hub learns of the TV's
// switch-off and the TV's link switches the receiver off and mutes it, so
// the receiver's own step finds it off and sends nothing. The hub leaves it
// off; it only unmutes it, which the run did not ask for.
TEST(HubEndToEndTest, AllOffKeepsTheReceiverOffThatTheTVsLinkSwitchedOffFirst) {
  auto receiver_fake = Started<testing::FakeReceiver>(testing::FakeReceiverOptions{});
  testing::FakeRokuOptions tv_options;
  tv_options.addr = "127.0.0.3";
  auto tv_fake = Started<testing::FakeRoku>(tv_options);
  testing::FakeShellyOptions plug_options;
  plug_options.addr = "127.0.0.4";
  auto plug_fake = Started<testing::FakeShelly>(plug_options);
  ASSERT_TRUE(receiver_fake && tv_fake && plug_fake);
  plug_fake->SetOutput(true);
  testing::FakeReceiver& receiver = *receiver_fake;
  receiver.Set("SLI", "2B");

  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string rx = AddDevice(hub, "onkyo", receiver.addr(), receiver.port());
  const std::string tv_id = AddDevice(hub, "roku", tv_fake->addr(), tv_fake->port());
  const std::string plug = AddDevice(hub, "shelly", plug_fake->addr(), plug_fake->port());
  ASSERT_FALSE(rx.empty() || tv_id.empty() || plug.empty());
  // The off order is the list's: by name.
  for (auto [id, name] : {std::pair{tv_id, "1 TV"}, {plug, "2 Plug"}, {rx, "3 Receiver"}}) {
    Answer named =
        hub.Call("PATCH", "/api/v1/devices/" + id, fmt::format(R"({{"name":"{}"}})", name));
    ASSERT_EQ(named.status, 200) << named.body;
  }
  ASSERT_TRUE(Eventually([&] {
    Json r = hub.DeviceRecord(rx);
    return ShowsOn(r) && At(r, {"caps", "input", "current"}) == "2B" &&
           ShowsOn(hub.DeviceRecord(tv_id)) && ShowsOn(hub.DeviceRecord(plug));
  })) << hub.Call("GET", "/api/v1/devices").body;

  plug_fake->http().SetSlow(true);
  const size_t from = receiver.messages().size();
  Answer run = hub.Call("POST", "/api/v1/activities/all-off/run");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_TRUE(Eventually([&] {
    return At(hub.DeviceRecord(tv_id), {"caps", "power", "on"}) == false;
  }));
  ASSERT_TRUE(plug_fake->http().AwaitHeld(1));
  receiver.Set("PWR", "00");
  receiver.Push("PWR00");
  ASSERT_TRUE(Eventually([&] {
    return At(hub.DeviceRecord(rx), {"caps", "power", "on"}) == false;
  }));
  receiver.Set("AMT", "01");
  receiver.Push("AMT01");
  ASSERT_TRUE(receiver.AwaitMessage("AMT00")) << Join(receiver.messages(), " ");
  plug_fake->http().SetSlow(false);
  std::optional<Json> done = EndedActivity(hub, "all-off");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value("steps", 0), 3) << done->dump();
  std::vector<std::string> sent = receiver.messages();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(from));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PWR01"), 0) << Join(sent, " ");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "PWR00"), 0) << Join(sent, " ");
  EXPECT_EQ(At(hub.DeviceRecord(rx), {"caps", "power", "on"}), false);
}

// "All off" passes over a TV that needs pairing: what it shows is a
// placeholder, and it takes no command until it is paired.
TEST(HubEndToEndTest, AllOffLeavesOutWhatNeedsPairing) {
  auto receiver_fake = Started<testing::FakeReceiver>(testing::FakeReceiverOptions{});
  testing::FakeTVOptions tv_options;
  tv_options.addr = "127.0.0.3";
  tv_options.wss_port = -1;
  auto tv_fake = Started<testing::FakeTV>(tv_options);  // knows no key of this hub
  ASSERT_TRUE(receiver_fake && tv_fake);
  testing::FakeReceiver& receiver = *receiver_fake;

  Program hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const std::string rx = AddDevice(hub, "onkyo", receiver.addr(), receiver.port());
  const std::string tv_id = AddDevice(hub, "lgtv", tv_fake->addr(), tv_fake->ws_port());
  ASSERT_FALSE(rx.empty() || tv_id.empty());
  ASSERT_TRUE(Eventually([&] {
    Json t = hub.DeviceRecord(tv_id);
    return ShowsOn(hub.DeviceRecord(rx)) && ShowsOn(t) && At(t, {"caps", "pair", "needed"}) == true;
  })) << hub.Call("GET", "/api/v1/devices").body;

  const size_t from = receiver.messages().size();
  Answer run = hub.Call("POST", "/api/v1/activities/all-off/run");
  ASSERT_EQ(run.status, 200) << run.body;
  std::optional<Json> done = EndedActivity(hub, "all-off");
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value("steps", 0), 1) << done->dump();
  EXPECT_FALSE(done->contains("error")) << done->dump();
  std::vector<std::string> all = receiver.messages();
  EXPECT_NE(std::find(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), "PWR00"),
            all.end());
}

TEST(HubEndToEndTest, TitleLookupAndTimerLimits) {
  Result<testing::FakeLookup> fake = testing::FakeLookup::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  fake->ExportEnv();
  Program hub(TARNIXHUB);  // takes the two addresses with the environment
  unsetenv("TX_LOOKUP_ITUNES");
  unsetenv("TX_LOOKUP_TVMAZE");
  ASSERT_TRUE(hub.Up()) << hub.Output();

  // Exact matches first (films before series, newest first), then the rest
  // of each taken in turn.
  Answer found = hub.Call("GET", "/api/v1/lookup?q=Dune");
  ASSERT_EQ(found.status, 200) << found.body;
  std::vector<std::string> lines;
  for (const Json& t : At(found.json(), {"titles"})) {
    lines.push_back(
        fmt::format("{} {} {}", t.value("kind", ""), t.value("name", ""), t.value("year", "")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "movie Dune 2021", "series Dune 2000", "movie Dune 1984",
                       "series Dune: Prophecy 2024", "movie Dune: Part Two 2024",
                       "series Children of Dune 2003", "movie Jodorowsky's Dune 2014"}))
      << found.body;
  EXPECT_EQ(fake->films->Requests().size(), 1u);
  EXPECT_EQ(fake->series->Requests().size(), 1u);

  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body for a refusal; else "active" as text
  };
  const std::vector<Case> cases = {
      {R"({"minutes":601})", 400, "{\"error\":\"between 1 minute and 10 hours\"}\n"},
      {R"({"minutes":-1})", 400, "{\"error\":\"between 1 minute and 10 hours\"}\n"},
      {R"({"minutes":600})", 200, "true"},
      {R"({"minutes":0})", 200, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = hub.Call("PUT", "/api/v1/timer", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.body, c.answer);
    } else {
      EXPECT_EQ(At(a.json(), {"active"}).dump(), c.answer) << a.body;
    }
  }
}

}  // namespace
}  // namespace tx
