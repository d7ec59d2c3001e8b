// A fake Samsung Tizen TV for tests and for trying the hub by hand: the REST
// information endpoint (GET "/api/v2/") and the remote-control channel on
// one plain port, the channel over TLS on another (a certificate made at
// start). REST answers come from the captured answers of real TVs, changed
// by script (power state, Wi-Fi MAC, names, a bad status or a body that is
// no TV's); the channel's verdict is scripted (connect with or without a
// token, a time-out, a refusal, silence, or a prompt that waits for Allow);
// the installed-apps request is answered from a captured event. Every
// request target and every frame received is logged.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_SAMSUNGTV_FAKE_TV_H_
#define TX_TESTING_SAMSUNGTV_FAKE_TV_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testing/peer/peer_server.h"
#include "testing/wait_limit.h"

namespace tx::testing {

struct FakeSamsungTVOptions {
  std::string addr = "127.0.0.2";
  int port = 0;      // REST and the plain channel; 0: a free port, -1: none
  int tls_port = 0;  // the TLS channel; 0: a free port, -1: none
  // Called for every line of the log (requests, frames received).
  std::function<void(const std::string& line)> on_log;
};

class FakeSamsungTV {
 public:
  // How a channel that opens is answered.
  enum class Verdict {
    kConnect,         // "ms.channel.connect" carrying the TV's token
    kConnectNoToken,  // "ms.channel.connect" without a token
    kTimeOut,         // "ms.channel.timeOut"
    kUnauthorized,    // "ms.channel.unauthorized"
    kNone,            // nothing
    kPrompt,          // nothing until Allow, then as kConnect
  };
  struct Frame {
    int conn = 0;  // 1 for the first accepted connection
    bool tls = false;
    std::string text;
  };

  static Result<std::unique_ptr<FakeSamsungTV>> Start(FakeSamsungTVOptions options);
  ~FakeSamsungTV();

  const std::string& addr() const { return opt_.addr; }
  int port() const { return server_->plain_port(); }
  int tls_port() const { return server_->tls_port(); }

  // The REST answer: a captured one by model ("UE43LS003", the default,
  // with TokenAuthSupport; "UE48JU6400" and "UN55KU6290" without), then the
  // changes below. Fails for an unknown model.
  Status UseModel(const std::string& model);
  // device."PowerState" ("on", "standby", ...); nothing: left as captured
  // (absent).
  void SetPowerState(std::optional<std::string> state);
  // device."wifiMac"; nothing: as captured.
  void SetWifiMac(std::optional<std::string> mac);
  // device."networkType" ("wired", "wireless"); nothing: as captured (all
  // three captured TVs are wired, yet report a Wi-Fi MAC).
  void SetNetworkType(std::optional<std::string> type);
  // The top-level and device names; nothing: as captured.
  void SetNames(std::optional<std::string> top, std::optional<std::string> device);
  // The answer's status line; 200 answers the body, others an empty one.
  void SetStatus(int code, const std::string& reason);
  // A body sent as it is instead of the captured answer; nothing: captured.
  void SetBody(std::optional<std::string> body);
  // The REST answer body as it would be sent now.
  std::string InfoBody() const;

  // The token the TV issues (default "fake-token-1").
  void SetToken(const std::string& token);
  std::string token() const;
  void SetVerdict(Verdict v);
  // While held, a channel's upgrade request is read and never answered: the
  // connection stays open until the dialler gives up or it is dropped.
  void HoldUpgrades(bool hold);
  // Waits in real time (bounded) until `n` upgrades were held.
  bool AwaitHeldUpgrades(int n, Duration limit = kEventuallyLimit) const;
  // Answers every channel waiting on a prompt.
  void Allow();
  // The installed-apps answer: "ed-installedApp-get" (two apps, the
  // default), "ed-installedApp-get-3apps", or "huge" (2 MiB of empty
  // objects). Fails for another name.
  Status UseApps(const std::string& name);

  // Every frame received on a channel so far, in order, and their texts.
  std::vector<Frame> frames() const;
  std::vector<std::string> Texts() const;
  // The request targets of the channels opened so far, and the number of
  // REST requests answered.
  std::vector<std::string> Targets() const;
  int rest_requests() const;
  // Wait in real time (bounded) until a frame containing `part` arrived
  // `count` times, until `n` channels opened, or until `n` REST requests
  // were answered.
  bool AwaitText(const std::string& part, size_t count = 1,
                 Duration limit = kEventuallyLimit) const;
  bool AwaitTargets(size_t n, Duration limit = kEventuallyLimit) const;
  bool AwaitRest(int n, Duration limit = kEventuallyLimit) const;
  // Connections accepted so far (both listeners), and those open.
  int accepted() const { return server_->accepted(); }
  int open() const { return server_->open(); }

  // Drops every open connection, or only connection `n`.
  void CloseConnections();
  void CloseConnection(int n) { server_->CloseConnection(n); }
  // Stops listening (the TV is away) and drops every connection.
  void StopListening();
  // Listens again on the same ports.
  Status Listen() { return server_->Listen(); }
  // Stops everything; called by the destructor.
  void Stop();

 private:
  // The Allow and drop counts when a channel opened.
  struct Waiting {
    uint64_t allows = 0;
    uint64_t drops = 0;
  };
  explicit FakeSamsungTV(FakeSamsungTVOptions options);
  template <typename Stream>
  void Serve(Stream& ws, const PeerConn& c);
  template <typename Stream>
  void Channel(Stream& ws, const PeerConn& c, Waiting since);
  // The verdict frame, or "" for none; a prompt waits for an Allow, a drop
  // or the end after `since`.
  std::string VerdictFrame(Waiting since);
  void Log(const std::string& line);

  FakeSamsungTVOptions opt_;
  UpgradeHold hold_;  // outlives the server's connection threads
  std::unique_ptr<PeerServer> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // frames, targets, requests, allows, drops, stops
  bool stopped_ = false;
  uint64_t allows_ = 0;
  uint64_t drops_ = 0;
  Json info_;  // the captured REST answer
  std::optional<std::string> power_, wifi_mac_, network_, top_name_, device_name_, body_;
  int status_ = 200;
  std::string reason_ = "OK";
  std::string token_ = "fake-token-1";
  Verdict verdict_ = Verdict::kConnect;
  Json connect_;  // the captured connect event
  std::string apps_;
  std::vector<Frame> frames_;
  std::vector<std::string> targets_;
  int rest_ = 0;
};

}  // namespace tx::testing

#endif  // TX_TESTING_SAMSUNGTV_FAKE_TV_H_
