// tx_bench: measures the running hub from the outside. It starts the real
// tarnixhub with an empty data folder, starts fake eISCP receivers on
// 127.0.0.x in this process, adds them to the hub through the API and
// measures, in one run:
//   - start-up: process start to the port accepting and to the first answer;
//   - command overhead: POST /api/v1/devices/{id}/volume to the fake
//     reading the MVL frame, against a raw TCP client sending the same
//     frame to the same fake, at 1 and 16 concurrent clients;
//   - event fan-out: a fake pushing a volume change to the "device" event
//     arriving on each of K open event streams, and lost events at 100
//     changes a second across 10 receivers;
//   - throughput of GET /api/v1/devices over 16 kept-alive connections;
//   - resident memory idle with 10 receivers attached and 10 streams open;
//   - the hub's CPU per hostile answer of a fake Roku and a fake Sonos.
//   - memory, CPU and events per stream at scale: 200 receivers changing
//     once a second, 100 streams open, on a hub of its own.
// A measurement whose route does not answer yet is reported as skipped.
// Nothing here fails on a time: the exit status is 1 only when the harness
// itself cannot run (the hub does not start, a fake cannot listen).
//
//   tx_bench --hub PATH [--short] [--port N] [--keep] [--only NAME]
//
// NAME is one of memory, loss, fanout, commands, throughput, hostile, phone, answers,
// scale: that
// measurement alone, after the same set-up.
//
// Run it inside a namespace that has only the loopback interface
// (bench/run does).
//
// Thread safety: main drives everything; the client threads of one
// measurement share only their probes and counters, under their locks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "bench/answers.h"
#include "bench/client.h"
#include "bench/hub_process.h"
#include "drivers/onkyo/eiscp.h"
#include "testing/onkyo/fake_receiver.h"
#include "testing/program/lan_attack.h"

namespace tx::bench {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr char kHubAddr[] = "127.0.0.1";
constexpr int kReceivers = 16;      // one per client of the 16-client command run
constexpr int kIdleReceivers = 10;  // attached during the memory and loss runs
constexpr char kVolumeBody[] = R"({"action":"set","value":40})";
// How long the harness waits for the hub to start, for receivers to come
// online and for streams to open: far longer than any of them takes on a
// loaded machine, so that only a hang reaches it.
constexpr milliseconds kReadyLimit(60000);

struct Options {
  std::string hub;
  bool short_run = false;
  bool keep = false;
  int port = 18765;
  std::string only;  // one measurement (with its set-up), or all when empty
};

// ---- Figures.

class Samples {
 public:
  void Add(nanoseconds d) { us_.push_back(static_cast<double>(d.count()) / 1000.0); }
  void AddAll(const Samples& o) { us_.insert(us_.end(), o.us_.begin(), o.us_.end()); }
  size_t size() const { return us_.size(); }
  // The nearest-rank percentile in microseconds; q in (0, 1].
  double P(double q) {
    if (us_.empty()) return NAN;
    std::sort(us_.begin(), us_.end());
    size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(us_.size())));
    return us_[std::clamp<size_t>(rank, 1, us_.size()) - 1];
  }

 private:
  std::vector<double> us_;
};

std::string Ms(double us) { return std::isnan(us) ? "-" : fmt::format("{:.3f} ms", us / 1000.0); }

// A goal and what the run showed, for the summary.
struct Goal {
  std::string what;
  std::string result;  // "met", "MISSED" or "skipped: ..."
  std::string figure;
};
std::vector<Goal> goals;

void Judge(const std::string& what, std::optional<bool> met, const std::string& figure,
           const std::string& skip = "") {
  Goal g{what, "", figure};
  if (!met) {
    g.result = "skipped: " + skip;
  } else {
    g.result = *met ? "met" : "MISSED";
  }
  goals.push_back(g);
}

const Mono::time_point run_start = Mono::now();

void Section(const std::string& title) {
  double at = static_cast<double>((Mono::now() - run_start).count()) / 1e9;
  fmt::print("\n== {}  [at {:.1f} s]\n", title, at);
}
void Skipped(const std::string& why) { fmt::print("skipped: {}\n", why); }

// ---- The machine.

void PrintMachine() {
  std::string cpu = "unknown";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.starts_with("model name")) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  long mem_kb = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (line.starts_with("MemTotal:")) mem_kb = std::atol(line.c_str() + 9);
  }
  fmt::print("machine: {} cpus, {}, {:.1f} GiB memory\n", sysconf(_SC_NPROCESSORS_ONLN), cpu,
             static_cast<double>(mem_kb) / (1024.0 * 1024.0));
}

// ---- Fake receivers and what they read.

// Stamps every volume frame a fake reads (queries excluded).
class Probe {
 public:
  void Saw(const std::string& message) {
    Mono::time_point at = Mono::now();
    if (!message.starts_with("MVL") || message.ends_with("QSTN")) return;
    std::lock_guard lock(mu_);
    ++count_;
    at_ = at;
    last_ = message;
    cv_.notify_all();
  }
  uint64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Waits until more than `seen` frames have been read; the time and text
  // of the last one.
  bool WaitPast(uint64_t seen, Mono::time_point until, Mono::time_point* at,
                std::string* message = nullptr) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, until, [&] { return count_ > seen; })) return false;
    *at = at_;
    if (message != nullptr) *message = last_;
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
  Mono::time_point at_;
  std::string last_;
};

struct Receiver {
  std::unique_ptr<testing::FakeReceiver> fake;
  std::unique_ptr<Probe> probe;
  std::string id;  // the hub's device ID, once added
  int steps = 40;  // the volume steps last pushed (the fake starts at 0x28)
  int pushes = 0;
};

std::string ReceiverAddr(int i) { return fmt::format("127.0.0.{}", 10 + i); }

// ---- Talking to the hub.

struct Rig {
  Options opt;
  std::unique_ptr<HubProcess> hub;
  std::vector<Receiver> receivers;
  std::string devices_skip;  // why the device routes cannot be used, if so
  std::string events_skip;   // why the event stream cannot be used, if so
  std::string volume_frame;  // the MVL message the hub sends for 40
  double divisor = 1;        // volume steps per level unit
};

// Starts a fake receiver on `addr` (the receivers' own port) for `rig`.
Status StartReceiver(Rig& rig, const std::string& addr) {
  Receiver r;
  r.probe = std::make_unique<Probe>();
  testing::FakeReceiverOptions fo;
  fo.addr = addr;
  fo.port = onkyo::kPort;
  fo.on_message = [p = r.probe.get()](const std::string& m) { p->Saw(m); };
  auto fake = testing::FakeReceiver::Start(fo);
  if (!fake) return Fail(Errorf("fake receiver on {}: {}", addr, fake.error().message()));
  r.fake = std::move(*fake);
  rig.receivers.push_back(std::move(r));
  return {};
}

std::string Brief(const HttpAnswer& a) {
  std::string body(TrimSpace(a.body));
  if (body.size() > 200) body = body.substr(0, 200) + "...";
  return fmt::format("status {}: {}", a.status, body);
}

Result<HttpAnswer> Call(Rig& rig, const std::string& method, const std::string& path,
                        const std::string& body = "") {
  HttpConn c(kHubAddr, rig.opt.port);
  return c.Do(method, path, body);
}

// The device records of GET /api/v1/devices, or nothing.
std::optional<Json> DeviceList(Rig& rig) {
  auto got = Call(rig, "GET", "/api/v1/devices");
  if (!got || got->status != 200) return std::nullopt;
  auto v = json::Parse(got->body);
  if (!v) return std::nullopt;
  if (v->is_object() && v->contains("devices")) return (*v)["devices"];
  if (v->is_array()) return *v;
  return std::nullopt;
}

