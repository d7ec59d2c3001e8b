// A fake Roku for tests and for trying the hub by hand: an ECP server on a
// loopback address that answers the device-info, active-app, media-player
// and apps queries with the real captures in the fixtures folder (a Roku TV
// or a Roku Stick), takes key presses and launches, and logs every request
// with its raw target and headers. Key presses of the power keys change
// the power mode it reports; statuses (such as 403 or 404) and slow answers
// can be scripted.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_ROKU_FAKE_ROKU_H_
#define TX_TESTING_ROKU_FAKE_ROKU_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {

// The folder of the Roku fixtures.
std::string RokuFixtures();
// A fixture's text ("device-info-7820x.xml"); "" when it cannot be read.
std::string RokuFixture(const std::string& name);

struct FakeRokuOptions {
  std::string addr = "127.0.0.2";
  int port = 0;    // 0: a free port
  bool tv = true;  // a Roku TV (device-info-7820x.xml), else a Roku Stick (3500x)
  std::function<void(const HttpSeen&)> on_request;
};

class FakeRoku {
 public:
  // Stops the server before the state its answers read goes away.
  ~FakeRoku();

  static Result<std::unique_ptr<FakeRoku>> Start(FakeRokuOptions options);

  const std::string& addr() const { return http_->addr(); }
  int port() const { return http_->port(); }
  HttpFake& http() { return *http_; }

  // Answers GET of `path` ("/query/media-player") with `body` and status 200.
  void SetBody(const std::string& path, std::string body);
  // Answers every request whose path starts with `prefix` with `status` and
  // an empty body; status 0 removes the rule.
  void SetStatus(const std::string& prefix, int status);
  // The power mode device-info reports ("PowerOn", "DisplayOff"; "" leaves
  // the element out).
  void SetPowerMode(const std::string& mode);

  // The raw targets of the requests of one method, in order.
  std::vector<std::string> Targets(const std::string& method) const;
  // How many GETs of `path` arrived.
  size_t Queries(const std::string& path) const;

  // A device-side change given as a line of the tool: "power on|off|standby",
  // "app ID NAME...", "home", "player play|pause|buffer|close",
  // "status PREFIX CODE", "refuse on|off" (403 to every request, as a Roku
  // that refuses control), "slow on|off". Returns what was done, or why not.
  std::string Apply(const std::string& line);

 private:
  explicit FakeRoku(FakeRokuOptions options);
  void Handle(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res);
  std::string DeviceInfo() const;  // needs mu_

  FakeRokuOptions opt_;
  std::unique_ptr<HttpFake> http_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;  // guarded by mu_
  std::map<std::string, int> statuses_;        // guarded by mu_
  std::string power_mode_ = "PowerOn";         // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_ROKU_FAKE_ROKU_H_
