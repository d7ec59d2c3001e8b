// A fake LG webOS TV for tests and for trying the hub by hand: the main
// socket over ws and wss (with a certificate made at start), register
// answers by rule (registered with or without a key, a PROMPT that waits for
// Allow, an error, silence, and frames sent before the answer), answers to
// requests from a small state table or by rule per URI (none, held until
// the next request, "returnValue" false, an "error" message), a pointer
// socket, silence, and a log of every frame received.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_LGTV_FAKE_TV_H_
#define TX_TESTING_LGTV_FAKE_TV_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "testing/peer/peer_server.h"
#include "testing/wait_limit.h"

namespace tx::testing {

struct FakeTVOptions {
  std::string addr = "127.0.0.2";
  int ws_port = 0;   // plain listener; 0: a free port, -1: none
  int wss_port = 0;  // TLS listener; 0: a free port, -1: none
  // Called for every line of the log (frames received, connections).
  std::function<void(const std::string& line)> on_log;
};

class FakeTV {
 public:
  // How a register message is answered.
  enum class Answer {
    kRegistered,       // "registered" with the TV's key
    kRegisteredNoKey,  // "registered" without a key
    kPrompt,           // a "PROMPT" response, then "registered" once Allow is called
    kError,            // an "error" answer
    kNone,             // nothing
  };
  // How a request is answered.
  enum class Reply {
    kState,  // from the state table
    kNone,   // never
    kLate,   // held, and sent after the answer to the next request
    kFalse,  // "returnValue" false with an "errorText"
    kError,  // a message of type "error"
  };
  struct Frame {
    int conn = 0;          // 1 for the first accepted connection
    bool pointer = false;  // received on a pointer socket
    bool tls = false;      // received on the TLS listener
    std::string text;
  };

  static Result<std::unique_ptr<FakeTV>> Start(FakeTVOptions options);
  ~FakeTV();

  const std::string& addr() const { return opt_.addr; }
  int ws_port() const { return server_->plain_port(); }
  int wss_port() const { return server_->tls_port(); }

  // The key the TV issues and accepts (default "fake-key-1").
  void SetKey(const std::string& key);
  std::string key() const;
  // Answers to a register without a key (pairing; default kRegistered after
  // a PROMPT response), with the TV's key (default kRegistered) and with
  // another key (default kError).
  void SetPairingAnswer(Answer a);
  void SetKnownKeyAnswer(Answer a);
  void SetWrongKeyAnswer(Answer a);
  // Raw frames sent before every register answer.
  void SetRegisterPrelude(std::vector<std::string> frames);
  // A response message of exactly 8 MiB, the longest a WebSocket client
  // takes, whose payload is a list of empty objects.
  static std::string HugeMessage();
  // Answers every register that waits on a prompt, counting each from the
  // moment its frame arrived (so one logged before the call is answered).
  void Allow();

  // How requests for `uri` (after "ssap://") are answered.
  void SetReply(const std::string& uri, Reply r);
  // Answers requests for `uri` in the kState way with this payload instead
  // of one made from the state table.
  void SetPayload(const std::string& uri, Json payload);
  // The socketPath the pointer request gives; default: this TV's ws
  // listener with a pointer path. "" answers without one.
  void SetPointerPath(const std::string& path);
  // When silent, the TV reads but answers nothing.
  void SetSilent(bool silent);
  // While held, a socket's upgrade request is read and never answered: the
  // connection stays open until the dialler gives up or it is dropped.
  void HoldUpgrades(bool hold);
  // Waits in real time (bounded) until `n` upgrades were held.
  bool AwaitHeldUpgrades(int n, Duration limit = kEventuallyLimit) const;

  // State the answers are made from.
  void SetVolume(int level, bool muted);
  void SetForeground(const std::string& app_id);
  Json State() const;  // {"volume","muted","app"}

  // Every frame received so far, in order; texts of the main socket only.
  std::vector<Frame> frames() const;
  std::vector<std::string> Texts() const;
  // Waits in real time (bounded) until a received frame satisfies `pred`.
  bool AwaitFrame(const std::function<bool(const Frame&)>& pred,
                  Duration limit = kEventuallyLimit) const;
  // Waits until a main-socket frame containing `part` has arrived `count` times.
  bool AwaitText(const std::string& part, size_t count = 1,
                 Duration limit = kEventuallyLimit) const;
  // Connections accepted so far (both listeners), and those open.
  int accepted() const;
  int open() const;
  bool AwaitAccepted(int n, Duration limit = kEventuallyLimit) const;

  // Drops every open connection.
  void CloseConnections();
  // Stops listening (new dials are refused) and drops every connection.
  void StopListening();
  // Listens again on the same ports.
  Status Listen();
  // Stops everything; called by the destructor.
  void Stop();

 private:
  struct Conn;
  explicit FakeTV(FakeTVOptions options);
  template <typename Stream>
  void Serve(Stream& ws, Conn& c);
  template <typename Stream>
  void OnRegister(Stream& ws, Conn& c, const Json& msg);
  std::vector<std::string> OnRequest(const Json& msg);
  std::string StateAnswer(const std::string& uri, const std::string& id, const Json& payload);
  void Log(const std::string& line);

  FakeTVOptions opt_;
  UpgradeHold hold_;  // outlives the server's connection threads
  std::unique_ptr<PeerServer> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // frames, allows, drops, stops
  bool stopped_ = false;
  uint64_t allows_ = 0;
  std::vector<Frame> frames_;
  std::string key_ = "fake-key-1";
  FakeTV::Answer pairing_ = Answer::kRegistered;
  FakeTV::Answer known_ = Answer::kRegistered;
  FakeTV::Answer wrong_ = Answer::kError;
  std::vector<std::string> prelude_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, Json> payloads_;
  uint64_t drops_ = 0;             // counts CloseConnections and StopListening
  std::vector<std::string> held_;  // late answers
  std::optional<std::string> pointer_path_;
  bool silent_ = false;
  int volume_ = 12;
  bool muted_ = false;
  std::string app_ = "com.webos.app.home";
};

}  // namespace tx::testing

#endif  // TX_TESTING_LGTV_FAKE_TV_H_
