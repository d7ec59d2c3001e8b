// Tests of the network watch on a FakeClock with injected networks and
// probes, of the presence probe on loopback, and of the watch with real
// interfaces in two network namespaces joined by a veth pair.
#include "core/netwatch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "netutil/netns_testutil.h"
#include "testing/eventually.h"
#include "testing/files/temp_dir.h"

namespace tx::core {
namespace {

using tx::testing::Eventually;
using testing::TempDir;

netutil::Net MakeNet(std::string_view cidr) {
  size_t slash = cidr.find('/');
  netutil::Net n;
  n.addr = *netutil::ParseIPv4(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  n.mask = {uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m)};
  return n;
}

std::vector<netutil::Net> Nets(std::initializer_list<std::string_view> cidrs) {
  std::vector<netutil::Net> out;
  for (std::string_view c : cidrs) out.push_back(MakeNet(c));
  return out;
}

Device Record(std::string id, std::string host, std::string parent = "", bool hidden = false) {
  Device d;
  d.id = std::move(id);
  d.driver = "fake";
  d.host = std::move(host);
  d.parent = std::move(parent);
  d.hidden = hidden;
  return d;
}

DeviceConfig Stored(std::string id, std::string host, int port = 0) {
  DeviceConfig c;
  c.id = std::move(id);
  c.driver = "fake";
  c.host = std::move(host);
  c.port = port;
  return c;
}

// A stand-in for the hub: records, instance entries and what the watch asked.
class FakeHost : public NetWatchHost {
 public:
  std::vector<Device> Devices() override {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  bool Attached(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    return attached_.contains(id);
  }
  Status Attach(const DeviceConfig& c) override {
    std::function<void(const DeviceConfig&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      attach_calls_[c.id]++;
      hook = on_attach_;
    }
    if (hook) hook(c);
    std::lock_guard<std::mutex> lock(mu_);
    auto err = attach_errors_.find(c.id);
    if (err != attach_errors_.end()) return Fail(Error(err->second));
    attached_.insert(c.id);
    return {};
  }
  void Detach(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    attached_.erase(id);
    detach_calls_[id]++;
  }
  void Emit(const std::string& type, OrderedJson data) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (type == "network") events_.push_back(std::move(data));
  }
  void PollNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    polls_++;
  }
  std::vector<Found> Discover(const Context& ctx) override {
    std::function<std::vector<Found>(const Context&)> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      discovers_++;
      fn = discover_;
    }
    return fn ? fn(ctx) : std::vector<Found>{};
  }
  int DefaultPort(const std::string& driver) override { return driver == "fake" ? 3000 : 0; }

  void SetRecords(std::vector<Device> r) {
    std::lock_guard<std::mutex> lock(mu_);
    records_ = std::move(r);
  }
  void SetAttachError(const std::string& id, std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    if (text.empty()) {
      attach_errors_.erase(id);
    } else {
      attach_errors_[id] = std::move(text);
    }
  }
  void OnAttach(std::function<void(const DeviceConfig&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    on_attach_ = std::move(f);
  }
  void OnDiscover(std::function<std::vector<Found>(const Context&)> f) {
    std::lock_guard<std::mutex> lock(mu_);
    discover_ = std::move(f);
  }
  std::set<std::string> attached() {
    std::lock_guard<std::mutex> lock(mu_);
    return attached_;
  }
  int attach_calls(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return attach_calls_[id];
  }
  int detach_calls(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return detach_calls_[id];
  }
  std::vector<OrderedJson> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  int polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }
  int discovers() {
    std::lock_guard<std::mutex> lock(mu_);
    return discovers_;
  }

 private:
  std::mutex mu_;
  std::vector<Device> records_;
  std::set<std::string> attached_;
  std::map<std::string, int> attach_calls_;
  std::map<std::string, int> detach_calls_;
  std::map<std::string, std::string> attach_errors_;
  std::function<void(const DeviceConfig&)> on_attach_;
  std::function<std::vector<Found>(const Context&)> discover_;
  std::vector<OrderedJson> events_;
  int polls_ = 0;
  int discovers_ = 0;
};