// Adds receivers [from, to) and waits until each is online.
void AddReceivers(Rig& rig, int from, int to) {
  if (!rig.devices_skip.empty()) return;
  for (int i = from; i < to; ++i) {
    Receiver& r = rig.receivers[static_cast<size_t>(i)];
    Json body = {{"driver", "onkyo"},
                 {"host", r.fake->addr()},
                 {"port", r.fake->port()},
                 {"name", fmt::format("Receiver {}", i + 1)}};
    auto got = Call(rig, "POST", "/api/v1/devices", json::Write(body));
    if (!got) {
      rig.devices_skip = "POST /api/v1/devices: " + got.error().message();
      return;
    }
    if (got->status != 200) {
      rig.devices_skip = "POST /api/v1/devices answers " + Brief(*got);
      return;
    }
    auto v = json::Parse(got->body);
    if (!v || !v->is_object() || !(*v)["id"].is_string()) {
      rig.devices_skip = "POST /api/v1/devices answers no id: " + Brief(*got);
      return;
    }
    r.id = (*v)["id"].get<std::string>();
  }
  Mono::time_point until = Mono::now() + kReadyLimit;
  while (true) {
    int online = 0;
    if (auto list = DeviceList(rig); list && list->is_array()) {
      for (int i = from; i < to; ++i) {
        for (const Json& d : *list) {
          if (d.value("id", "") == rig.receivers[static_cast<size_t>(i)].id &&
              d.value("online", false)) {
            ++online;
          }
        }
      }
    }
    if (online == to - from) return;
    if (Mono::now() > until) {
      rig.devices_skip = fmt::format("only {} of {} receivers came online", online, to - from);
      return;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::string VolumePath(const Receiver& r) { return "/api/v1/devices/" + r.id + "/volume"; }

// Sends one volume command to learn the frame the hub writes for it.
void LearnVolumeFrame(Rig& rig) {
  if (!rig.devices_skip.empty()) return;
  Receiver& r = rig.receivers[0];
  uint64_t seen = r.probe->count();
  auto got = Call(rig, "POST", VolumePath(r), kVolumeBody);
  if (!got || got->status != 200) {
    rig.devices_skip =
        "POST /api/v1/devices/{id}/volume answers " + (got ? Brief(*got) : got.error().message());
    return;
  }
  Mono::time_point at;
  std::string frame;
  if (!r.probe->WaitPast(seen, Mono::now() + std::chrono::seconds(3), &at, &frame)) {
    rig.devices_skip = "the receiver read no volume frame after a volume command";
    return;
  }
  rig.volume_frame = frame;
  long steps = std::strtol(frame.substr(3).c_str(), nullptr, 16);
  if (steps > 0) rig.divisor = static_cast<double>(steps) / 40.0;
  fmt::print("the hub writes {:?} for volume 40 ({} steps per level)\n", frame, rig.divisor);
}

// ---- Start-up.

// False when the hub does not start (a harness error).
bool MeasureStart(Rig& rig, const std::string& work) {
  Section("start-up: process start to the port answering");
  int runs = rig.opt.short_run ? 1 : 7;
  Samples accepting, answering;
  for (int i = 0; i < runs; ++i) {
    std::string dir = fmt::format("{}/start-{}", work, i);
    std::filesystem::create_directories(dir);
    HubProcess hub(rig.opt.hub, dir, kHubAddr, rig.opt.port + 1);
    auto t = hub.Start(kReadyLimit);
    if (!t) {
      fmt::print("bench: harness error: {}\n", t.error().message());
      return false;
    }
    accepting.Add(t->accepting);
    answering.Add(t->answering);
    hub.Stop();
  }
  fmt::print("{} starts, empty data folder\n", runs);
  fmt::print("  accepting connections: median {}  max {}\n", Ms(accepting.P(0.5)),
             Ms(accepting.P(1)));
  fmt::print("  answering GET /api/v1/info: median {}  max {}\n", Ms(answering.P(0.5)),
             Ms(answering.P(1)));
  double med = answering.P(0.5);
  Judge("start to listening under 100 ms", med < 100000, "median " + Ms(med));
  return true;
}

// ---- Command overhead.

// Runs body(c, start, samples) on `clients` threads at once. Each thread
// sets up, then waits on `start` (or counts it down when it gives up)
// before its measured part. Returns the samples of all threads.
Samples OnClients(int clients, const std::function<void(int, std::latch&, Samples&)>& body) {
  std::vector<Samples> per(static_cast<size_t>(clients));
  std::latch start(clients);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] { body(c, start, per[static_cast<size_t>(c)]); });
    }
  }
  Samples all;
  for (const Samples& s : per) all.AddAll(s);
  return all;
}

struct CommandFigures {
  Samples floor, hub;
  int errors = 0;
  std::string first_error;
};

void CommandRun(Rig& rig, int clients, int iterations, int warmup, CommandFigures* out) {
  std::mutex mu;
  auto note_error = [&](const std::string& e) {
    std::lock_guard lock(mu);
    if (out->errors++ == 0) out->first_error = e;
  };
  const std::string frame = onkyo::Frame(onkyo::kUnitReceiver, rig.volume_frame);

  // The floor: the same frame, straight to the same fakes.
  out->floor = OnClients(clients, [&](int c, std::latch& start, Samples& samples) {
    Receiver& r = rig.receivers[static_cast<size_t>(c)];
    RawConn conn;
    if (auto s = conn.Open(r.fake->addr(), r.fake->port()); !s) {
      note_error("floor: " + s.error().message());
      start.count_down();
      return;
    }
    start.arrive_and_wait();
    for (int i = 0; i < warmup + iterations; ++i) {
      uint64_t seen = r.probe->count();
      Mono::time_point t0 = Mono::now(), t1;
      if (auto s = conn.Write(frame); !s) {
        note_error("floor: " + s.error().message());
        return;
      }
      if (!r.probe->WaitPast(seen, t0 + std::chrono::seconds(3), &t1)) {
        note_error("floor: the receiver read nothing");
        return;
      }
      if (i >= warmup) samples.Add(t1 - t0);
      conn.Drain();
    }
  });

  // Through the hub.
  out->hub = OnClients(clients, [&](int c, std::latch& start, Samples& samples) {
    Receiver& r = rig.receivers[static_cast<size_t>(c)];
    HttpConn conn(kHubAddr, rig.opt.port);
    start.arrive_and_wait();
    for (int i = 0; i < warmup + iterations; ++i) {
      uint64_t seen = r.probe->count();
      Mono::time_point t0 = Mono::now(), t1;
      if (auto s = conn.Send("POST", VolumePath(r), kVolumeBody); !s) {
        note_error("hub: " + s.error().message());
        conn.Close();
        continue;
      }
      bool read = r.probe->WaitPast(seen, t0 + std::chrono::seconds(3), &t1);
      auto ans = conn.Read();
      if (!ans) {
        note_error("hub: " + ans.error().message());
        continue;
      }
      if (ans->status != 200) {
        note_error("hub: " + Brief(*ans));
        continue;
      }
      if (!read) {
        note_error("hub: the receiver read no volume frame");
        continue;
      }
      if (i >= warmup) samples.Add(t1 - t0);
    }
  });
}

void MeasureCommands(Rig& rig) {
  Section("command overhead: POST volume to the receiver reading MVL, against a raw client");
  if (!rig.devices_skip.empty()) {
    Skipped(rig.devices_skip);
    Judge("command overhead p99 under 1 ms above the floor", std::nullopt, "", rig.devices_skip);
    return;
  }
  for (int clients : {1, 16}) {
    int iterations = rig.opt.short_run ? (clients == 1 ? 20 : 5) : (clients == 1 ? 1000 : 200);
    int warmup = rig.opt.short_run ? 2 : 50;
    CommandFigures f;
    CommandRun(rig, clients, iterations, warmup, &f);
    double fp50 = f.floor.P(0.5), fp99 = f.floor.P(0.99);
    double hp50 = f.hub.P(0.5), hp99 = f.hub.P(0.99);
    fmt::print(
        "{} ({} commands each)\n",
        clients == 1 ? "1 client" : fmt::format("{} clients, each on its own receiver", clients),
        iterations);
    fmt::print("  floor (raw eISCP): p50 {}  p99 {}   [{} samples]\n", Ms(fp50), Ms(fp99),
               f.floor.size());
    fmt::print("  through the hub:   p50 {}  p99 {}   [{} samples]\n", Ms(hp50), Ms(hp99),
               f.hub.size());
    fmt::print("  ratio hub/floor:   p50 {:.1f}x  p99 {:.1f}x\n", hp50 / fp50, hp99 / fp99);
    fmt::print("  overhead (hub - floor): p50 {}  p99 {}\n", Ms(hp50 - fp50), Ms(hp99 - fp99));
    if (f.errors > 0) fmt::print("  errors: {} (first: {})\n", f.errors, f.first_error);
    if (f.hub.size() == 0 || f.floor.size() == 0) {
      Judge(fmt::format("command overhead p99 under 1 ms above the floor, {} clients", clients),
            std::nullopt, "", "no samples: " + f.first_error);
      continue;
    }
    Judge(fmt::format("command overhead p99 under 1 ms above the floor, {} client{}", clients,
                      clients == 1 ? "" : "s"),
          hp99 - fp99 < 1000, fmt::format("p99 {:+.3f} ms", (hp99 - fp99) / 1000.0));
  }
}

