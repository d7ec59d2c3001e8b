// The hub's CPU per hostile device answer. See answers.h.
#include "bench/answers.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "bench/client.h"
#include "bench/hub_process.h"
#include "drivers/sonos/soap.h"
#include "testing/hostile/hostile_xml.h"
#include "testing/roku/fake_roku.h"
#include "testing/sonos/fake_sonos.h"

namespace tx::bench {
// A namespace of its own: the benchmark compiles its files as one.
namespace answers {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char kHubAddr[] = "127.0.0.1";
constexpr char kRokuAddr[] = "127.0.0.60";
constexpr char kSonosAddr[] = "127.0.0.61";
constexpr int kAttributes = 27000;
// Far longer than any answer takes, even one that costs seconds of CPU.
constexpr milliseconds kAnswerLimit(120000);

// Waits until `done` holds, checking every 10 ms; false after `limit`.
bool WaitFor(const std::function<bool()>& done, milliseconds limit = kAnswerLimit) {
  const auto end = Mono::now() + limit;
  while (!done()) {
    if (Mono::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Waits until the hub's CPU time stops growing (unchanged over 300 ms, the
// clock ticks being 10 ms): the answer it was given has been dealt with.
bool Settled(const HubProcess& hub) {
  nanoseconds last = hub.CpuTime();
  const auto end = Mono::now() + kAnswerLimit;
  while (Mono::now() < end) {
    std::this_thread::sleep_for(milliseconds(300));
    nanoseconds now = hub.CpuTime();
    if (now == last) return true;
    last = now;
  }
  return false;
}

double Ms(nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

// Runs `trigger` `rounds` times, each until the fake's answer count (read
// by `answers`) has grown and the hub has settled; returns the hub's CPU
// per answer over them.
AnswerCost Measure(const std::string& what, const HubProcess& hub, int rounds, size_t bytes,
                   const std::function<bool()>& trigger, const std::function<size_t()>& answers) {
  AnswerCost c;
  c.what = what;
  c.bytes = static_cast<double>(bytes);
  if (!Settled(hub)) {
    c.skip = "the hub never settled";
    return c;
  }
  const nanoseconds cpu0 = hub.CpuTime();
  const size_t seen0 = answers();
  for (int i = 0; i < rounds; ++i) {
    const size_t before = answers();
    if (!trigger()) {
      c.skip = "the hub refused the request";
      return c;
    }
    if (!WaitFor([&] { return answers() > before; }) || !Settled(hub)) {
      c.skip = "the fake was not asked, or the hub never settled";
      return c;
    }
  }
  c.answers = static_cast<int>(answers() - seen0);
  c.cpu_ms = c.answers > 0 ? Ms(hub.CpuTime() - cpu0) / c.answers : 0;
  return c;
}

Result<HttpAnswer> Call(int port, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  HttpConn c(kHubAddr, port);
  return c.Do(method, path, body);
}

// Adds a device and returns its ID, or "".
std::string Add(int port, const Json& body) {
  auto got = Call(port, "POST", "/api/v1/devices", body.dump());
  if (!got || got->status != 200) return "";
  auto v = json::Parse(got->body);
  if (!v || !v->is_object()) return "";
  return v->value("id", "");
}

void MeasureRoku(const HubProcess& hub, int port, int rounds, std::vector<AnswerCost>* out) {
  testing::FakeRokuOptions o;
  o.addr = kRokuAddr;
  o.port = 0;
  auto fake = testing::FakeRoku::Start(o);
  if (!fake) {
    out->push_back({.what = "Roku device-info", .skip = fake.error().message()});
    return;
  }
  testing::FakeRoku& roku = **fake;
  const std::string id =
      Add(port, {{"driver", "roku"}, {"host", kRokuAddr}, {"port", roku.port()}});
  if (id.empty()) {
    out->push_back({.what = "Roku device-info", .skip = "the device could not be added"});
    return;
  }
  auto queries = [&] { return roku.Queries("/query/device-info"); };
  // A command the Roku takes is followed by a poll of it.
  auto command = [&] {
    auto got = Call(port, "POST", "/api/v1/devices/" + id + "/volume", R"({"action":"up"})");
    return got && got->status == 200;
  };
  if (!WaitFor([&] { return queries() > 0; })) {
    out->push_back({.what = "Roku device-info", .skip = "the hub never polled the Roku"});
    return;
  }
  const std::string normal = testing::RokuFixture("device-info-7820x.xml");
  out->push_back(
      Measure("Roku device-info, the real capture", hub, rounds, normal.size(), command, queries));
  const std::string body = testing::WithManyAttributes(normal, "device-info", kAttributes);
  roku.SetBody("/query/device-info", body);
  out->push_back(Measure(fmt::format("Roku device-info, {} attributes on its root", kAttributes),
                         hub, rounds, body.size(), command, queries));
  (void)Call(port, "DELETE", "/api/v1/devices/" + id);
}

void MeasureSonos(const HubProcess& hub, int port, int rounds, std::vector<AnswerCost>* out) {
  testing::FakeSonosOptions o;
  o.addr = kSonosAddr;
  o.port = 0;
  auto fake = testing::FakeSonos::Start(o);
  if (!fake) {
    out->push_back({.what = "Sonos description", .skip = fake.error().message()});
    return;
  }
  testing::FakeSonos& sonos = **fake;
  auto descriptions = [&] {
    size_t n = 0;
    for (const testing::HttpSeen& r : sonos.http().Requests()) {
      if (r.target == sonos::kDescriptionPath) ++n;
    }
    return n;
  };
  // The description is read when the speaker is attached: added again.
  auto add_again = [&] {
    const Json body = {{"driver", "sonos"}, {"host", kSonosAddr}, {"port", sonos.port()}};
    const std::string id = Add(port, body);
    if (id.empty()) return false;
    return Call(port, "DELETE", "/api/v1/devices/" + id).has_value();
  };
  const std::string normal = testing::SonosFixture("device_description-play3.xml");
  out->push_back(Measure("Sonos description, the real capture", hub, rounds, normal.size(),
                         add_again, descriptions));
  const std::string hostile = testing::WithManyAttributes(normal, "root", kAttributes);
  sonos.SetDescription(hostile);
  out->push_back(Measure(fmt::format("Sonos description, {} attributes on its root", kAttributes),
                         hub, rounds, hostile.size(), add_again, descriptions));
}

}  // namespace answers

std::vector<AnswerCost> MeasureAnswerCosts(const std::string& binary, const std::string& work,
                                           int port, int rounds) {
  std::vector<AnswerCost> out;
  const std::string data = work + "/answers";
  std::filesystem::create_directories(data);
  HubProcess hub(binary, data, answers::kHubAddr, port);
  if (auto started = hub.Start(answers::kAnswerLimit); !started) {
    out.push_back({.what = "hostile answers", .skip = started.error().message()});
    return out;
  }
  answers::MeasureRoku(hub, port, rounds, &out);
  answers::MeasureSonos(hub, port, rounds, &out);
  hub.Stop();
  return out;
}

}  // namespace tx::bench