// A gate that blocks callers until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    waiting_++;
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Opens a gate when it goes out of scope, so that a failed assertion does
// not leave a task of the watch waiting forever.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    log::SetTestSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetTestSink(nullptr); }
  std::vector<std::string> Matching(std::string_view prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The JSON of a state without "since", which moves with the clock.
std::string Shown(const OrderedJson& state) {
  OrderedJson j = state;
  j.erase("since");
  return json::Write(j);
}
std::string Shown(const NetState& s) { return Shown(ToJson(s)); }

// A watch on a FakeClock with injected networks and a scripted probe.
class Rig {
 public:
  explicit Rig(std::vector<netutil::Net> nets, std::vector<DeviceConfig> stored = {},
               std::map<std::string, std::string> places = {})
      : nets_(std::move(nets)) {
    Result<std::unique_ptr<Store>> s = Store::Open(dir_.path());
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    EXPECT_TRUE(store_->Update([&](Config& c) {
      c.devices = stored;
      c.places = places;
    }));
    std::vector<Device> records;
    for (const DeviceConfig& c : stored) records.push_back(Record(c.id, c.host));
    host.SetRecords(records);
  }

  void Start(bool settle = true) {
    NetWatchOptions options;
    options.clock = &clock;
    options.local_nets = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      net_calls_++;
      return nets_;
    };
    options.probe = [this](const Context&, const std::string& h, int port) -> ProbeAnswer {
      std::lock_guard<std::mutex> lock(mu_);
      probes_.push_back(fmt::format("{}:{}", h, port));
      if (refusing_.contains(h)) return ProbeAnswer::kRefused;
      return answering_.contains(h);
    };
    options.neighbour_mac = [this](const std::string& ip) {
      std::lock_guard<std::mutex> lock(mu_);
      neighbour_reads_[ip]++;
      auto it = neighbours_.find(ip);
      return it == neighbours_.end() ? std::string() : it->second;
    };
    watch = std::make_unique<NetWatch>(&host, store_.get(), options);
    watch->Start();
    if (settle) Settle();
  }

  // Waits until no probe, sync or search runs.
  void Settle() {
    ASSERT_TRUE(Eventually([&] { return watch->Idle(); }));
  }

  // Advances the clock to a loop deadline and waits until that turn is over
  // and what it started has settled.
  void Tick(Duration d, bool settle = true) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    uint64_t turns = watch->LoopTurns();
    clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return watch->LoopTurns() > turns; }));
    if (settle) Settle();
  }

  void SetNets(std::vector<netutil::Net> nets) {
    std::lock_guard<std::mutex> lock(mu_);
    nets_ = std::move(nets);
  }
  // The host answers; the neighbour table lists it with `mac` ("" none).
  void Answer(const std::string& h, const std::string& mac = "") {
    std::lock_guard<std::mutex> lock(mu_);
    answering_.insert(h);
    if (!mac.empty()) neighbours_[h] = mac;
  }
  // The host refuses connections; the neighbour table lists it with `mac`.
  void Refuse(const std::string& h, const std::string& mac) {
    std::lock_guard<std::mutex> lock(mu_);
    refusing_.insert(h);
    if (!mac.empty()) neighbours_[h] = mac;
  }
  // From now on the host answers as `kind` says, and the neighbour table
  // lists it with `mac` ("" none).
  void Become(const std::string& h, ProbeAnswer::Kind kind, const std::string& mac) {
    std::lock_guard<std::mutex> lock(mu_);
    answering_.erase(h);
    refusing_.erase(h);
    if (kind == ProbeAnswer::kOpen) answering_.insert(h);
    if (kind == ProbeAnswer::kRefused) refusing_.insert(h);
    if (mac.empty()) {
      neighbours_.erase(h);
    } else {
      neighbours_[h] = mac;
    }
  }
  // How often the host was probed.
  size_t ProbesOf(const std::string& h) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::count_if(probes_.begin(), probes_.end(),
                         [&](const std::string& p) { return p.starts_with(h + ":"); });
  }
  // How often the neighbour table was read for the host.
  size_t NeighbourReadsOf(const std::string& h) {
    std::lock_guard<std::mutex> lock(mu_);
    return neighbour_reads_[h];
  }
  std::vector<std::string> probes() {
    std::lock_guard<std::mutex> lock(mu_);
    return probes_;
  }
  Store& store() { return *store_; }
  std::string Shown() { return tx::core::Shown(watch->Network()); }

  FakeClock clock;
  FakeHost host;

 private:
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::mutex mu_;
  std::vector<netutil::Net> nets_;
  int net_calls_ = 0;
  std::set<std::string> answering_;
  std::set<std::string> refusing_;
  std::map<std::string, std::string> neighbours_;
  std::map<std::string, size_t> neighbour_reads_;
  std::vector<std::string> probes_;

 public:
  std::unique_ptr<NetWatch> watch;  // last: stopped before the rest goes
};

constexpr char kHome[] = "192.168.1.0/24";

TEST(NetWatchTest, SilentNetworkChecksForTheGraceThenTurnsAway) {
  Rig rig(Nets({kHome}), {Stored("tv", "192.168.1.20", 3001)}, {{kHome, "Home"}});
  rig.Start();

  const std::string checking =
      R"({"networks":["192.168.1.0/24"],"checking":true,"away":[],"searching":false,)"
      R"("found":[],"places":[{"network":"192.168.1.0/24","name":"Home","devices":1,"here":true}]})";
  EXPECT_EQ(rig.Shown(), checking);
  ASSERT_FALSE(rig.host.events().empty());
  EXPECT_EQ(Shown(rig.host.events().back()), checking);
  EXPECT_EQ(rig.probes(), std::vector<std::string>{"192.168.1.20:3001"});
  EXPECT_EQ(rig.host.polls(), 1);

  rig.Tick(4s);
  rig.Tick(4s);
  rig.clock.Advance(3900ms);  // 11.9 s: still within the grace
  EXPECT_EQ(rig.Shown(), checking);
  EXPECT_EQ(rig.probes().size(), 1u) << "probes repeat only after more than 8 s";

  rig.Tick(100ms);  // 12 s: the grace ends, and the check probes again
  const std::string away =
      R"({"networks":["192.168.1.0/24"],"checking":false,"away":["tv"],"searching":false,)"
      R"("found":[],"places":[{"network":"192.168.1.0/24","devices":0,"here":true},)"
      R"({"network":"192.168.1.0/24","name":"Home","devices":1,"here":false}]})";
  EXPECT_EQ(rig.Shown(), away);
  EXPECT_EQ(Shown(rig.host.events().back()), away);
  EXPECT_EQ(rig.probes().size(), 2u);
  EXPECT_TRUE(rig.host.attached().empty());
  EXPECT_EQ(rig.host.attach_calls("tv"), 0);
}