// ---- Event fan-out.

// The device and volume level that a "device" event's data carries, or
// nothing.
std::optional<std::pair<std::string, double>> DeviceLevel(const std::string& data) {
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return std::nullopt;
  const Json* d = &*v;
  if (!d->contains("id") && d->contains("device")) d = &(*d)["device"];
  if (!d->is_object() || !d->contains("caps") || !(*d)["caps"].is_object()) return std::nullopt;
  const Json& caps = (*d)["caps"];
  if (!caps.contains("volume") || !caps["volume"].is_object()) return std::nullopt;
  const Json& level = caps["volume"]["level"];
  if (!level.is_number()) return std::nullopt;
  return std::pair(d->value("id", ""), level.get<double>());
}

// Reads the device and volume level of "device" events, parsing each
// distinct text once: every stream carries the same text for one change,
// and a parse per stream and change would make this thread, which shares
// the machine's cores with the hub, a part of what is measured.
class LevelReader {
 public:
  using Level = std::optional<std::pair<std::string, double>>;

  const Level& Get(const StreamEvent& ev) {
    static const Level kNone;
    if (ev.type != "device" || !ev.data) return kNone;
    auto it = seen_.find(*ev.data);
    if (it == seen_.end()) it = seen_.emplace(*ev.data, DeviceLevel(*ev.data)).first;
    return it->second;
  }
  // The level that a "device" event for `id` carries, or nothing.
  std::optional<double> For(const StreamEvent& ev, const std::string& id) {
    const Level& got = Get(ev);
    if (!got || got->first != id) return std::nullopt;
    return got->second;
  }

 private:
  std::unordered_map<std::string, Level> seen_;
};

// The next volume push of receiver r: steps 20, 22 ... 58 and round again.
int NextSteps(Receiver& r) {
  int steps = 20 + 2 * (r.pushes++ % 20);
  if (steps == r.steps) steps = 20 + 2 * (r.pushes++ % 20);
  r.steps = steps;
  return steps;
}

// Sets the fake's state first so that a poll in between reads the same.
Mono::time_point PushVolume(Receiver& r, int steps) {
  std::string hex = fmt::format("{:02X}", steps);
  Mono::time_point t0 = Mono::now();
  r.fake->Set("MVL", hex);
  r.fake->Push("MVL" + hex);
  return t0;
}

bool OpenStreams(Rig& rig, EventStreams& streams, int k) {
  auto s = streams.Open(kHubAddr, rig.opt.port, "/api/v1/events", k, kReadyLimit);
  if (!s) {
    rig.events_skip = "GET /api/v1/events: " + s.error().message();
    return false;
  }
  return true;
}

