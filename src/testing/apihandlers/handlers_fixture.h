// The fixture of the handler tests: a real Hub on a Store in a temporary
// folder, stepped by a FakeClock, with fake drivers in the registry, and a
// Server whose handler is called directly with built requests (no sockets).
//
// Thread safety: used from the test's thread; the hub runs its own tasks.
#ifndef TX_TESTING_APIHANDLERS_HANDLERS_FIXTURE_H_
#define TX_TESTING_APIHANDLERS_HANDLERS_FIXTURE_H_

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/devices.h"
#include "api/places.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/json.h"
#include "core/hub.h"
#include "core/model.h"
#include "core/store.h"
#include "testing/eventually.h"
#include "testing/fakedriver/fake_driver.h"

namespace tx::api::testutil {

inline constexpr char kOwnerIP[] = "127.0.0.1";
inline constexpr char kRemoteIP[] = "192.168.1.50";

using tx::testing::Eventually;

// Interfaces of a computer with the given private IPv4 addresses on /24s.
// A /24 network of the address given as four bytes.
inline netutil::Net Net24(uint8_t a, uint8_t b, uint8_t c) {
  return netutil::Net{.addr = {a, b, c, 0}, .mask = {255, 255, 255, 0}};
}

inline netutil::HostFacts FakeFacts(std::vector<netutil::IPv4> ips) {
  netutil::HostFacts f;
  f.interfaces = [ips]() -> Result<std::vector<netutil::Interface>> {
    netutil::Interface lo{.name = "lo", .up = true, .loopback = true, .addrs = {}};
    lo.addrs.push_back({.ip = {127, 0, 0, 1}, .mask = {255, 0, 0, 0}});
    netutil::Interface eth{.name = "eth0", .up = true, .loopback = false, .addrs = {}};
    for (const auto& ip : ips) {
      eth.addrs.push_back({.ip = {ip[0], ip[1], ip[2], ip[3]}, .mask = {255, 255, 255, 0}});
    }
    return std::vector<netutil::Interface>{lo, eth};
  };
  f.fallback_address = []() -> std::optional<netutil::IPv4> { return std::nullopt; };
  return f;
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tx-handlers-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto store = core::Store::Open(dir_);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    core::ResetRegistryForTest();
  }

  void TearDown() override {
    handler_ = nullptr;
    server_.reset();
    hub_.reset();
    core::ResetRegistryForTest();
    std::filesystem::remove_all(dir_);
  }

  // For table tests: a fresh folder, store and registry for the next case.
  void Reset() {
    TearDown();
    SetUp();
  }

  std::shared_ptr<testing::FakeDriver> AddDriver(testing::FakeScript script = {}) {
    auto d = std::make_shared<testing::FakeDriver>(std::move(script));
    core::Register(d);
    return d;
  }

  void StoreDevice(const core::DeviceConfig& c) {
    ASSERT_TRUE(store_->Update([&](core::Config& cfg) { cfg.devices.push_back(c); }));
  }

  // Starts the hub and the server with every handler of this folder.
  void Start() {
    core::HubOptions o;
    o.clock = &clock_;
    o.watch_network = watch_network_;
    o.net_watch.local_nets = [this] {
      std::lock_guard<std::mutex> lock(nets_mu_);
      return nets_;
    };
    o.net_watch.probe = [](const Context&, const std::string&, int) { return false; };
    hub_ = core::Hub::New(store_.get(), o);
    server_ = std::make_unique<Server>(ServerOptions{.clock = &clock_, .host_name = "den-pc"});
    server_->hub = hub_.get();
    server_->store = store_.get();
    server_->version = "dev";
    server_->site_origins = {"https://tarnix.example"};
    InstallDeviceHandlers(*server_, facts_);
    InstallHubHandlers(*server_, HubHandlerOptions{.facts = facts_, .search = search_});
    handler_ = server_->Handler();
  }

  // Calls the server's handler as the owner (or from `remote`).
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& remote = kOwnerIP,
              std::map<std::string, std::string> headers = {}) {
    Request req;
    req.method = method;
    req.target = target;
    req.remote_ip = remote;
    if (!headers.count("Host")) {
      headers["Host"] = remote == kOwnerIP ? "127.0.0.1:8765" : "192.168.1.20:8765";
    }
    for (auto& [k, v] : headers) req.headers.emplace(k, v);
    req.body = body.substr(0, kBodyLimit);
    req.body_too_large = body.size() > kBodyLimit;
    Response res;
    handler_(req, res);
    return res;
  }

  static Json Body(const Response& res) {
    auto j = json::Parse(res.body);
    return j ? *j : Json();
  }
  static std::string ErrorText(const Response& res) { return json::GetString(Body(res), "error"); }

  // Adds a device through the hub and returns its ID once its record is there.
  std::string Add(const std::string& host, const std::string& driver = "fake") {
    core::DeviceConfig c;
    c.driver = driver;
    c.host = host;
    auto r = hub_->AddDevice(c);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    // An attachment sync of the network watch may be the one attaching it;
    // its record then comes a moment later.
    EXPECT_TRUE(Eventually([&] { return hub_->Device(r->id).has_value(); }));
    return r->id;
  }

  std::optional<core::DeviceConfig> Stored(const std::string& id) {
    for (const core::DeviceConfig& d : store_->Get().devices) {
      if (d.id == id) return d;
    }
    return std::nullopt;
  }

  // The computer's networks as the hub's network watch sees them.
  void SetNets(std::vector<netutil::Net> nets) {
    std::lock_guard<std::mutex> lock(nets_mu_);
    nets_ = std::move(nets);
  }

  // With the network watch off, devices are attached only by AddDevice and
  // SetHost, never by a sync racing with them.
  bool watch_network_ = true;
  std::string dir_;
  FakeClock clock_;
  std::mutex nets_mu_;
  std::vector<netutil::Net> nets_;  // guarded by nets_mu_; none: no network
  netutil::HostFacts facts_ = FakeFacts({{192, 168, 1, 20}});
  TitleSearch search_;
  std::unique_ptr<core::Store> store_;
  std::unique_ptr<core::Hub> hub_;
  std::unique_ptr<Server> server_;
  HttpHandler handler_;
};

}  // namespace tx::api::testutil

#endif  // TX_TESTING_APIHANDLERS_HANDLERS_FIXTURE_H_