TEST(NetWatchTest, ConfirmingThePlaceByHandAttaches) {
  LogCapture logs;
  Rig rig(Nets({kHome}), {Stored("tv", "192.168.1.20")});
  rig.host.SetAttachError("tv", "no answer");
  rig.Start();
  rig.Tick(12s);
  ASSERT_TRUE(rig.host.attached().empty());
  size_t events = rig.host.events().size();
  int polls = rig.host.polls();

  // A network the computer is not on changes nothing.
  rig.watch->ConfirmNetwork("10.9.9.0/24");
  rig.watch->ConfirmNetwork("192.168.1.5/24");
  rig.Settle();
  EXPECT_EQ(rig.host.events().size(), events);
  EXPECT_EQ(rig.host.polls(), polls);
  EXPECT_EQ(rig.host.attach_calls("tv"), 0);

  rig.watch->ConfirmNetwork(kHome);
  rig.Settle();
  EXPECT_EQ(rig.host.polls(), polls + 1);
  EXPECT_EQ(rig.host.events().size(), events + 1);
  // One or two syncs (the emitted change and the confirmation) try it.
  std::vector<std::string> failed = logs.Matching("device tv");
  ASSERT_FALSE(failed.empty());
  for (const std::string& line : failed)
    EXPECT_EQ(line, "device tv (fake 192.168.1.20): no answer");
  EXPECT_EQ(rig.host.attach_calls("tv"), static_cast<int>(failed.size()));

  // The failed attach is tried again at the next sync.
  rig.host.SetAttachError("tv", "");
  rig.watch->ConfirmNetwork(kHome);
  rig.Settle();
  EXPECT_EQ(rig.host.attached(), std::set<std::string>{"tv"});
  EXPECT_EQ(rig.Shown(),
            R"({"networks":["192.168.1.0/24"],"checking":false,"away":[],"searching":false,)"
            R"("found":[],"places":[{"network":"192.168.1.0/24","devices":1,"here":true}]})");
}

TEST(NetWatchTest, AnsweringDeviceConfirmsAndLeavingDetaches) {
  LogCapture logs;
  Rig rig(Nets({kHome}), {Stored("tv", "192.168.1.20"), Stored("amp", "192.168.1.30")});
  rig.Answer("192.168.1.30");
  rig.Start();
  EXPECT_EQ(rig.host.attached(), (std::set<std::string>{"amp", "tv"}));
  std::vector<std::string> probes = rig.probes();
  std::sort(probes.begin(), probes.end());
  EXPECT_EQ(probes, (std::vector<std::string>{"192.168.1.20:3000", "192.168.1.30:3000"}));
  std::vector<OrderedJson> events = rig.host.events();
  ASSERT_EQ(events.size(), 2u) << "checking, then confirmed";
  EXPECT_TRUE(events[0]["checking"].get<bool>());
  EXPECT_FALSE(events[1]["checking"].get<bool>());
  EXPECT_TRUE(logs.Matching("network changed").empty()) << "the first check logs nothing";

  // Confirmed: no more probes, and no search (devices are stored here).
  rig.Tick(4s);
  rig.Tick(4s);
  rig.Tick(4s);
  EXPECT_EQ(rig.probes().size(), 2u);
  EXPECT_EQ(rig.host.discovers(), 0);
  EXPECT_EQ(rig.watch->Network().away, std::vector<std::string>{});

  // The computer moves to another network.
  rig.SetNets(Nets({"10.0.0.0/24"}));
  rig.Tick(4s);
  EXPECT_TRUE(rig.host.attached().empty());
  EXPECT_EQ(rig.host.detach_calls("tv"), 1);
  EXPECT_EQ(rig.host.detach_calls("amp"), 1);
  EXPECT_EQ(logs.Matching("network changed"),
            std::vector<std::string>{"network changed: 10.0.0.0/24"});
  EXPECT_EQ(rig.Shown(), R"({"networks":["10.0.0.0/24"],"checking":false,"away":["amp","tv"],)"
                         R"("searching":false,"found":[],"places":[)"
                         R"({"network":"10.0.0.0/24","devices":0,"here":true},)"
                         R"({"network":"192.168.1.0/24","devices":2,"here":false}]})");

  // A changed network is searched 1.5 s later.
  ASSERT_TRUE(rig.clock.AwaitWaiters(2));
  rig.clock.Advance(1400ms);
  EXPECT_EQ(rig.host.discovers(), 0);
  rig.clock.Advance(100ms);
  EXPECT_TRUE(Eventually([&] { return rig.host.discovers() == 1; }));
}