void MeasureFanOut(Rig& rig) {
  Section("event fan-out: receiver push to the device event on every open stream");
  std::string skip = !rig.devices_skip.empty() ? rig.devices_skip : rig.events_skip;
  if (!skip.empty()) {
    Skipped(skip);
    Judge("fan-out p99 under 2 ms at 50 streams", std::nullopt, "", skip);
    return;
  }
  const int rounds = rig.opt.short_run ? 5 : 300;
  for (int k : {1, 10, 50}) {
    EventStreams streams;
    Mono::time_point opening = Mono::now();
    if (!OpenStreams(rig, streams, k)) {
      Skipped(rig.events_skip);
      Judge("fan-out p99 under 2 ms at 50 streams", std::nullopt, "", rig.events_skip);
      return;
    }
    Mono::time_point opened = Mono::now();
    // Each figure twice: when the event's bytes reached the stream's socket
    // (the kernel's receive stamp) and when this process's one reading
    // thread got to them, which for the last of K streams includes reading
    // the K - 1 before it.
    Samples all, each, all_read, each_read;
    LevelReader levels;
    int lost = 0;
    std::vector<size_t> mark(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) mark[static_cast<size_t>(i)] = streams.Count(i);
    const std::chrono::nanoseconds cpu0 = rig.hub->CpuTime();
    for (int round = 0; round < rounds; ++round) {
      // The pushes take the receivers in turn, so that one receiver's pushes
      // are more than 40 ms apart: a device's socket holds a small write
      // back (Nagle) while its previous one is unacknowledged, and the
      // hub's end acknowledges late when it has nothing to send; quicker
      // pushes from one receiver measure that pair of sockets instead.
      Receiver& r = rig.receivers[static_cast<size_t>(round % kIdleReceivers)];
      int steps = NextSteps(r);
      double want = steps / rig.divisor;
      uint64_t gen = streams.Generation();
      Mono::time_point t0 = PushVolume(r, steps);
      Mono::time_point until = t0 + std::chrono::seconds(2);
      std::vector<std::optional<StreamEvent>> got(static_cast<size_t>(k));
      int done = 0;
      while (done < k) {
        for (int i = 0; i < k; ++i) {
          auto& g = got[static_cast<size_t>(i)];
          if (g) continue;
          size_t& m = mark[static_cast<size_t>(i)];
          for (const StreamEvent& ev : streams.Events(i, m)) {
            ++m;
            auto level = levels.For(ev, r.id);
            if (level && std::fabs(*level - want) < 1e-6) {
              g = ev;
              ++done;
              break;
            }
          }
        }
        if (done == k || Mono::now() > until) break;
        gen = streams.WaitNew(gen, until);
      }
      lost += k - done;
      Mono::time_point last = t0, last_read = t0;
      for (const auto& g : got) {
        if (!g) continue;
        each.Add(g->arrived - t0);
        each_read.Add(g->at - t0);
        last = std::max(last, g->arrived);
        last_read = std::max(last_read, g->at);
      }
      if (done == k) {
        all.Add(last - t0);
        all_read.Add(last_read - t0);
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    fmt::print("{} stream{}, {} pushes from 10 receivers in turn (opened in {})\n", k,
               k == 1 ? "" : "s", rounds,
               Ms(static_cast<double>(duration_cast<nanoseconds>(opened - opening).count()) / 1e3));
    fmt::print("  on every stream: p50 {}  p99 {}  max {}   (read: p50 {}  p99 {})\n",
               Ms(all.P(0.5)), Ms(all.P(0.99)), Ms(all.P(1.0)), Ms(all_read.P(0.5)),
               Ms(all_read.P(0.99)));
    fmt::print("  on each stream:  p50 {}  p99 {}   (read: p50 {}  p99 {})\n", Ms(each.P(0.5)),
               Ms(each.P(0.99)), Ms(each_read.P(0.5)), Ms(each_read.P(0.99)));
    const std::chrono::nanoseconds cpu1 = rig.hub->CpuTime();
    if (cpu0.count() >= 0 && cpu1.count() >= 0) {
      double us = static_cast<double>((cpu1 - cpu0).count()) / 1e3 / rounds;
      fmt::print("  hub CPU time: {} a push, {} a stream\n", Ms(us), Ms(us / k));
    }
    if (lost > 0) fmt::print("  events not seen within 2 s: {}\n", lost);
    if (k == 50) {
      double p99 = all.P(0.99);
      Judge("fan-out p99 under 2 ms at 50 streams", p99 < 2000,
            fmt::format("p99 {} at the sockets, {} read", Ms(p99), Ms(all_read.P(0.99))));
    }
  }
}

// 100 changes a second across the first 10 receivers, with the streams of
// `streams` open: every stream must see every change, in order.
void MeasureLoss(Rig& rig, EventStreams& streams) {
  Section("event loss: 100 changes a second across 10 receivers");
  std::string skip = !rig.devices_skip.empty() ? rig.devices_skip : rig.events_skip;
  if (!skip.empty()) {
    Skipped(skip);
    Judge("no event lost at 100 changes a second", std::nullopt, "", skip);
    return;
  }
  const int total = rig.opt.short_run ? 100 : 1000;  // 1 s or 10 s
  const int k = streams.size();
  struct Change {
    int receiver;
    double level;
    Mono::time_point at;
  };
  std::vector<Change> changes;
  std::vector<size_t> mark(static_cast<size_t>(k));
  for (int i = 0; i < k; ++i) mark[static_cast<size_t>(i)] = streams.Count(i);
  Mono::time_point start = Mono::now();
  for (int j = 0; j < total; ++j) {
    std::this_thread::sleep_until(start + milliseconds(10) * j);
    int ri = j % kIdleReceivers;
    Receiver& r = rig.receivers[static_cast<size_t>(ri)];
    int steps = NextSteps(r);
    changes.push_back({ri, steps / rig.divisor, PushVolume(r, steps)});
  }
  double rate = total / (static_cast<double>((Mono::now() - start).count()) / 1e9);

  // The volume events of each stream, read as they come: (receiver, level, at).
  struct Seen {
    int receiver;
    double level;
    Mono::time_point at;
  };
  std::vector<std::vector<Seen>> seen(static_cast<size_t>(k));
  LevelReader levels;
  auto read_new = [&] {
    for (int i = 0; i < k; ++i) {
      size_t& m = mark[static_cast<size_t>(i)];
      for (const StreamEvent& ev : streams.Events(i, m)) {
        ++m;
        const LevelReader::Level& got = levels.Get(ev);
        if (!got) continue;
        for (int ri = 0; ri < kIdleReceivers; ++ri) {
          if (got->first == rig.receivers[static_cast<size_t>(ri)].id) {
            seen[static_cast<size_t>(i)].push_back({ri, got->second, ev.at});
            break;
          }
        }
      }
    }
  };
  std::vector<std::vector<const Change*>> per(kIdleReceivers);
  for (const Change& c : changes) per[static_cast<size_t>(c.receiver)].push_back(&c);
  // Matches each receiver's changes in order against each stream's events;
  // a level seen out of turn skips the changes before it, which are lost.
  long lost = 0;
  std::string first_lost;
  Samples latency;
  auto tally = [&] {
    lost = 0;
    first_lost.clear();
    latency = Samples();
    for (int i = 0; i < k; ++i) {
      std::vector<size_t> next(kIdleReceivers, 0);
      for (const Seen& e : seen[static_cast<size_t>(i)]) {
        size_t& n = next[static_cast<size_t>(e.receiver)];
        const auto& want = per[static_cast<size_t>(e.receiver)];
        for (size_t x = n; x < want.size(); ++x) {
          if (std::fabs(want[x]->level - e.level) < 1e-6) {
            if (x > n && first_lost.empty()) {
              first_lost = fmt::format("stream {}, receiver {}, change {} of {}", i + 1,
                                       e.receiver + 1, n + 1, want.size());
            }
            latency.Add(e.at - want[x]->at);
            n = x + 1;
            break;
          }
        }
      }
      for (int ri = 0; ri < kIdleReceivers; ++ri) {
        size_t n = next[static_cast<size_t>(ri)];
        size_t all = per[static_cast<size_t>(ri)].size();
        if (n < all && first_lost.empty()) {
          first_lost = fmt::format("stream {}, receiver {}, change {} of {} (and after)", i + 1,
                                   ri + 1, n + 1, all);
        }
        lost += static_cast<long>(all - n);
      }
    }
  };
  // Late events still count: waits up to 3 s for the last ones.
  Mono::time_point until = Mono::now() + std::chrono::seconds(3);
  uint64_t gen = streams.Generation();
  while (true) {
    // Reading every stream can take a while; a look that began before the
    // deadline gets one more, so events that came during it still count.
    bool last_look = Mono::now() >= until;
    read_new();
    tally();
    if (lost == 0 || last_look) break;
    gen = streams.WaitNew(gen, std::min(until, Mono::now() + milliseconds(100)));
  }

  long expected = static_cast<long>(changes.size()) * k;
  fmt::print("{} changes at {:.0f} a second, {} streams open: {} of {} events arrived, {} lost\n",
             total, rate, k, expected - lost, expected, lost);
  fmt::print("  push to event, each stream: p50 {}  p99 {}\n", Ms(latency.P(0.5)),
             Ms(latency.P(0.99)));
  if (!first_lost.empty()) fmt::print("  first lost: {}\n", first_lost);
  if (streams.Ended() > 0) fmt::print("  streams ended by the hub: {}\n", streams.Ended());
  Judge("no event lost at 100 changes a second", lost == 0,
        fmt::format("{} of {} lost", lost, expected));
}

// ---- Throughput.

void MeasureThroughput(Rig& rig) {
  Section("API throughput: GET /api/v1/devices, 16 kept-alive connections");
  auto probe = Call(rig, "GET", "/api/v1/devices");
  if (!probe || probe->status != 200) {
    std::string why =
        "GET /api/v1/devices answers " + (probe ? Brief(*probe) : probe.error().message());
    Skipped(why);
    return;
  }
  const int conns = 16;
  const auto length = rig.opt.short_run ? milliseconds(500) : milliseconds(5000);
  std::atomic<long> ok{0}, bad{0};
  const std::chrono::nanoseconds cpu0 = rig.hub->CpuTime();
  const Mono::time_point end = Mono::now() + milliseconds(200) + length;
  const Mono::time_point t0 = end - length;
  Samples all = OnClients(conns, [&](int, std::latch& start, Samples& samples) {
    HttpConn conn(kHubAddr, rig.opt.port);
    (void)conn.Do("GET", "/api/v1/devices");  // connects
    start.arrive_and_wait();
    std::this_thread::sleep_until(t0);
    while (Mono::now() < end) {
      Mono::time_point a = Mono::now();
      auto got = conn.Do("GET", "/api/v1/devices");
      if (got && got->status == 200) {
        samples.Add(Mono::now() - a);
        ++ok;
      } else {
        ++bad;
      }
    }
  });
  const Mono::time_point t1 = Mono::now();
  const std::chrono::nanoseconds cpu1 = rig.hub->CpuTime();
  double secs = static_cast<double>((t1 - t0).count()) / 1e9;
  // The records grow as the receivers' answers to the hub's first queries
  // come in, so the size is shown before and after.
  auto after = Call(rig, "GET", "/api/v1/devices");
  fmt::print("{} answers in {:.2f} s: {:.0f} requests a second ({} bytes before, {} after)\n",
             ok.load(), secs, static_cast<double>(ok.load()) / secs, probe->body.size(),
             after ? after->body.size() : 0);
  fmt::print("  latency p50 {}  p99 {}\n", Ms(all.P(0.5)), Ms(all.P(0.99)));
  // Against a loaded machine's wall times: what the hub spent on each answer.
  if (cpu0.count() >= 0 && cpu1.count() >= 0 && ok.load() > 0) {
    fmt::print(
        "  hub CPU time: {} an answer ({:.2f} s in all)\n",
        Ms(static_cast<double>((cpu1 - cpu0).count()) / 1e3 / static_cast<double>(ok.load())),
        static_cast<double>((cpu1 - cpu0).count()) / 1e9);
  }
  if (bad > 0) fmt::print("  failed requests: {}\n", bad.load());
}

// ---- Memory.

void MeasureMemory(Rig& rig, bool streams_open, long base_kb) {
  Section("resident memory, idle with 10 receivers attached and 10 streams open");
  std::string missing;
  if (!rig.devices_skip.empty()) missing = "no receivers attached (" + rig.devices_skip + ")";
  if (!streams_open) {
    if (!missing.empty()) missing += "; ";
    missing += "no streams open (" + rig.events_skip + ")";
  }
  std::this_thread::sleep_for(rig.opt.short_run ? milliseconds(500) : milliseconds(3000));
  long rss = rig.hub->StatusKB("VmRSS");
  fmt::print("VmRSS right after start, nothing attached: {:.1f} MiB\n", base_kb / 1024.0);
  fmt::print(
      "VmRSS idle{}: {:.1f} MiB (anonymous {:.1f} MiB, file-backed {:.1f} MiB, {} threads)\n",
      missing.empty() ? "" : " (" + missing + ")", rss / 1024.0,
      rig.hub->StatusKB("RssAnon") / 1024.0, rig.hub->StatusKB("RssFile") / 1024.0,
      rig.hub->StatusKB("Threads"));
  if (!missing.empty()) {
    Judge("idle resident memory under 16 MiB", std::nullopt, "", missing);
    return;
  }
  Judge("idle resident memory under 16 MiB", rss < 16 * 1024,
        fmt::format("{:.1f} MiB", rss / 1024.0));
}

// ---- Memory and CPU at scale.

constexpr int kScaleReceivers = 200;
constexpr int kScaleStreams = 100;
constexpr int kScaleSeconds = 10;

// Receiver i of the scale run: 127.0.1.1 on, apart from the rig's own.
std::string ScaleAddr(int i) { return fmt::format("127.0.{}.{}", 1 + i / 250, 1 + i % 250); }

// K open event streams whose "device" frames are counted, read by one
// thread through epoll. It keeps and parses nothing, so that at scale the
// reader, which shares the machine with the hub, keeps up with it.
class DeviceFrameCounter {
 public:
  ~DeviceFrameCounter() {
    if (reader_.joinable()) {
      reader_.request_stop();
      reader_.join();
    }
    for (const Stream& s : streams_) ::close(s.fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  // Opens k streams and waits (up to `limit`) until each has sent its
  // snapshot.
  Status Open(int port, int k, milliseconds limit) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return Fail(Errorf("epoll: {}", std::strerror(errno)));
    const std::string request = RequestText("GET", "/api/v1/events", "");
    streams_.resize(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
      auto fd = Dial(kHubAddr, port, milliseconds(5000));
      if (!fd) return Fail(fd.error());
      streams_[static_cast<size_t>(i)].fd = *fd;
      if (::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
        return Fail(Errorf("sending the request: {}", std::strerror(errno)));
      }
      ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, *fd, &ev);
    }
    reader_ = std::jthread([this](std::stop_token st) { Read(st); });
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return ready_ == k; })) {
      return Fail(Errorf("{} of {} streams sent their snapshot", ready_, k));
    }
    return {};
  }
  // Waits until no stream's count has changed for `still`; false when
  // `limit` passes first.
  bool AwaitStill(milliseconds still, milliseconds limit) const {
    const Mono::time_point end = Mono::now() + limit;
    std::vector<long> seen = Counts();
    Mono::time_point since = Mono::now();
    while (Mono::now() - since < still) {
      if (Mono::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(20));
      if (std::vector<long> now = Counts(); now != seen) {
        seen = std::move(now);
        since = Mono::now();
      }
    }
    return true;
  }
  // The "device" frames each stream has brought so far.
  std::vector<long> Counts() const {
    std::lock_guard lock(mu_);
    std::vector<long> out;
    for (const Stream& s : streams_) out.push_back(s.frames);
    return out;
  }
  int Ended() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(streams_.begin(), streams_.end(), [](const Stream& s) { return s.ended; }));
  }

 private:
  struct Stream {
    int fd = -1;
    std::string tail;  // the last bytes read, in which a frame's head may begin
    long frames = 0;
    bool snapshot = false;
    bool ended = false;
  };

  void Read(std::stop_token stop) {
    static constexpr std::string_view kDevice = "event: device\n", kSnapshot = "event: snapshot\n";
    epoll_event evs[64];
    std::string buf;
    char tmp[65536];
    while (!stop.stop_requested()) {
      int n = ::epoll_wait(epoll_fd_, evs, 64, 50);
      for (int e = 0; e < n; ++e) {
        Stream& s = streams_[evs[e].data.u32];
        buf = s.tail;
        ssize_t r;
        while ((r = ::recv(s.fd, tmp, sizeof tmp, 0)) > 0) buf.append(tmp, static_cast<size_t>(r));
        const bool ended = r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        std::lock_guard lock(mu_);
        if (ended) {
          s.ended = true;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s.fd, nullptr);
        }
        if (!s.snapshot) {
          // The snapshot is the first frame: nothing before it counts.
          size_t at = buf.find(kSnapshot);
          if (at == std::string::npos) {
            s.tail = buf;
            continue;
          }
          s.snapshot = true;
          ++ready_;
          cv_.notify_all();
          buf.erase(0, at + kSnapshot.size());
        }
        for (size_t at = buf.find(kDevice); at != std::string::npos;
             at = buf.find(kDevice, at + 1)) {
          ++s.frames;
        }
        // Where a frame's head may begin that the next read completes.
        s.tail = buf.substr(buf.size() - std::min(buf.size(), kDevice.size() - 1));
      }
    }
  }

  int epoll_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Stream> streams_;  // the vector is fixed once the reader starts
  int ready_ = 0;                // streams that sent their snapshot; guarded by mu_
  std::jthread reader_;
};

