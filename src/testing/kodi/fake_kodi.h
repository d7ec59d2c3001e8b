// A fake Kodi for tests and for trying the hub by hand: a JSON-RPC server
// on a loopback address, or one of a test's own network namespace (POST
// /jsonrpc), with a small player. It answers the ping, the application and
// player properties, the active players and Player.GetItem (from the real
// captures in the fixtures folder), and takes the input, volume and
// transport calls. It logs every request with its raw body and
// Authorization header, can ask for a login (401, realm "Kodi"),
// can answer one method with a JSON-RPC error, can refuse the newer
// Player.Seek forms as an older Kodi does, and can hold its answers.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_KODI_FAKE_KODI_H_
#define TX_TESTING_KODI_FAKE_KODI_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {

// The folder of the Kodi fixtures.
std::string KodiFixtures();

struct FakeKodiOptions {
  std::string addr = "127.0.0.3";
  int port = 0;  // 0: a free port
  // When `user` is not empty, requests without this basic login get 401.
  std::string user;
  std::string password;
  std::string realm = "Kodi";  // of the 401 answer's WWW-Authenticate header
  std::function<void(const HttpSeen&)> on_request;
  // `addr` belongs to a network namespace the test made (and may be any
  // address there, IPv6 too), not to loopback.
  bool own_namespace = false;
};

class FakeKodi {
 public:
  // What plays: an item file of the fixtures ("player-getitem-episode.json",
  // an answer, or "item-channel.json", an item), the speed and the times in
  // seconds.
  struct Playing {
    std::string fixture;
    double speed = 1;
    double time = 0;
    double total = 0;
  };

  // Stops the server before the state its answers read goes away.
  ~FakeKodi();

  static Result<std::unique_ptr<FakeKodi>> Start(FakeKodiOptions options);

  const std::string& addr() const { return http_->addr(); }
  int port() const { return http_->port(); }
  HttpFake& http() { return *http_; }

  // Starts or stops playing (nothing plays at first).
  void Play(Playing playing);
  void Stop();
  void SetVolume(double volume, bool muted);
  // Answers `method` with the JSON-RPC error {"code": -32100, "message": ...};
  // an empty message removes the rule.
  void ScriptError(const std::string& method, const std::string& message);
  // Refuses Player.Seek with an object holding "step" or "time", as an older
  // Kodi does (it takes the plain value).
  void SetOldSeek(bool old);
  // Answers every request with this status and body instead; 0 clears.
  void SetRaw(int status, std::string body);
  // A JSON-RPC answer whose result is 4 MiB of empty objects.
  static std::string HugeAnswer();

  // The raw bodies received, in order; the methods; the Authorization
  // headers ("" when absent).
  std::vector<std::string> Bodies() const;
  std::vector<std::string> Methods() const;
  std::vector<std::string> Authorizations() const;

  // A device-side change given as a line of the tool: "play FIXTURE [TIME
  // TOTAL]", "pause", "resume", "stop", "volume N", "mute", "error METHOD
  // MESSAGE...", "oldseek on|off", "huge on|off" (every request answered
  // with HugeAnswer), "slow on|off". Returns what was done.
  std::string Apply(const std::string& line);

 private:
  explicit FakeKodi(FakeKodiOptions options);
  void Handle(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res);
  // The result of one call, or an error object; needs mu_.
  Json Answer(const std::string& method, const Json& params, bool* failed);

  const FakeKodiOptions opt_;
  std::unique_ptr<HttpFake> http_;

  mutable std::mutex mu_;
  std::optional<Playing> playing_;             // guarded by mu_
  double volume_ = 50;                         // guarded by mu_
  bool muted_ = false;                         // guarded by mu_
  bool old_seek_ = false;                      // guarded by mu_
  std::map<std::string, std::string> errors_;  // guarded by mu_
  int raw_status_ = 0;                         // guarded by mu_
  std::string raw_body_;                       // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_KODI_FAKE_KODI_H_