TEST(NetWatchTest, HostsThatAreNotIPv4AreAlwaysPresent) {
  const std::vector<DeviceConfig> stored = {
      Stored("name", "tv.local"), Stored("v6", "fe80::1"), Stored("loop", "127.0.0.1"),
      Stored("loop6", "::ffff:127.0.0.2"), Stored("none", "")};
  struct Case {
    const char* name;
    std::vector<netutil::Net> nets;
    std::string places;
  };
  const Case cases[] = {
      {"no network", {}, "[]"},
      {"a network", Nets({kHome}), R"([{"network":"192.168.1.0/24","devices":0,"here":true}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.nets, stored);
    rig.Start();
    EXPECT_EQ(rig.host.attached(), (std::set<std::string>{"loop", "loop6", "name", "none", "v6"}));
    EXPECT_TRUE(rig.probes().empty());
    rig.Tick(12s);
    NetState s = rig.watch->Network();
    EXPECT_FALSE(s.checking);
    EXPECT_TRUE(s.away.empty());
    EXPECT_EQ(json::Write(ToJson(s)["places"]), c.places);
    EXPECT_EQ(rig.host.attached().size(), 5u);
    EXPECT_TRUE(rig.probes().empty());
  }
}

TEST(NetWatchTest, PlacesAndAway) {
  struct Case {
    const char* name;
    std::vector<netutil::Net> nets;
    std::vector<Device> records;
    std::map<std::string, std::string> names;
    std::string confirm;  // a network confirmed by hand
    bool after_grace;
    std::string want;  // "checking", "away" and "places"
  };
  const Case cases[] = {
      {"a device on another network is away",
       Nets({"10.0.0.0/24"}),
       {Record("tv", "192.168.1.20")},
       {},
       "",
       false,
       R"({"checking":false,"away":["tv"],"places":[)"
       R"({"network":"10.0.0.0/24","devices":0,"here":true},)"
       R"({"network":"192.168.1.0/24","devices":1,"here":false}]})"},
      {"a zone goes by its parent's host and is not counted",
       Nets({"10.0.0.0/24"}),
       {Record("amp", "192.168.1.30"), Record("amp-zone2", "", "amp"), Record("tv", "tv.local")},
       {},
       "",
       false,
       R"({"checking":false,"away":["amp","amp-zone2"],"places":[)"
       R"({"network":"10.0.0.0/24","devices":0,"here":true},)"
       R"({"network":"192.168.1.0/24","devices":1,"here":false}]})"},
      {"hidden records are away but not counted; more devices sort first",
       Nets({kHome}),
       {Record("f", "172.16.0.1"), Record("c", "10.5.5.5"), Record("d", "10.5.5.6"),
        Record("h", "10.5.5.7", "", true), Record("e", "10.5.5.8"), Record("a", "192.168.1.2")},
       {{kHome, "Home"}, {"10.5.5.0/24", "Office"}},
       kHome,
       true,
       R"({"checking":false,"away":["c","d","e","f","h"],"places":[)"
       R"({"network":"192.168.1.0/24","name":"Home","devices":1,"here":true},)"
       R"({"network":"10.5.5.0/24","name":"Office","devices":3,"here":false},)"
       R"({"network":"172.16.0.0/24","devices":1,"here":false}]})"},
      {"an IPv4-mapped host counts as IPv4 and shows checking",
       Nets({kHome}),
       {Record("tv", "::ffff:192.168.1.20")},
       {},
       "",
       false,
       R"({"checking":true,"away":[],"places":[)"
       R"({"network":"192.168.1.0/24","devices":1,"here":true}]})"},
      {"two networks, one confirmed, after the grace",
       Nets({"10.0.0.0/16", kHome}),
       {Record("old", "10.0.3.4"), Record("tv", "192.168.1.20")},
       {{"10.0.0.0/16", "Cabin"}},
       kHome,
       true,
       R"({"checking":false,"away":["old"],"places":[)"
       R"({"network":"192.168.1.0/24","devices":1,"here":true},)"
       R"({"network":"10.0.0.0/16","devices":0,"here":true},)"
       R"({"network":"10.0.0.0/16","name":"Cabin","devices":1,"here":false}]})"},
      {"within the grace an unconfirmed network counts as here",
       Nets({"10.0.0.0/16", kHome}),
       {Record("old", "10.0.3.4"), Record("tv", "192.168.1.20")},
       {{"10.0.0.0/16", "Cabin"}},
       "",
       false,
       R"({"checking":true,"away":[],"places":[)"
       R"({"network":"10.0.0.0/16","name":"Cabin","devices":1,"here":true},)"
       R"({"network":"192.168.1.0/24","devices":1,"here":true}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.nets, {}, c.names);
    rig.host.SetRecords(c.records);
    rig.Start();
    if (!c.confirm.empty()) rig.watch->ConfirmNetwork(c.confirm);
    rig.Settle();
    if (c.after_grace) rig.Tick(12s);
    OrderedJson j = ToJson(rig.watch->Network());
    OrderedJson got;
    got["checking"] = j["checking"];
    got["away"] = j["away"];
    got["places"] = j["places"];
    EXPECT_EQ(json::Write(got), c.want);
  }
}

TEST(NetWatchTest, SearchAfterTheFirstCheckWithNothingStored) {
  LogCapture logs;
  Gate gate;
  Rig rig(Nets({kHome}), {}, {});
  OpenAtEnd open{gate};
  rig.host.OnDiscover([&](const Context&) {
    gate.Wait();
    return std::vector<Found>{{"fake", "192.168.1.50", 0, "TV", "", true, ""},
                              {"other", "192.168.1.60", 0, "Amp", "", false, ""}};
  });
  rig.Start();
  EXPECT_TRUE(logs.Matching("network changed").empty());
  ASSERT_TRUE(rig.clock.AwaitWaiters(2));  // the loop and the delayed search
  rig.clock.Advance(1400ms);
  EXPECT_EQ(rig.host.discovers(), 0);
  rig.clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  EXPECT_TRUE(rig.watch->Network().searching);
  EXPECT_TRUE(rig.host.events().back()["searching"].get<bool>());

  // A second search while one runs is kept for when it ends.
  rig.watch->SearchNetwork();
  EXPECT_EQ(rig.host.discovers(), 1);

  gate.Open();
  rig.Settle();
  EXPECT_EQ(rig.host.discovers(), 2);
  NetState s = rig.watch->Network();
  EXPECT_FALSE(s.searching);
  EXPECT_EQ(json::Write(ToJson(s)["found"]),
            R"([{"driver":"fake","host":"192.168.1.50","port":0,"name":"TV","added":false},)"
            R"({"driver":"other","host":"192.168.1.60","port":0,"name":"Amp","added":false}])");
  EXPECT_EQ(Shown(rig.host.events().back()), Shown(s));

  // Finds that are stored since no longer show.
  ASSERT_TRUE(rig.store().Update(
      [](Config& c) { c.devices.push_back(Stored("tv", "192.168.1.50", 9999)); }));
  s = rig.watch->Network();
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].host, "192.168.1.60");
}