// The streams count as settled once their counts stand still this long.
constexpr milliseconds kStill{200}, kStillLimit{10000};

// A hub of its own with 100 streams open and 200 receivers (400 records
// with their second zones), each receiver changing its volume once a
// second (spread evenly over the second), for 10 s: the hub's peak and
// resident memory, its CPU and the "device" events each stream got a
// second.
void MeasureScale(const Options& opt, const std::string& work) {
  const int receivers = opt.short_run ? 20 : kScaleReceivers;
  const int stream_count = opt.short_run ? 10 : kScaleStreams;
  const int seconds = opt.short_run ? 2 : kScaleSeconds;
  Section(fmt::format("at scale: {} receivers changing once a second, {} streams open, {} s",
                      receivers, stream_count, seconds));
  Rig rig;
  rig.opt = opt;
  rig.opt.port = opt.port + 20;
  std::string data = work + "/scale";
  std::filesystem::create_directories(data);
  rig.hub = std::make_unique<HubProcess>(opt.hub, data, kHubAddr, rig.opt.port);
  if (auto t = rig.hub->Start(kReadyLimit); !t) return Skipped(t.error().message());
  for (int i = 0; i < receivers; ++i) {
    if (Status st = StartReceiver(rig, ScaleAddr(i)); !st) return Skipped(st.error().message());
  }
  // The apps are open when the receivers come, as when the hub starts in a
  // household whose phones keep their streams open; so the figures are
  // those of the events, not of 100 snapshots of 400 records at once.
  DeviceFrameCounter streams;
  if (Status st = streams.Open(rig.opt.port, stream_count, kReadyLimit); !st) {
    return Skipped("GET /api/v1/events: " + st.error().message());
  }
  AddReceivers(rig, 0, receivers);
  if (!rig.devices_skip.empty()) return Skipped(rig.devices_skip);
  // Waits until the streams are still, and says so when they never are.
  auto settle = [&streams] {
    if (!streams.AwaitStill(kStill, kStillLimit)) {
      fmt::print("  (the streams were still busy after {} s)\n", kStillLimit.count() / 1000);
    }
  };
  // The receivers' first answers are in, the hub is idle.
  settle();
  const long idle_kb = rig.hub->StatusKB("VmRSS");
  const std::vector<long> before = streams.Counts();

  const std::chrono::nanoseconds cpu0 = rig.hub->CpuTime();
  const Mono::time_point t0 = Mono::now();
  for (int sec = 0; sec < seconds; ++sec) {
    for (int i = 0; i < receivers; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(sec) +
                                    std::chrono::microseconds(1000000) * i / receivers);
      Receiver& r = rig.receivers[static_cast<size_t>(i)];
      PushVolume(r, NextSteps(r));
    }
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
  const std::chrono::nanoseconds cpu1 = rig.hub->CpuTime();
  const double wall = static_cast<double>((Mono::now() - t0).count()) / 1e9;
  const long rss_kb = rig.hub->StatusKB("VmRSS");
  const long hwm_kb = rig.hub->StatusKB("VmHWM");
  const long anon_kb = rig.hub->StatusKB("RssAnon");
  // The last pushes' events are in.
  settle();
  const std::vector<long> after = streams.Counts();
  long least = -1, most = 0, sum = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    long n = after[i] - before[i];
    least = least < 0 ? n : std::min(least, n);
    most = std::max(most, n);
    sum += n;
  }
  fmt::print("VmRSS idle, the receivers attached: {:.1f} MiB\n", idle_kb / 1024.0);
  fmt::print("after {} s: VmHWM {:.1f} MiB, VmRSS {:.1f} MiB (anonymous {:.1f} MiB), {} threads\n",
             seconds, hwm_kb / 1024.0, rss_kb / 1024.0, anon_kb / 1024.0,
             rig.hub->StatusKB("Threads"));
  if (cpu0.count() >= 0 && cpu1.count() >= 0) {
    fmt::print("  hub CPU: {:.1f}% of a core\n",
               100.0 * static_cast<double>((cpu1 - cpu0).count()) / 1e9 / wall);
  }
  fmt::print(
      "  device events a stream got a second: {:.1f} on average ({:.1f} to {:.1f}), of {} "
      "changes a second\n",
      static_cast<double>(sum) / stream_count / seconds, static_cast<double>(least) / seconds,
      static_cast<double>(most) / seconds, receivers);
  if (streams.Ended() > 0) fmt::print("  streams ended by the hub: {}\n", streams.Ended());
  rig.hub->Stop();
}

