// A fake Shelly for tests and for trying the hub by hand: an HTTP server on
// a loopback address that serves one of the real device dumps in the
// fixtures folder (first to third generation): "/shelly", the settings and
// status answers, the first channel's status, and the switch and
// brightness calls, which change the state it reports. It logs every
// request with its raw target, and can answer every request 401 (a
// password set) or 500, answer "/shelly" with an empty object, or answer
// every request with 1 MiB of empty objects.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_SHELLY_FAKE_SHELLY_H_
#define TX_TESTING_SHELLY_FAKE_SHELLY_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {

// The folder of the Shelly fixtures.
std::string ShellyFixtures();

struct FakeShellyOptions {
  std::string addr = "127.0.0.2";
  int port = 0;  // 0: a free port
  // The dump served, a file of the fixtures folder. A file that holds only
  // the "/shelly" answer is served with an output that is off.
  std::string fixture = "gen2-shellyplusplugs-E86BEAEAA000.json";
  std::function<void(const HttpSeen&)> on_request;
};

class FakeShelly {
 public:
  enum class Mode {
    kNormal,
    kPassword,  // every request answered 401
    kBroken,    // every request answered 500
    kEmpty,     // "/shelly" answered {}
    kHuge,      // every request answered with 1 MiB of empty objects
  };

  // Stops the server before the state its answers read goes away.
  ~FakeShelly();

  static Result<std::unique_ptr<FakeShelly>> Start(FakeShellyOptions options);

  const std::string& addr() const { return http_->addr(); }
  int port() const { return http_->port(); }
  HttpFake& http() { return *http_; }

  void SetMode(Mode mode);
  // The first channel's state as the device reports it.
  void SetOutput(bool on);
  void SetBrightness(int level);
  bool output() const;
  int brightness() const;
  // Whether the dump's first channel is a light (else a switch or relay).
  bool light() const { return light_; }
  int gen() const { return gen_; }

  // The raw targets of the requests so far, in order.
  std::vector<std::string> Targets() const;
  // How many requests had exactly this target.
  size_t Count(const std::string& target) const;

  // A device-side change given as a line of the tool: "on", "off",
  // "brightness N", "mode normal|401|500|empty|huge". Returns what was done, or
  // why not.
  std::string Apply(const std::string& line);

 private:
  explicit FakeShelly(FakeShellyOptions options);
  void Handle(const httplib::Request& req, httplib::Response& res);
  nlohmann::ordered_json& Channel() const;  // needs mu_

  FakeShellyOptions opt_;
  std::unique_ptr<HttpFake> http_;
  int gen_ = 0;
  bool light_ = false;

  mutable std::mutex mu_;
  nlohmann::ordered_json shelly_;          // guarded by mu_
  nlohmann::ordered_json settings_;        // guarded by mu_
  mutable nlohmann::ordered_json status_;  // guarded by mu_; Channel reaches into it
  Mode mode_ = Mode::kNormal;              // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_SHELLY_FAKE_SHELLY_H_