TEST(NetWatchTest, SearchOfANetworkLeftMeanwhileStoresNothing) {
  Gate gate;
  // A stored device here keeps the first check from starting a search of its
  // own, which could run after the one below and store its finds.
  Rig rig(Nets({kHome}), {Stored("named", "tv.local")}, {});
  rig.host.OnDiscover([&](const Context&) {
    gate.Wait();
    return std::vector<Found>{{"fake", "192.168.1.50", 0, "TV", "", false, ""}};
  });
  rig.Start();
  std::jthread search([&] { rig.watch->SearchNetwork(); });
  OpenAtEnd open{gate};
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  rig.SetNets(Nets({"10.0.0.0/24"}));
  rig.Tick(4s, /*settle=*/false);
  gate.Open();
  search.join();
  rig.Settle();
  EXPECT_TRUE(rig.watch->Network().found.empty());
  EXPECT_FALSE(rig.watch->Network().searching);
}

TEST(NetWatchTest, SearchAskedForDuringASearchRunsOnTheNewNetwork) {
  Gate gate;
  Rig rig(Nets({kHome}), {}, {});
  OpenAtEnd open{gate};
  rig.host.OnDiscover([&](const Context&) {
    gate.Wait();
    return std::vector<Found>{{"fake", "10.0.0.50", 0, "TV", "", false, ""}};
  });
  rig.Start();
  ASSERT_TRUE(rig.clock.AwaitWaiters(2));  // the loop and the delayed search
  rig.clock.Advance(1500ms);
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));

  // The computer moves on while the first search runs, and a search is asked
  // for on the new network (as the one 1.5 s after the change does): it
  // returns at once and runs when the first one ends.
  rig.SetNets(Nets({"10.0.0.0/24"}));
  rig.Tick(2500ms, /*settle=*/false);
  rig.watch->SearchNetwork();
  EXPECT_EQ(rig.host.discovers(), 1);
  gate.Open();
  rig.Settle();
  EXPECT_EQ(rig.host.discovers(), 2);
  NetState s = rig.watch->Network();
  EXPECT_FALSE(s.searching);
  ASSERT_EQ(s.found.size(), 1u);
  EXPECT_EQ(s.found[0].host, "10.0.0.50");
}

TEST(NetWatchTest, NetworkJoiningKeepsWhatIsConfirmed) {
  LogCapture logs;
  Rig rig(Nets({kHome}), {Stored("tv", "192.168.1.20"), Stored("nas", "10.8.0.7")});
  rig.Answer("192.168.1.20");
  rig.Start();
  ASSERT_EQ(rig.host.attached(), std::set<std::string>{"tv"});
  rig.Tick(4s);
  rig.Tick(4s);
  rig.Tick(4s);
  size_t events = rig.host.events().size();
  size_t tv_probes = rig.ProbesOf("192.168.1.20");

  // A VPN (or a tether, or a VM bridge) appears beside the home network.
  rig.SetNets(Nets({"10.8.0.0/24", kHome}));
  rig.Tick(4s);
  EXPECT_EQ(logs.Matching("network changed"),
            std::vector<std::string>{"network changed: 10.8.0.0/24,192.168.1.0/24"});
  EXPECT_EQ(rig.host.attached(), std::set<std::string>{"tv"});
  EXPECT_EQ(rig.host.detach_calls("tv"), 0);
  EXPECT_EQ(rig.host.attach_calls("tv"), 1);
  std::vector<OrderedJson> all = rig.host.events();
  ASSERT_GT(all.size(), events);
  for (size_t i = events; i < all.size(); i++) {
    EXPECT_EQ(json::Write(all[i]["away"]), "[]") << "event " << i;
  }
  // The new network has its grace and its probes; the home network neither.
  EXPECT_TRUE(rig.watch->Network().checking);
  EXPECT_EQ(rig.ProbesOf("10.8.0.7"), 1u);
  EXPECT_EQ(rig.ProbesOf("192.168.1.20"), tv_probes);

  // The silent network is probed again every 8 s or so while it stays
  // unconfirmed, and turns away when its grace ends.
  rig.Tick(4s);
  rig.Tick(4s);
  EXPECT_EQ(rig.ProbesOf("10.8.0.7"), 1u);
  rig.Tick(4s);
  EXPECT_EQ(rig.ProbesOf("10.8.0.7"), 2u);
  NetState s = rig.watch->Network();
  EXPECT_FALSE(s.checking);
  EXPECT_EQ(s.away, std::vector<std::string>{"nas"});
  rig.Answer("10.8.0.7");
  rig.Tick(4s);
  rig.Tick(4s);
  rig.Tick(4s);
  EXPECT_EQ(rig.host.attached(), (std::set<std::string>{"nas", "tv"}));
  EXPECT_EQ(rig.ProbesOf("192.168.1.20"), tv_probes);
  EXPECT_EQ(rig.host.detach_calls("tv"), 0);

  // Leaving the home network detaches only what was there.
  rig.SetNets(Nets({"10.8.0.0/24"}));
  rig.Tick(4s);
  EXPECT_EQ(rig.host.attached(), std::set<std::string>{"nas"});
  EXPECT_EQ(rig.host.detach_calls("nas"), 0);
}

