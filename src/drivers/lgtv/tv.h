// One attached LG TV: the long-lived main socket (dialling, registering with
// the stored key, back-off, the reader and its ping task), requests and
// their replies, the pointer socket for buttons, pairing, Wake-on-LAN, the
// published state and the commands.
//
// The TV's TLS certificate is pinned on first use: its print is kept in the
// device's extras ("tvcert") after the first connection that registers, a
// TLS socket showing another certificate is closed before anything is sent
// (the key included), and pairing again takes the certificate of the TV the
// user allowed. Plain ws:// sockets carry no certificate and are not pinned;
// once a certificate is kept, the TV is dialled only over TLS (unless pairing).
//
// Thread safety: Command, Poll, Debug and Close may be called from any
// thread. `mu_` guards the sockets, the key, the pin, the request counter,
// the waiting replies, the inputs, the pairing flags and the closed flag; it
// is never held across network I/O or a call to the hub, except that sockets
// are closed under it. The MAC addresses are read from the store at each
// use, so one typed in Setup counts at once; the key goes to the address
// while its neighbour-table MAC is one of them (pairing adds the TV's, a
// connection the key opens moves the one it came on first, which wakes the
// TV). Close wins every race: it closes every socket in flight and ends a
// dial still upgrading, nothing is published once it has been called, and
// when it returns every task of the instance has ended.
#ifndef TX_DRIVERS_LGTV_TV_H_
#define TX_DRIVERS_LGTV_TV_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/caps.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/lgtv/protocol.h"
#include "netutil/lan_seams.h"
#include "netutil/ws.h"

namespace tx::lgtv {

// Timings and seams of a TV. The defaults are the production values.
struct TVOptions : netutil::LANSeams {
  Duration dial_timeout = 3s;
  Duration register_timeout = 6s;  // with a stored key
  Duration pair_timeout = 60s;     // waiting for Allow on the TV
  Duration request_timeout = 5s;
  Duration read_idle = 60s;  // a connection with no data frame this long ends
  Duration ping_every = 20s;
  Duration backoff_first = 1s;
  Duration backoff_double_below = 20s;  // the pause doubles while below this
  Duration repoll = 700ms;              // after a command
  Duration wake_kick_gap = 2s;          // between the kicks after a wake-up
  int wake_kicks = 8;
};

inline constexpr const char* kOffText = core::kTVOffText;

class TV : public core::Instance, public core::Debugger {
 public:
  // Publishes the record through `sink` and starts the connection loop.
  // Does no network I/O itself.
  static std::shared_ptr<TV> Start(const core::DeviceConfig& config,
                                   std::unique_ptr<core::Sink> sink, TVOptions options);
  ~TV() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  void Poll() override;
  // core::Debugger: the addresses, whether connected and paired, the MAC
  // address and the number of inputs. Never the key.
  std::string Debug() override;

  // The socket addresses tried, in order.
  const std::vector<std::string>& urls() const { return urls_; }

 private:
  struct Reply {
    std::optional<Msg> msg;  // guarded by mu_
    bool closed = false;     // guarded by mu_
    Kick kick;
  };
  using Socket = std::shared_ptr<netutil::WS>;

  TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options);

  // Connection loop and its parts.
  void Loop(std::stop_token stop);
  // Opens the main socket. Unless pairing, a TLS peer whose certificate is
  // not the pinned one fails the dial (and ends it) with the different-TV
  // error.
  Result<Socket> Dial(bool pairing = false);
  Result<Socket> Connect();
  // Reads until the connection ends; true when only the idle deadline ended it.
  bool Read(const Socket& ws);
  void Offline(const std::optional<Error>& err, bool idle);

  // Registers on a socket that Close may close meanwhile.
  Result<std::string> RegisterInFlight(const Socket& ws, const std::string& key, bool pairing);

  Result<Json> Request(const std::string& uri, const std::optional<Json>& payload = std::nullopt);
  Status Button(const std::string& name);
  void LoadInputs();
  Status LoadApps();
  Status Pair();
  Status Wake();
  void LearnMAC();

  // Carries out a command; `requested` tells whether it succeeded through
  // a request (which a re-poll follows).
  Status Run(const core::Command& cmd, bool* requested);
  void Repoll();

  const TVOptions opt_;
  Clock& clock_;
  const std::string host_;
  const std::vector<std::string> urls_;

  Kick kick_;  // wakes the connection loop's pause

  // Every field below is left alone once the scaffold is closed: code that
  // sets one under mu_ first checks life_.closed(), and Close takes mu_
  // only after the gate has shut.
  std::mutex mu_;
  Socket ws_;
  Socket pointer_;
  std::set<Socket> in_flight_;  // sockets still registering
  std::string key_;
  bool forgot_ = false;  // the TV refused the stored key; cleared by a pairing
  std::string pin_;      // the TV certificate's print, "" while none is known
  uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Reply>> pending_;
  std::vector<Json> inputs_;  // the TV's input objects ("id", "label", "appId")
  bool pairing_ = false;

  core::Scaffold life_;  // loading after a connect, re-polls, wake-up kicks; the loop
};

}  // namespace tx::lgtv

#endif  // TX_DRIVERS_LGTV_TV_H_