// ---- The owner under a hostile LAN.

// Other hosts of the network: addresses on the loopback interface of the
// benchmark's namespace that are not loopback ones.
constexpr int kHostileAddresses = 7;
constexpr int kConnsPerAddress = 64;
constexpr int kHungLookups = 40;

std::string HostileAddr(int i) { return fmt::format("10.77.252.{}", i + 1); }

// A non-blocking TCP connection from `from` to 127.0.0.1:port, or -1.
int DialFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, from.c_str(), &dst.sin_addr);  // the hub listens on every address
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether the peer closed `fd`; what came first is dropped.
bool PeerGone(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// The owner's GET /api/v1/info, `n` times 20 ms apart on one kept-alive
// connection.
Samples OwnerInfo(int port, int n, int* failed) {
  Samples out;
  HttpConn conn("127.0.0.1", port);
  for (int i = 0; i < n; ++i) {
    Mono::time_point a = Mono::now();
    auto got = conn.Do("GET", "/api/v1/info");
    if (got && got->status == 200) {
      out.Add(Mono::now() - a);
    } else {
      ++*failed;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return out;
}

void MeasureHostileLan(const Options& opt, const std::string& work) {
  Section("owner under a hostile LAN: GET /api/v1/info from loopback");
  for (int i = 0; i < kHostileAddresses; ++i) {
    if (std::system(("ip addr add " + HostileAddr(i) + "/32 dev lo 2>/dev/null").c_str()) != 0) {
      Skipped("cannot add the other hosts' addresses (needs root in the namespace)");
      Judge("owner's p99 under a hostile LAN under 20 ms", std::nullopt, "", "no addresses");
      return;
    }
  }
  struct RemoveAddresses {
    ~RemoveAddresses() {
      for (int i = 0; i < kHostileAddresses; ++i) {
        (void)std::system(("ip addr del " + HostileAddr(i) + "/32 dev lo 2>/dev/null").c_str());
      }
    }
  } remove;
  // The outside service that never answers: the title look-up's.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
  socklen_t len = sizeof(sa);
  if (::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(silent, 512) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Skipped("the silent service cannot listen");
    ::close(silent);
    return;
  }
  const std::string service = fmt::format("http://127.0.0.3:{}", ntohs(sa.sin_port));
  ::setenv("TX_LOOKUP_ITUNES", (service + "/search").c_str(), 1);
  ::setenv("TX_LOOKUP_TVMAZE", (service + "/search/shows").c_str(), 1);
  const int port = opt.port + 1;
  std::string data = work + "/hostile";
  std::filesystem::create_directories(data);
  HubProcess hub(opt.hub, data, "0.0.0.0", port);
  auto started = hub.Start(kReadyLimit);
  ::unsetenv("TX_LOOKUP_ITUNES");
  ::unsetenv("TX_LOOKUP_TVMAZE");
  if (!started) {
    Skipped(started.error().message());
    ::close(silent);
    return;
  }
  const int rounds = opt.short_run ? 50 : 500;
  int quiet_failed = 0;
  Samples quiet = OwnerInfo(port, rounds, &quiet_failed);

  // Each address: half its connections send wrong codes one after another
  // (each answer closes, the next comes on a new connection), half dribble
  // a body a byte a second; a connection the hub closes is opened again.
  std::atomic<bool> stop{false};
  std::atomic<long> codes{0}, reopened{0}, slow_closed{0};
  std::atomic<long> longest_slow_ms{0};
  const std::string wrong =
      "POST /api/v1/pair HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n"
      "Content-Length: 17\r\n\r\n{\"code\":\"000000\"}";
  const std::string slow_head =
      "POST /api/v1/pair HTTP/1.1\r\nHost: hub\r\nContent-Length: 60000\r\n\r\n";
  std::vector<std::jthread> attackers;
  for (int a = 0; a < kHostileAddresses; ++a) {
    attackers.emplace_back([&, from = HostileAddr(a)] {
      struct Conn {
        int fd = -1;
        bool slow = false;
        Mono::time_point opened;
      };
      std::vector<Conn> conns(kConnsPerAddress);
      for (size_t i = 0; i < conns.size(); ++i) conns[i].slow = i % 2 == 1;
      Mono::time_point next_byte = Mono::now();
      while (!stop) {
        bool dribble = Mono::now() >= next_byte;
        if (dribble) next_byte = Mono::now() + milliseconds(1000);
        for (Conn& c : conns) {
          if (c.fd >= 0 && PeerGone(c.fd)) {
            if (c.slow) {
              ++slow_closed;
              long ms = duration_cast<milliseconds>(Mono::now() - c.opened).count();
              long seen = longest_slow_ms.load();
              while (ms > seen && !longest_slow_ms.compare_exchange_weak(seen, ms)) {
              }
            }
            ::close(c.fd);
            c.fd = -1;
            ++reopened;
          }
          if (c.fd < 0) {
            c.fd = DialFrom(from, port);
            if (c.fd < 0) continue;
            c.opened = Mono::now();
            const std::string& first = c.slow ? slow_head : wrong;
            (void)::send(c.fd, first.data(), first.size(), MSG_NOSIGNAL);
            if (!c.slow) ++codes;
          } else if (c.slow && dribble) {
            (void)::send(c.fd, "{", 1, MSG_NOSIGNAL);
          }
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
      for (Conn& c : conns) {
        if (c.fd >= 0) ::close(c.fd);
      }
    });
  }
  // And the owner's look-ups hang on the silent service, each asked again
  // as soon as it ends.
  std::atomic<long> lookups{0}, lookup_busy{0};
  std::vector<std::jthread> hung;
  for (int i = 0; i < kHungLookups; ++i) {
    hung.emplace_back([&, i] {
      HttpConn conn("127.0.0.1", port);
      while (!stop) {
        auto got = conn.Do("GET", fmt::format("/api/v1/lookup?q=film{}", i));
        ++lookups;
        if (got && got->status == 503) ++lookup_busy;
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(opt.short_run ? 1000 : 3000));
  int attack_failed = 0;
  Samples attack = OwnerInfo(port, rounds, &attack_failed);
  stop = true;
  attackers.clear();
  hung.clear();
  ::close(silent);

  fmt::print("quiet hub: p50 {}  p99 {}{}\n", Ms(quiet.P(0.5)), Ms(quiet.P(0.99)),
             quiet_failed > 0 ? fmt::format("  ({} failed)", quiet_failed) : "");
  fmt::print("under attack: p50 {}  p99 {}{}\n", Ms(attack.P(0.5)), Ms(attack.P(0.99)),
             attack_failed > 0 ? fmt::format("  ({} failed)", attack_failed) : "");
  fmt::print(
      "  {} addresses x {} connections: {} wrong codes sent, {} connections closed by the hub "
      "and opened again; slow bodies closed {} times, the longest after {:.1f} s\n",
      kHostileAddresses, kConnsPerAddress, codes.load(), reopened.load(), slow_closed.load(),
      static_cast<double>(longest_slow_ms.load()) / 1000.0);
  fmt::print("  {} hung look-ups: {} ended, {} of them told the service is slow\n", kHungLookups,
             lookups.load(), lookup_busy.load());
  fmt::print("  hub: {} threads, VmHWM {:.1f} MiB\n", hub.StatusKB("Threads"),
             hub.StatusKB("VmHWM") / 1024.0);
  Judge("owner's p99 under a hostile LAN under 20 ms",
        attack.size() > 0 && attack_failed == 0 && attack.P(0.99) < 20000,
        fmt::format("p99 {} under attack, {} quiet", Ms(attack.P(0.99)), Ms(quiet.P(0.99))));
  Judge("every slow body closed within 12 s",
        slow_closed.load() > 0 && longest_slow_ms.load() < 12000,
        fmt::format("longest {:.1f} s", static_cast<double>(longest_slow_ms.load()) / 1000.0));
  hub.Stop();
}

// ---- A paired phone while other hosts of the network attack.

constexpr char kPhoneAddr[] = "10.77.254.100";
// The phone after its address changed: on the quiet hub, and attacked.
constexpr char kMovedQuietAddr[] = "10.77.254.101";
constexpr char kMovedAttackedAddr[] = "10.77.254.102";
// A second phone whose pairing the owner removes.
constexpr char kRemovedAddr[] = "10.77.254.110";
// The hub's link-local address, for attackers on the link.
constexpr char kHubLinkLocal[] = "fe80::1";

// A phone paired with a hub on `port`, calling from its own address.
struct PhoneClient {
  std::string ip{};
  int port = 0;
  std::string token{};
  std::string id{};  // its pairing's

  // One request on a connection of its own; the status, 0 when it failed
  // or took past 30 s. *body gets the answer's body.
  int Call(const std::string& method, const std::string& target, const std::string& body = "",
           std::string* answer = nullptr) const {
    int fd = testing::ConnectFrom(ip, ip, port);
    if (fd < 0) return 0;
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
    std::string req = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}:{}\r\n{}Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        method, target, ip, port, auth, body.size(), body);
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
    size_t head_end = got.find("\r\n\r\n");
    if (answer != nullptr && head_end != std::string::npos) *answer = got.substr(head_end + 4);
    return std::atoi(got.c_str() + 9);
  }
  // Pairs with the code the hub's screen shows (read as the owner).
  bool Pair() {
    if (Call("POST", "/api/v1/pair/start", R"({"name":"Phone"})") != 200) return false;
    HttpConn owner("127.0.0.1", port);
    auto pending = owner.Do("GET", "/api/v1/pair/pending");
    if (!pending || pending->status != 200) return false;
    auto code = json::Parse(pending->body);
    if (!code || !code->contains("code")) return false;
    std::string answer;
    if (Call("POST", "/api/v1/pair", Json{{"code", (*code)["code"]}}.dump(), &answer) != 200) {
      return false;
    }
    auto paired = json::Parse(answer);
    if (!paired || !paired->contains("token") || !paired->contains("id")) return false;
    token = (*paired)["token"].get<std::string>();
    id = (*paired)["id"].get<std::string>();
    return Call("GET", "/api/v1/devices") == 200;
  }
  // The same phone at another address, which the hub does not remember.
  PhoneClient MovedTo(const std::string& other) const {
    return PhoneClient{.ip = other, .port = port, .token = token, .id = id};
  }
  // `n` GET /api/v1/devices 20 ms apart, each on a connection of its own;
  // *first is the first one's time (NAN when it failed).
  Samples Requests(int n, int* failed, double* first = nullptr) const {
    Samples out;
    for (int i = 0; i < n; ++i) {
      Mono::time_point a = Mono::now();
      bool ok = Call("GET", "/api/v1/devices") == 200;
      const nanoseconds took = duration_cast<nanoseconds>(Mono::now() - a);
      if (ok) {
        out.Add(took);
      } else {
        ++*failed;
      }
      if (i == 0 && first != nullptr) *first = ok ? static_cast<double>(took.count()) / 1e3 : NAN;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return out;
  }
};

void MeasurePhoneUnderAttack(const Options& opt, const std::string& work) {
  Section("a paired phone under LAN attacks: GET /api/v1/devices from its own address");
  struct Attack {
    std::string name;
    testing::AttackKind kind;
    std::vector<std::string> from;
    int per_address;
    std::string to{};      // the hub's address they call ("" for the first of `from`)
    bool removed = false;  // `from` is a phone whose pairing the owner removed
  };
  const std::vector<Attack> attacks = {
      {"16 addresses x 64 connections sending wrong codes", testing::AttackKind::kWrongCodes,
       testing::NumberedAddresses("10.77.254.", 16), 64},
      {"1000 IPv6 addresses with a slow head each", testing::AttackKind::kSlowHeads,
       testing::NumberedAddresses("fd00:77::", 1000), 1},
      {"16 addresses x 64 connections never reading GET /", testing::AttackKind::kUnread,
       testing::NumberedAddresses("10.77.254.", 16), 64},
      {"7 addresses x 64 connections posting 64 KiB JSON bodies to pair/start",
       testing::AttackKind::kJsonBodies, testing::NumberedAddresses("10.77.254.", 7), 64},
      {"600 link-local addresses of one link with a slow head each",
       testing::AttackKind::kSlowHeads, testing::FormedAddresses("fe80::1:{:x}", 600), 1,
       std::string(kHubLinkLocal) + "%lo"},
      {"600 IPv6 /64s with one address and a slow head each", testing::AttackKind::kSlowHeads,
       testing::FormedAddresses("fd00:78:{:x}::1", 600), 1},
      {"a removed phone's address with 480 idle connections",
       testing::AttackKind::kIdle,
       {kRemovedAddr},
       480,
       "",
       true},
  };
  std::vector<std::string> addresses = {kPhoneAddr, kMovedQuietAddr, kMovedAttackedAddr,
                                        kHubLinkLocal};
  for (const Attack& a : attacks) {
    for (const std::string& f : a.from) {
      if (std::find(addresses.begin(), addresses.end(), f) == addresses.end()) {
        addresses.push_back(f);
      }
    }
  }
  testing::LoopbackAddresses added(addresses);
  if (!added.ok()) {
    Skipped("cannot add the other hosts' addresses (needs root in the namespace)");
    Judge("phone's p99 under LAN attacks within 5x quiet", std::nullopt, "", "no addresses");
    return;
  }
  const int rounds = opt.short_run ? 20 : 200;
  for (size_t i = 0; i < attacks.size(); ++i) {
    const Attack& a = attacks[i];
    // A hub of its own for each attack, so that its peak memory is the
    // attack's.
    const int port = opt.port + 2 + static_cast<int>(i);
    std::string data = fmt::format("{}/phone-{}", work, i);
    std::filesystem::create_directories(data);
    HubProcess hub(opt.hub, data, "", port);
    if (auto started = hub.Start(milliseconds(10000)); !started) {
      Skipped(started.error().message());
      continue;
    }
    PhoneClient phone{.ip = kPhoneAddr, .port = port};
    if (!phone.Pair()) {
      Skipped("the phone could not pair");
      continue;
    }
    if (a.removed) {
      PhoneClient gone{.ip = kRemovedAddr, .port = port};
      bool removed = gone.Pair();
      if (removed) {
        HttpConn owner("127.0.0.1", port);
        auto answer = owner.Do("DELETE", "/api/v1/tokens/" + gone.id);
        removed = answer && answer->status == 200 && gone.Call("GET", "/api/v1/devices") == 401;
      }
      if (!removed) {
        Skipped("the second phone's pairing could not be removed");
        continue;
      }
    }
    // Each run is that of the phone after its address changed: its first
    // request is an unremembered one, the rest come from an address it
    // proved.
    int quiet_failed = 0, attack_failed = 0;
    double quiet_first = NAN, attacked_first = NAN;
    Samples quiet = phone.MovedTo(kMovedQuietAddr).Requests(rounds, &quiet_failed, &quiet_first);
    const long quiet_hwm = hub.StatusKB("VmHWM");
    long opened = 0, reopened = 0;
    Samples attacked;
    {
      testing::LanAttack attack(a.kind, a.from, a.per_address, a.to.empty() ? a.from[0] : a.to,
                                port);
      const long all = static_cast<long>(a.from.size()) * a.per_address;
      const Mono::time_point until = Mono::now() + milliseconds(30000);
      while ((attack.opened() < all || attack.reopened() == 0) && Mono::now() < until) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      attacked =
          phone.MovedTo(kMovedAttackedAddr).Requests(rounds, &attack_failed, &attacked_first);
      opened = attack.opened();
      reopened = attack.reopened();
    }
    const long hwm = hub.StatusKB("VmHWM");
    const double grown_mib = static_cast<double>(hwm - quiet_hwm) / 1024.0;
    fmt::print("{}:\n", a.name);
    fmt::print("  quiet hub: first {}  p50 {}  p99 {}{}\n", Ms(quiet_first), Ms(quiet.P(0.5)),
               Ms(quiet.P(0.99)),
               quiet_failed > 0 ? fmt::format("  ({} failed)", quiet_failed) : "");
    fmt::print("  attacked: first {}  p50 {}  p99 {}{}\n", Ms(attacked_first), Ms(attacked.P(0.5)),
               Ms(attacked.P(0.99)),
               attack_failed > 0 ? fmt::format("  ({} failed)", attack_failed) : "");
    fmt::print("  {} connections opened, {} of them again after the hub closed them\n", opened,
               reopened);
    fmt::print("  hub VmHWM {:.1f} MiB, {:.1f} MiB over the quiet hub\n", hwm / 1024.0, grown_mib);
    Judge("phone's p99 within 5x quiet: " + a.name,
          attacked.size() > 0 && attack_failed == 0 && attacked.P(0.99) <= 5 * quiet.P(0.99),
          fmt::format("p99 {} attacked, {} quiet", Ms(attacked.P(0.99)), Ms(quiet.P(0.99))));
    Judge("unremembered phone's first answer within 1 s: " + a.name,
          !std::isnan(attacked_first) && attacked_first < 1e6,
          fmt::format("{} attacked, {} quiet", Ms(attacked_first), Ms(quiet_first)));
    if (a.kind == testing::AttackKind::kUnread) {
      Judge("VmHWM under 40 MB over quiet: " + a.name, grown_mib < 40.0 * 1e6 / (1 << 20),
            fmt::format("{:.1f} MiB over quiet", grown_mib));
    }
    hub.Stop();
  }
}

// ---- Hostile device answers.

// The hub's CPU per answer of a fake Roku's device-info and a fake Sonos's
// description, the real captures and the same with 27,000 attributes on
// their root element, on a hub of its own.
void MeasureHostileAnswers(const Options& opt, const std::string& work) {
  Section("hostile device answers: the hub's CPU per answer");
  const int rounds = opt.short_run ? 3 : 10;
  for (const AnswerCost& c : MeasureAnswerCosts(opt.hub, work, opt.port + 20, rounds)) {
    if (!c.skip.empty()) {
      fmt::print("{}: skipped: {}\n", c.what, c.skip);
      continue;
    }
    fmt::print("{} ({:.1f} KiB): {:.2f} ms of CPU per answer over {} answers\n", c.what,
               c.bytes / 1024, c.cpu_ms, c.answers);
    if (c.what.find("attributes") != std::string::npos) {
      Judge("hub CPU per hostile answer under 20 ms: " + c.what.substr(0, c.what.find(',')),
            c.cpu_ms < 20, fmt::format("{:.2f} ms", c.cpu_ms));
    }
  }
}

// ---- The run.

std::atomic<HubProcess*> watched_hub{nullptr};

// Whether the run includes the measurement `name`.
bool Runs(const Options& opt, std::string_view name) {
  return opt.only.empty() || opt.only == name;
}

int Run(const Options& opt) {
  PrintMachine();
  fmt::print("hub: {}\nmode: {}\n", opt.hub, opt.short_run ? "short" : "full");

  char tmpl[] = "/tmp/tx-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    fmt::print("bench: harness error: mkdtemp: {}\n", std::strerror(errno));
    return 1;
  }
  const std::string work = tmpl;

  // The whole run is bounded; a hang ends it as a harness error.
  const auto limit = opt.short_run ? std::chrono::seconds(120) : std::chrono::seconds(400);
  std::jthread watchdog([limit](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    if (cv.wait_for(lock, st, limit, [] { return false; })) return;
    if (st.stop_requested()) return;
    fmt::print("bench: harness error: the run took longer than {} s\n", limit.count());
    std::fflush(stdout);
    if (HubProcess* h = watched_hub.load()) h->Kill();
    std::_Exit(1);
  });

  Rig rig;
  rig.opt = opt;
  if (!MeasureStart(rig, work)) return 1;

  // The hub under test.
  std::string data = work + "/hub";
  std::filesystem::create_directories(data);
  rig.hub = std::make_unique<HubProcess>(opt.hub, data, kHubAddr, opt.port);
  watched_hub = rig.hub.get();
  if (auto t = rig.hub->Start(kReadyLimit); !t) {
    fmt::print("bench: harness error: {}\n", t.error().message());
    return 1;
  }
  std::this_thread::sleep_for(milliseconds(300));
  long base_kb = rig.hub->StatusKB("VmRSS");

  for (int i = 0; i < kReceivers; ++i) {
    if (Status st = StartReceiver(rig, ReceiverAddr(i)); !st) {
      fmt::print("bench: harness error: {}\n", st.error().message());
      return 1;
    }
  }

  Section("set-up");
  AddReceivers(rig, 0, kIdleReceivers);
  LearnVolumeFrame(rig);
  if (rig.devices_skip.empty()) {
    fmt::print("{} receivers attached\n", kIdleReceivers);
  } else {
    fmt::print("receivers not attached: {}\n", rig.devices_skip);
  }
  {
    EventStreams idle_streams;
    bool open = OpenStreams(rig, idle_streams, 10);
    if (open)
      fmt::print("10 event streams open\n");
    else
      fmt::print("event streams not open: {}\n", rig.events_skip);
    if (Runs(opt, "memory")) MeasureMemory(rig, open, base_kb);
    if (Runs(opt, "loss")) MeasureLoss(rig, idle_streams);
  }
  if (Runs(opt, "fanout")) MeasureFanOut(rig);

  AddReceivers(rig, kIdleReceivers, kReceivers);
  if (Runs(opt, "commands")) MeasureCommands(rig);
  if (Runs(opt, "throughput")) MeasureThroughput(rig);
  if (Runs(opt, "hostile")) MeasureHostileLan(opt, work);
  if (Runs(opt, "phone")) MeasurePhoneUnderAttack(opt, work);
  if (Runs(opt, "answers")) MeasureHostileAnswers(opt, work);
  if (Runs(opt, "scale")) MeasureScale(opt, work);

  Section("summary");
  long hwm = rig.hub->StatusKB("VmHWM");
  fmt::print("hub peak resident memory over the run (VmHWM): {:.1f} MiB\n", hwm / 1024.0);
  std::string tail = rig.hub->Tail(600);
  bool alive = rig.hub->Running();
  watched_hub = nullptr;
  rig.hub->Stop();
  rig.receivers.clear();
  for (const Goal& g : goals) {
    fmt::print("  {:<58} {}{}\n", g.what, g.result, g.figure.empty() ? "" : " (" + g.figure + ")");
  }
  if (!alive) {
    fmt::print("bench: harness error: the hub ended during the run: {}\n", tail);
    return 1;
  }
  if (!opt.keep)
    std::filesystem::remove_all(work);
  else
    fmt::print("work folder kept: {}\n", work);
  watchdog.request_stop();
  fmt::print("bench: done\n");
  return 0;
}

}  // namespace
}  // namespace tx::bench

int main(int argc, char** argv) {
  tx::bench::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--hub" && i + 1 < argc) {
      opt.hub = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      opt.port = std::atoi(argv[++i]);
    } else if (a == "--short") {
      opt.short_run = true;
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a == "--only" && i + 1 < argc) {
      opt.only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: tx_bench --hub PATH [--short] [--port N] [--keep] [--only NAME]\n");
      return 2;
    }
  }
  if (opt.hub.empty()) {
    std::fprintf(stderr,
                 "usage: tx_bench --hub PATH [--short] [--port N] [--keep] [--only NAME]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return tx::bench::Run(opt);
}
