// A fake Sonos speaker for tests and for trying the hub by hand: the UPnP
// control interface on a loopback address (port 1400 by default) that
// answers the SOAP actions by their SOAPACTION header, serves one of the
// real device descriptions of the fixtures folder, and logs every request
// with its headers and body. The track comes from the real GetPositionInfo
// capture; volume, mute and transport state are a small state table that
// SetVolume, SetMute, Play and Pause change. Modes make it misbehave: a
// UPnP fault (status 500 with an error code) or a bare 500 for every
// action, answers held until the mode changes, or no description. It can
// also answer SSDP searches on a UDP port of the same address.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_SONOS_FAKE_SONOS_H_
#define TX_TESTING_SONOS_FAKE_SONOS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/httpfake/http_fake.h"

namespace tx::testing {

// The folder of the Sonos fixtures.
std::string SonosFixtures();
// A fixture's text ("getpositioninfo-spotify.xml"); "" when it cannot be read.
std::string SonosFixture(const std::string& name);

struct FakeSonosOptions {
  std::string addr = "127.0.0.3";
  int port = 1400;  // 0: a free port
  // The description served: device_description-<model>.xml of the fixtures
  // ("play3", "playbar" or "connectamp").
  std::string model = "play3";
  // Also answer SSDP searches on addr:ssdp_port (0: a free port).
  bool ssdp = false;
  int ssdp_port = 0;
  std::function<void(const HttpSeen&)> on_request;
};

class FakeSonos {
 public:
  enum class Mode {
    kOk,
    kFault,          // every action: status 500 with a UPnP error code
    kError,          // every action: a bare status 500
    kHang,           // every request is held until the mode changes
    kNoDescription,  // the description answers 404
  };

  // One SOAP call as received.
  struct Action {
    std::string service;  // from SOAPACTION, before "#"
    std::string name;     // after "#"
    std::string path;
    std::string body;
    // The argument elements of the action, in order (InstanceID included).
    std::vector<std::pair<std::string, std::string>> args;
    // The text of argument `name`, or "".
    std::string Arg(const std::string& name) const;
  };

  // Stops the server before the state its answers read goes away.
  ~FakeSonos();

  static Result<std::unique_ptr<FakeSonos>> Start(FakeSonosOptions options);

  const std::string& addr() const { return http_->addr(); }
  int port() const { return http_->port(); }
  int ssdp_port() const { return ssdp_port_; }
  HttpFake& http() { return *http_; }

  void SetMode(Mode mode);
  // The error code of kFault answers ("701" unless set).
  void SetFaultCode(std::string code);
  void SetVolume(int level);
  void SetMuted(bool muted);
  // The transport state reported ("PLAYING", "PAUSED_PLAYBACK", "STOPPED").
  void SetTransport(std::string state);
  // Reports `didl` (a DIDL-Lite document) as the track's metadata.
  void SetTrack(const std::string& didl);
  // Serves `body` as the description; "" serves the model's again.
  void SetDescription(std::string body);

  // The SOAP calls received so far, oldest first.
  std::vector<Action> Actions() const;
  // The calls of one action, oldest first.
  std::vector<Action> Calls(const std::string& name) const;
  // Waits in real time (bounded) until `name` was called at least n times.
  bool AwaitCalls(const std::string& name, size_t n = 1) const;
  // The search targets of the SSDP searches received.
  std::vector<std::string> Searches() const;

  // A device-side change given as a line of the tool: "volume N",
  // "mute on|off", "state PLAYING|PAUSED_PLAYBACK|STOPPED", "radio TEXT",
  // "track", "mode ok|fault [CODE]|error|hang|nodescription". Returns what
  // was done, or how to say it.
  std::string Apply(const std::string& line);

 private:
  explicit FakeSonos(FakeSonosOptions options);
  void Handle(const HttpSeen& seen, const httplib::Request& req, httplib::Response& res);
  std::string Answer(const Action& a);  // needs mu_
  void AnswerSearches(std::stop_token stop);

  FakeSonosOptions opt_;
  std::unique_ptr<HttpFake> http_;
  int ssdp_port_ = 0;
  std::jthread ssdp_;

  mutable std::mutex mu_;
  Mode mode_ = Mode::kOk;              // guarded by mu_
  std::string fault_code_ = "701";     // guarded by mu_
  int volume_ = 12;                    // guarded by mu_
  bool muted_ = false;                 // guarded by mu_
  std::string transport_ = "PLAYING";  // guarded by mu_
  std::string position_;               // the GetPositionInfo answer; guarded by mu_
  std::string description_;            // when set, served as the description; guarded by mu_
  std::vector<std::string> searches_;  // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_SONOS_FAKE_SONOS_H_
