// One attached Samsung TV: the connection loop (the REST check, then the
// remote-control channel while the TV is on and paired, read on the loop's
// task), its keep-alive pings, pairing by Allow on the TV, Wake-on-LAN, the
// published state and the commands.
//
// The TV's TLS certificate is pinned on first use: its print is kept in the
// device's extras ("tvcert") once a channel is connected, a TLS channel
// showing another certificate is closed before its request (which carries
// the token) is sent, and pairing again takes the certificate of the TV the
// user allowed. Plain ws:// channels carry no certificate and are not pinned;
// once a certificate is kept, the TV is dialled only over TLS (unless pairing).
//
// Thread safety: Command, Poll, Debug and Close may be called from any
// thread. `mu_` guards the channel sockets, the token, the pin, the
// different-TV flag, the paired flag, the pairing flag and the closed flag;
// it is never held across network I/O or a call to the hub, except that
// sockets are closed under it. The MAC addresses are read from the store at
// each use, so one typed in Setup counts at once; the token goes to the
// address while its neighbour-table MAC is one of them (pairing adds the
// TV's, a channel the token opens moves the one it came on first, which
// wakes the TV).
// Close wins every race: it closes every channel (a pairing's included),
// ends a dial still upgrading, cancels a REST check in flight, nothing is
// published or stored once it has been called, and when it returns every
// task of the instance has ended.
#ifndef TX_DRIVERS_SAMSUNGTV_TV_H_
#define TX_DRIVERS_SAMSUNGTV_TV_H_

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/caps.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/samsungtv/protocol.h"
#include "netutil/lan_seams.h"
#include "netutil/ws.h"

namespace tx::samsungtv {

using core::Sink;

// Timings and seams of a TV. The defaults are the production values.
struct TVOptions : netutil::LANSeams {
  Duration rest_timeout = 3s;
  Duration dial_timeout = 3s;
  Duration verdict_timeout = 6s;  // with a stored pairing
  Duration pair_timeout = 60s;    // waiting for Allow on the TV
  Duration read_idle = 60s;       // a channel with no data frame this long ends
  Duration ping_every = 20s;
  Duration backoff_first = 1s;
  Duration backoff_double_below = 20s;  // the pause doubles while below this
  Duration wake_kick_gap = 2s;          // between the kicks after a wake-up
  int wake_kicks = 8;
};

inline constexpr const char* kOffText = core::kTVOffText;

// The MAC address a REST check puts first of the kept ones, or "" to keep
// them as they are (all normalised; `stored` is the first kept). With none
// stored: the neighbour table's MAC for the TV's
// address, else the TV's "wifiMac". A stored MAC is never replaced, except a
// "wifiMac" of a TV whose "networkType" is not "wireless", by the neighbour
// table's. `neighbour` is asked only when needed.
std::string MACToLearn(const std::string& stored, const std::string& wifi,
                       const std::string& network, const std::function<std::string()>& neighbour);

// GETs `rest` + "/api/v2/" within `timeout` and the context. Fails with the
// transport error, "TV answered <status line>" for a status other than 200,
// or ParseInfo's error.
Result<Info> GetInfo(const Context& ctx, const std::string& rest, Duration timeout);

class TV : public core::Instance, public core::Debugger {
 public:
  // Reads the stored token and pairing, publishes the record
  // (offline, pair.needed unless paired) and starts the loop, whose first
  // REST check follows at once; nothing else touches the network here.
  static std::shared_ptr<TV> Start(const core::DeviceConfig& config, std::unique_ptr<Sink> sink,
                                   TVOptions options);
  ~TV() override;

  // Closes every channel and ends every task; nothing is published after.
  void Close() override;
  // Carries out one command on the caller's thread (pair.start waits for
  // the TV's verdict); commands set what they change themselves.
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // Cuts the loop's pause short; reads nothing itself.
  void Poll() override;
  // The REST base, the channel bases, whether a channel is
  // open, whether paired and whether a token is known, and the MAC address.
  // Never the token.
  std::string Debug() override;

  const Addresses& addresses() const { return addr_; }

 private:
  using Socket = std::shared_ptr<netutil::WS>;

  TV(const core::DeviceConfig& config, std::unique_ptr<Sink> sink, TVOptions options);

  void Loop(std::stop_token stop);
  // One REST check; true when the TV is on.
  bool Check();
  // Opens the channel and waits for the TV's verdict; the open channel on
  // success (it is then the one commands use).
  Result<Socket> Connect(bool pairing);
  // Opens a channel. Unless pairing, a TLS peer whose certificate is not the
  // pinned one fails the dial (and ends it) with the different-TV error.
  Result<Socket> Dial(const std::string& token, bool pairing);
  // Reads `ws` until it ends, then forgets it unless a newer one replaced it.
  void Read(const Socket& ws);
  // Forgets a socket that Close no longer needs to close, and closes it.
  void Drop(const Socket& ws);

  Status Send(const std::string& message);
  Status Key(const std::string& remote_key);
  Status Pair();
  Status Wake();
  Status Run(const core::Command& cmd);

  const TVOptions opt_;
  Clock& clock_;
  const std::string host_;
  const Addresses addr_;

  Kick kick_;  // wakes the connection loop's pause

  // Every field below is left alone once the scaffold is closed: code that
  // sets one under mu_ first checks life_.closed(), and Close takes mu_
  // only after the gate has shut.
  std::mutex mu_;
  Socket ws_;              // the channel commands use
  std::set<Socket> open_;  // every channel from its dial to its end
  std::string token_;
  std::string pin_;         // the TV certificate's print, "" while none is known
  bool different_ = false;  // another certificate answered at the address
  bool paired_ = false;
  bool pairing_ = false;

  core::Scaffold life_;  // apps requests, the pairing's reader, wake-up kicks; the loop
};

}  // namespace tx::samsungtv

#endif  // TX_DRIVERS_SAMSUNGTV_TV_H_