// A refusal confirms only with the stored MAC; an open port confirms unless
// the address has another MAC (another home on the same range, the address
// handed to another device, or the device on another network card). An
// answer from another MAC is counted on the place, which stays away.
TEST(NetWatchTest, ProbesConfirmOnlyWhereTheMACAllows) {
  struct Case {
    const char* name;
    bool open;  // the port opens, else the connection is refused
    std::string stored_mac;
    std::string neighbour_mac;  // what the neighbour table lists ("" none)
    bool attaches;
    int other_cards;  // on the stored place once the grace ended
  };
  const Case cases[] = {
      {"refused: the device's own MAC", false, "AA-BB-CC-DD-EE-01", "aa:bb:cc:dd:ee:01", true, 0},
      {"refused: another host's MAC", false, "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:99", false, 1},
      {"refused: not listed", false, "aa:bb:cc:dd:ee:01", "", false, 0},
      {"refused: no MAC stored", false, "", "aa:bb:cc:dd:ee:01", false, 0},
      {"refused: another kept MAC", false, "aa:bb:cc:dd:ee:02,aa:bb:cc:dd:ee:01",
       "aa:bb:cc:dd:ee:01", true, 0},
      {"open: the device's own MAC", true, "aa:bb:cc:dd:ee:01", "AA:BB:CC:DD:EE:01", true, 0},
      {"open: another home's device", true, "aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:99", false, 1},
      {"open: not listed", true, "aa:bb:cc:dd:ee:01", "", true, 0},
      {"open: no MAC stored", true, "", "aa:bb:cc:dd:ee:99", true, 0},
      {"open: none of the kept MACs", true, "aa:bb:cc:dd:ee:02,aa:bb:cc:dd:ee:01",
       "aa:bb:cc:dd:ee:99", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig tv = Stored("tv", "192.168.1.20");
    if (!c.stored_mac.empty()) tv.extra["mac"] = c.stored_mac;
    Rig rig(Nets({kHome}), {tv});
    if (c.open) {
      rig.Answer("192.168.1.20", c.neighbour_mac);
    } else {
      rig.Refuse("192.168.1.20", c.neighbour_mac);
    }
    rig.Start();
    EXPECT_EQ(rig.host.attached().contains("tv"), c.attaches);
    rig.Tick(12s);
    EXPECT_EQ(rig.host.attached().contains("tv"), c.attaches);
    NetState state = rig.watch->Network();
    EXPECT_EQ(state.away.empty(), c.attaches);
    int other_cards = 0;
    for (const Place& p : state.places) other_cards += p.other_cards;
    EXPECT_EQ(other_cards, c.other_cards);
    ASSERT_FALSE(rig.host.events().empty());
    EXPECT_EQ(Shown(rig.host.events().back()), Shown(state));
    EXPECT_EQ(Shown(state).find(R"("devices":1,"here":false,"otherCards":1})") != std::string::npos,
              c.other_cards == 1)
        << Shown(state);
    // One read of the neighbour table per probe at most.
    EXPECT_LE(rig.NeighbourReadsOf("192.168.1.20"), rig.ProbesOf("192.168.1.20"));
    EXPECT_GT(rig.ProbesOf("192.168.1.20"), 0u);
  }
}

// The count of devices that answered from other cards follows their last
// answer: it goes once the address falls silent or no longer answers from
// another MAC, and every open screen is told.
TEST(NetWatchTest, OtherCardsFollowTheLastAnswer) {
  struct Case {
    const char* name;
    ProbeAnswer::Kind later;
    std::string later_mac;
    int other_cards;  // on the stored place after the later probe
    bool attaches;
  };
  const char kStored[] = "aa:bb:cc:dd:ee:01";
  const char kOther[] = "aa:bb:cc:dd:ee:99";
  const Case cases[] = {
      {"still from the other card", ProbeAnswer::kOpen, kOther, 1, false},
      {"silent", ProbeAnswer::kNothing, kOther, 0, false},
      {"open, the table no longer lists it", ProbeAnswer::kOpen, "", 0, true},
      {"refused, the table no longer lists it", ProbeAnswer::kRefused, "", 0, false},
      {"back on its own card", ProbeAnswer::kRefused, kStored, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceConfig tv = Stored("tv", "192.168.1.20");
    tv.extra["mac"] = kStored;
    Rig rig(Nets({kHome}), {tv});
    rig.Answer("192.168.1.20", kOther);
    rig.Start();
    rig.Tick(4s);
    rig.Tick(4s);
    rig.Tick(4s);
    ASSERT_NE(rig.Shown().find(R"("otherCards":1)"), std::string::npos) << rig.Shown();
    const size_t probes = rig.ProbesOf("192.168.1.20");
    rig.Become("192.168.1.20", c.later, c.later_mac);
    for (int i = 0; i < 4 && rig.ProbesOf("192.168.1.20") == probes; i++) rig.Tick(4s);
    ASSERT_GT(rig.ProbesOf("192.168.1.20"), probes) << "probed again while unconfirmed";
    NetState state = rig.watch->Network();
    int other_cards = 0;
    for (const Place& p : state.places) other_cards += p.other_cards;
    EXPECT_EQ(other_cards, c.other_cards) << Shown(state);
    EXPECT_EQ(rig.host.attached().contains("tv"), c.attaches);
    ASSERT_FALSE(rig.host.events().empty());
    EXPECT_EQ(Shown(rig.host.events().back()), Shown(state));
  }
}

TEST(NetWatchTest, SyncAskedForWhileOneRunsIsNotLost) {
  Gate gate;
  Rig rig(Nets({kHome}), {Stored("named", "tv.local"), Stored("tv", "192.168.1.20")});
  OpenAtEnd open{gate};
  rig.host.OnAttach([&](const DeviceConfig& c) {
    if (c.id == "named") gate.Wait();
  });
  rig.Start(/*settle=*/false);
  // The first sync has read the (empty) confirmed set and waits in an attach.
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));
  rig.watch->ConfirmNetwork(kHome);
  gate.Open();
  rig.Settle();
  EXPECT_EQ(rig.host.attached(), (std::set<std::string>{"named", "tv"}));
}

