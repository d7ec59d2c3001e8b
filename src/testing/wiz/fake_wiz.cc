// The fake WiZ device. See fake_wiz.h.
#include "testing/wiz/fake_wiz.h"

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "netutil/udp.h"

namespace tx::testing {
namespace {

using OJson = nlohmann::ordered_json;

}  // namespace

// Holds the UDP socket; the header names this type only, so its users need not see the socket's
// type.
struct FakeWiz::Socket {
  netutil::UDPSocket udp;
};

FakeWiz::FakeWiz(FakeWizOptions options) : opt_(std::move(options)) {}

FakeWiz::~FakeWiz() { Stop(); }

// Opens the listening socket, keeps the port it really got, then a second socket on any port for
// kStranger answers. The thread starts last because Loop uses both sockets; if either open fails,
// the half-built fake is destroyed with no thread to join.
Result<std::unique_ptr<FakeWiz>> FakeWiz::Start(FakeWizOptions options) {
  std::unique_ptr<FakeWiz> f(new FakeWiz(std::move(options)));
  netutil::UDPOptions o;
  o.local_host = f->opt_.addr;
  o.local_port = f->opt_.port;
  Result<netutil::UDPSocket> udp = netutil::UDPSocket::Open(o);
  if (!udp) return Fail(udp.error());
  f->port_ = udp->LocalPort();
  f->sock_ = std::make_unique<Socket>(Socket{std::move(*udp)});
  Result<netutil::UDPSocket> other = netutil::UDPSocket::Open({});
  if (!other) return Fail(other.error());
  f->stranger_ = std::make_unique<Socket>(Socket{std::move(*other)});
  f->loop_ = std::jthread([raw = f.get()](std::stop_token stop) { raw->Loop(stop); });
  return f;
}

// The joinable check makes a second call, such as the destructor's after an explicit Stop, do
// nothing.
void FakeWiz::Stop() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

std::string FakeWiz::module() const { return opt_.socket ? "ESP10_SOCKET_06" : "ESP01_SHRGB_03"; }

void FakeWiz::Log(const std::string& line) const {
  if (opt_.on_log) opt_.on_log(line);
}

// One datagram per pass: it is recorded and its reply decided under mu_, then the delay and sends
// happen outside the lock, so callers of the setters and Await methods are not held up. A failed
// read only rechecks the stop.
void FakeWiz::Loop(std::stop_token stop) {
  const Context ctx(stop);
  while (!ctx.Done()) {
    Result<netutil::Datagram> got = sock_->udp.Read(ctx, Clock::Real().Now() + 1h, 65535);
    if (!got) continue;
    const std::string from = fmt::format("{}:{}", got->host, got->port);
    Log(fmt::format("<- {} {}", from, got->data));
    std::string answer;
    int copies = 0;
    bool stranger = false;
    Duration delay{};
    {
      std::lock_guard lock(mu_);
      // Recorded before the drop check, so dropped datagrams still appear in received() and wake
      // AwaitReceived.
      received_.push_back({opt_.clock->Now(), got->data, from});
      changed_.notify_all();
      // Each dropped datagram spends one count: after "drop 2", the next two get no answer and the
      // third is answered.
      if (drop_ > 0) {
        --drop_;
      } else {
        answer = Answer(got->data);
      }
      // With no answer (dropped, silent mode) copies stays 0, so neither the delay nor any send
      // happens.
      if (!answer.empty()) copies = opt_.copies;
      stranger = mode_ == Mode::kStranger;
      delay = delay_;
    }
    // Sleep returning false means a stop was requested during the delay; the loop ends without
    // answering.
    if (copies > 0 && delay > Duration::zero() && !ctx.Sleep(delay)) break;
    for (int i = 0; i < copies; ++i) {
      Socket& out = stranger ? *stranger_ : *sock_;
      (void)out.udp.SendTo(got->host, got->port, answer);
      Log(fmt::format("-> {} {}", from, answer));
      // Counted per copy: with copies = 3, one answered datagram adds 3 to sent_ and wakes
      // AwaitSent each time.
      std::lock_guard lock(mu_);
      ++sent_;
      changed_.notify_all();
    }
  }
}

// Silent and garbage modes skip parsing. Parsing runs with exceptions off, so text that is not
// JSON, or JSON without a string "method", gives an empty method. That leads to the -32601 error
// in normal mode, while error mode echoes whatever method it read.
std::string FakeWiz::Answer(const std::string& data) {
  if (mode_ == Mode::kSilent) return "";
  if (mode_ == Mode::kGarbage) return "{\"method\":\"getPilot\",\"result\":";
  OJson req = OJson::parse(data, nullptr, false);
  const std::string method =
      req.is_object() && req.contains("method") && req["method"].is_string() ? req["method"] : "";
  OJson out = {{"method", method}, {"env", "pro"}};
  if (mode_ == Mode::kError) {
    out["error"] = {{"code", -32600}, {"message", "bad"}};
    return out.dump();
  }
  if (method == "getSystemConfig") {
    OJson r;
    if (!opt_.mac.empty()) r["mac"] = opt_.mac;
    r["homeId"] = 0;
    r["roomId"] = 0;
    r["moduleName"] = module();
    r["fwVersion"] = "1.25.0";
    r["groupId"] = 0;
    r["ping"] = 0;
    out["result"] = r;
  } else if (method == "getPilot") {
    // A plug's answer leaves out temp and dimming; state and dimming come from what setPilot or
    // SetState last set.
    OJson r = {{"mac", opt_.mac}, {"rssi", -58}, {"state", on_}, {"sceneId", 0}};
    if (!opt_.socket) {
      r["temp"] = 2700;
      r["dimming"] = dimming_;
    }
    out["result"] = r;
  } else if (method == "setPilot" && req.contains("params") && req["params"].is_object()) {
    const OJson& p = req["params"];
    if (p.contains("state") && p["state"].is_boolean()) on_ = p["state"];
    if (p.contains("dimming") && p["dimming"].is_number_integer()) dimming_ = p["dimming"];
    out["result"] = {{"success", true}};
  } else {
    out["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return out.dump();
}

void FakeWiz::SetMode(Mode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

void FakeWiz::DropNext(int n) {
  std::lock_guard lock(mu_);
  drop_ = n;
}

void FakeWiz::SetState(bool on, int dimming) {
  std::lock_guard lock(mu_);
  on_ = on;
  dimming_ = dimming;
}

bool FakeWiz::state() const {
  std::lock_guard lock(mu_);
  return on_;
}

int FakeWiz::dimming() const {
  std::lock_guard lock(mu_);
  return dimming_;
}

std::vector<FakeWiz::Received> FakeWiz::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeWiz::datagrams() const {
  std::vector<std::string> out;
  for (const Received& r : received()) out.push_back(r.data);
  return out;
}

// Returns false when the limit passes first; Loop's notify after each recorded datagram rechecks
// the count.
bool FakeWiz::AwaitReceived(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= n; });
}

void FakeWiz::SetReplyDelay(Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

int FakeWiz::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool FakeWiz::AwaitSent(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sent_ >= n; });
}

// Words are split on single spaces; atoi reads a non-number as 0, so "dimming x" sets dimming 0
// and still replies "dimming x".
std::string FakeWiz::Apply(const std::string& line) {
  std::vector<std::string> w = Split(line, " ");
  const std::string& verb = w[0];
  if ((verb == "on" || verb == "off") && w.size() == 1) {
    // Only the state changes; the current dimming is carried over.
    SetState(verb == "on", dimming());
    return "state " + verb;
  }
  if (verb == "dimming" && w.size() == 2) {
    SetState(state(), std::atoi(w[1].c_str()));
    return "dimming " + w[1];
  }
  if (verb == "drop" && w.size() == 2) {
    DropNext(std::atoi(w[1].c_str()));
    return "dropping the next " + w[1];
  }
  if (verb == "mode" && w.size() == 2) {
    static const std::map<std::string, Mode> kModes = {{"normal", Mode::kNormal},
                                                       {"silent", Mode::kSilent},
                                                       {"error", Mode::kError},
                                                       {"garbage", Mode::kGarbage},
                                                       {"stranger", Mode::kStranger}};
    auto it = kModes.find(w[1]);
    // An unknown mode name leaves the current mode as it was.
    if (it == kModes.end()) return "mode normal, silent, error, garbage or stranger";
    SetMode(it->second);
    return "mode " + w[1];
  }
  return "commands: on, off, dimming N, drop N, mode normal|silent|error|garbage|stranger";
}

}  // namespace tx::testing