TEST(NetWatchTest, ConfirmMarksOnlyCurrentNetworks) {
  Rig rig(Nets({kHome}), {Stored("tv", "192.168.1.20")});
  rig.Start();
  struct Case {
    const char* host;
    bool attaches;
  };
  const Case cases[] = {
      {"10.0.0.5", false}, {"tv.local", false}, {"127.0.0.1", false}, {"192.168.1.99", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    rig.watch->Confirm(c.host);
    rig.Settle();
    EXPECT_EQ(rig.host.attached().contains("tv"), c.attaches);
  }
}

TEST(NetWatchTest, NamePlace) {
  struct Case {
    const char* cidr;
    std::string name;
    std::string error;                        // empty: works
    std::map<std::string, std::string> want;  // the stored names afterwards
  };
  const std::string a39(39, 'a');
  std::string e40;
  for (int i = 0; i < 40; ++i) e40 += "\xc3\xa9";
  const Case cases[] = {
      {"192.168.1.5/24", "  Living room ", "", {{"192.168.1.0/24", "Living room"}}},
      {"10.1.2.3/16", "Cabin", "", {{"10.1.0.0/16", "Cabin"}, {"192.168.1.0/24", "Old"}}},
      {"192.168.1.0/24", "", "", {}},
      {"192.168.1.0/24", a39 + "\xc3\xa9", "", {{"192.168.1.0/24", a39 + "\xc3\xa9"}}},
      {"192.168.1.0/24", e40 + "x", "", {{"192.168.1.0/24", e40}}},
      {"192.168.1.0/24", std::string(50, 'b'), "", {{"192.168.1.0/24", std::string(40, 'b')}}},
      {"fd00::1/64", "Six", "", {{"192.168.1.0/24", "Old"}, {"fd00::/64", "Six"}}},
      {"192.168.1.0", "x", "invalid CIDR address: 192.168.1.0", {{"192.168.1.0/24", "Old"}}},
      {"192.168.1.0/33", "x", "invalid CIDR address: 192.168.1.0/33", {{"192.168.1.0/24", "Old"}}},
      {"192.168.1.0/024",
       "x",
       "invalid CIDR address: 192.168.1.0/024",
       {{"192.168.1.0/24", "Old"}}},
      {"300.1.1.0/24", "x", "invalid CIDR address: 300.1.1.0/24", {{"192.168.1.0/24", "Old"}}},
      {"home/24", "x", "invalid CIDR address: home/24", {{"192.168.1.0/24", "Old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr);
    Rig rig(Nets({kHome}), {}, {{kHome, "Old"}});
    rig.Start();
    size_t events = rig.host.events().size();
    Status st = rig.watch->NamePlace(c.cidr, c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(rig.store().Get().places, c.want);
    rig.Settle();
    // Only a change of the current place's name shows in the state.
    bool shown = c.error.empty() && std::string(c.cidr).starts_with("192.168.1.");
    EXPECT_EQ(rig.host.events().size(), events + (shown ? 1 : 0));
  }
}

TEST(NetWatchTest, StatesThatDifferAlwaysEmit) {
  // Ten devices at a place named "a", then none at a place named "a1": a
  // signature that ran the name into the count would see no change.
  std::vector<DeviceConfig> stored;
  for (int i = 0; i < 10; i++) stored.push_back(Stored(fmt::format("d{}", i), "192.168.1.2"));
  Rig rig(Nets({kHome}), stored, {{kHome, "a"}});
  rig.Answer("192.168.1.2");
  rig.Start();
  ASSERT_EQ(json::Write(rig.host.events().back()["places"]),
            R"([{"network":"192.168.1.0/24","name":"a","devices":10,"here":true}])");
  rig.host.SetRecords({});
  ASSERT_TRUE(rig.watch->NamePlace(kHome, "a1"));
  EXPECT_EQ(json::Write(rig.host.events().back()["places"]),
            R"([{"network":"192.168.1.0/24","name":"a1","devices":0,"here":true}])");
}

TEST(NetWatchTest, StateJsonListsAreNeverNull) {
  NetState s;
  EXPECT_EQ(json::Write(ToJson(s)),
            R"({"networks":[],"checking":false,"since":"0001-01-01T00:00:00Z","away":[],)"
            R"("searching":false,"found":[],"places":[]})");
}

// ---- The presence probe against real sockets on loopback.

// True when this process sees no network interface but loopback.
bool OnlyLoopback() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only = true;
  for (struct ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if ((p->ifa_flags & IFF_LOOPBACK) == 0) only = false;
  }
  freeifaddrs(list);
  return only;
}

// A listening TCP socket on an address; port() is 0 when it failed.
class Listener {
 public:
  explicit Listener(const char* ip, bool listen_too = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (listen_too && listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ProbeHostTest, AnswersAndRefusalsCount) {
  Listener open("127.0.0.1");
  Listener bound_only("127.0.0.1", false);  // a port nothing accepts on: refused
  ASSERT_NE(open.port(), 0);
  ASSERT_NE(bound_only.port(), 0);
  struct Case {
    const char* name;
    std::string host;
    int port;
    Context ctx;
    ProbeAnswer::Kind want;
  };
  const Case cases[] = {
      {"listening", "127.0.0.1", open.port(), Context(), ProbeAnswer::kOpen},
      {"refused", "127.0.0.1", bound_only.port(), Context(), ProbeAnswer::kRefused},
      {"port 0 falls back to 80 (refused on loopback)", "127.0.0.1", 0, Context(),
       ProbeAnswer::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProbeHost(c.ctx, c.host, c.port, 2s).kind, c.want);
  }
  // An address with no route answers nothing. Only where no real network
  // can be reached (the tests' isolated namespace).
  if (OnlyLoopback()) {
    EXPECT_EQ(ProbeHost(Context(), "10.1.2.3", 80, 2s).kind, ProbeAnswer::kNothing);
  }
}

// ---- The watch with real interfaces: two namespaces joined by a veth pair.

// The name of the first interface that is not loopback, or "".
std::string FirstNonLoopback() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string name;
  for (struct ifaddrs* p = list; p != nullptr && name.empty(); p = p->ifa_next) {
    if ((p->ifa_flags & IFF_LOOPBACK) == 0) name = p->ifa_name;
  }
  freeifaddrs(list);
  return name;
}

TEST(NetWatchRealNetworkTest, ListenerAcrossAVethPairConfirmsThePlace) {
  netutil::testing::NetnsPair pair;
  if (!pair.ok()) GTEST_SKIP() << pair.why();
  const std::string net = pair.subnet() + ".0/24";

  std::unique_ptr<Listener> device;
  pair.RunInA([&] { device = std::make_unique<Listener>(pair.a_ip().c_str()); }).join();
  ASSERT_TRUE(device);
  ASSERT_NE(device->port(), 0);

  pair.RunInB([&] {
        TempDir dir;
        Result<std::unique_ptr<Store>> store = Store::Open(dir.path());
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->Update([&](Config& c) {
          c.devices = {Stored("tv", pair.a_ip(), device->port()), Stored("gone", "192.168.9.9")};
        }));
        FakeHost host;
        host.SetRecords({Record("tv", pair.a_ip()), Record("gone", "192.168.9.9")});
        FakeClock clock;
        NetWatchOptions options;  // the real network listing and probe
        options.clock = &clock;
        NetWatch watch(&host, store->get(), options);
        watch.Start();
        ASSERT_TRUE(Eventually([&] { return host.attached().contains("tv"); }));
        EXPECT_TRUE(Eventually([&] { return watch.Idle(); }));
        EXPECT_EQ(Shown(watch.Network()),
                  fmt::format(R"({{"networks":["{0}"],"checking":false,"away":["gone"],)"
                              R"("searching":false,"found":[],"places":[)"
                              R"({{"network":"{0}","devices":1,"here":true}},)"
                              R"({{"network":"192.168.9.0/24","devices":1,"here":false}}]}})",
                              net));

        // Off the network: the next check sees no network and detaches.
        std::string link = FirstNonLoopback();
        ASSERT_FALSE(link.empty());
        ASSERT_EQ(std::system(("ip link del dev " + link).c_str()), 0);
        ASSERT_TRUE(clock.AwaitWaiters(1));
        uint64_t turns = watch.LoopTurns();
        clock.Advance(4s);
        ASSERT_TRUE(Eventually([&] { return watch.LoopTurns() > turns && watch.Idle(); }));
        EXPECT_TRUE(host.attached().empty());
        NetState s = watch.Network();
        EXPECT_TRUE(s.networks.empty());
        EXPECT_EQ(s.away, (std::vector<std::string>{"gone", "tv"}));
      })
      .join();
}

}  // namespace
}  // namespace tx::core
