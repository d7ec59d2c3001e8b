// One attached Google TV: the device record it publishes at attach, the
// apps it offers, the connection loop that keeps the remote channel open
// (handshake, pings, the TV's power, volume and app reports, and recovery
// from refusals, hang-ups, a forgotten pairing, a moved or sleeping TV,
// each with a status sentence), and the commands: keys, power with waking,
// volume, apps, search, typing, the MAC address and code pairing.
//
// Thread safety: Command, Poll, Debug and Close may be called from any
// thread. `mu_` guards the instance state; it is never held while calling
// the sink, the network or a note. `vol_mu_` serialises volume settings and
// is taken before `mu_`; `write_mu_` (a leaf) keeps each message one write.
// Close wins every race: once called, nothing more reaches the sink, and
// when it returns every task of the instance has ended (or, called from the
// relocation task, is ending).
#ifndef TX_DRIVERS_GOOGLETV_TV_H_
#define TX_DRIVERS_GOOGLETV_TV_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/notes.h"
#include "base/tasks.h"
#include "core/model.h"
#include "core/scaffold.h"
#include "core/sink.h"
#include "drivers/googletv/mdns.h"
#include "drivers/googletv/pairing.h"
#include "netutil/conn.h"
#include "netutil/mac.h"
#include "netutil/scan.h"

namespace tx::googletv {

// The packages always offered, in their order.
const std::vector<std::string>& KnownApps();

// The names of the navigation keys, sorted.
const std::vector<std::string>& NavKeyNames();
// The Android key code of a navigation key or a media action; 0 for none.
uint64_t NavKeyCode(std::string_view name);
uint64_t MediaKeyCode(std::string_view action);

// The offered apps: the known apps, then `seen` packages not among them,
// each named by its AppLabel.
std::vector<core::Option> AppOptions(const std::vector<std::string>& seen);

// Whether a package is a system app (launcher, screensaver, settings...):
// it contains a system fragment (in lower case), is "android", or is
// labelled "Home".
bool SystemApp(std::string_view package);

// The record published at attach: the config's ID and host, driver
// "googletv", kind "tv", the stored name or "Android TV", offline, with
// the power (wake when a "mac" is stored), volume (relative), nav, media,
// apps, text and pair (not needed) capabilities.
core::Device AttachRecord(const core::DeviceConfig& config);

// Opens a TLS connection offering the hub's certificate.
using Dialer = std::function<Result<std::unique_ptr<netutil::Conn>>(
    const Context& ctx, const std::string& host, int port, Duration timeout)>;
using MACTracer =
    std::function<netutil::MACTraceResult(const Context& ctx, const std::string& host)>;
using Waker = std::function<Status(const std::string& mac)>;

// Timings and seams of a TV. The defaults are the production values.
// A command's error while the TV cannot be reached.
inline constexpr char kCantReachText[] =
    "can't reach the TV right now. Is it on and on this Wi-Fi?";

struct TVOptions {
  Clock* clock = &Clock::Real();
  Dialer dial;                // empty: DialTLS on `clock`
  Browser browse;             // empty: MdnsBrowse to the mDNS group
  netutil::PortScanner scan;  // empty: netutil::ScanPort
  MACTracer mac_trace;        // empty: netutil::MACTrace
  Waker wake;                 // empty: netutil::WakeOnLAN
  int remote_port = kRemotePort;
  int pairing_port = kPairingPort;

  // The connection loop.
  Duration dial_timeout = 5s;
  Duration read_timeout = 30s;  // silence that ends a connection
  Duration first_pause = 1s;
  Duration long_lived = 10s;
  Duration redial_pause = 500ms;  // after a long connection ended
  Duration pair_pause = 30s;      // not paired, forgotten, a different TV
  Duration waking_pause = 3s;     // refused while waking, or hung up
  Duration waking_for = 180s;     // how long refusals count as waking
  Duration refusing_pause = 10s;
  Duration familiar_cap = 5s;     // the longest unreachable pause, familiar TV
  Duration unfamiliar_cap = 30s;  // and for a TV never connected
  Duration forget_after = 45s;    // refusals before the pairing port is probed
  Duration probe_timeout = 4s;
  // Following a moved TV.
  Duration lost_before_search = 15s;
  Duration search_every = 60s;
  Duration search_limit = 20s;
  Duration browse_wait = 2s;
  Duration scan_dial = 600ms;
  Duration candidate_dial = 3s;
  // Sending.
  Duration send_silence = 15s;  // a connection this quiet is redialled first
  Duration write_timeout = 3s;
  Duration send_wait = 10s;  // for a usable connection
  // Commands.
  Duration reach_wait = 4s;  // before waking by Wake-on-LAN
  Duration key_gap = 35ms;   // between volume presses
  Duration aim_kept = 3s;    // a setting counts as reached this long
  Duration vol_check = 2s;   // after a burst, whether the level followed
  int max_presses = 12;
  Duration search_open_wait = 1500ms;
  Duration search_type_wait = 300ms;
  Duration pair_reopen_wait = 800ms;
  Duration pair_expiry = 300s;
};

// How an attempt ended, for the loop's choice of status and pause.
struct Outcome {
  std::optional<Error> err;  // none: ended without error
  Duration lasted{};
  Duration refused_for{};  // how long the current refusal series has run
  bool familiar = false;   // a pin exists or some connection got a message
  Duration pause{};        // the pause before this attempt
  bool forgotten = false;  // found forgotten, with no message or pairing since
};

// What the loop shows and does next.
struct Verdict {
  enum class Shown { kUnchanged, kOnline, kOffline };
  Shown shown = Shown::kUnchanged;
  std::string error;         // the device's error text when shown
  bool pair_needed = false;  // set the "pair" key "needed" true
  bool relocate = false;     // look for the TV elsewhere, then clear the series
  Duration pause{};
};

// The status and pause after an attempt; pure.
Verdict Decide(const Outcome& o, const TVOptions& opt);

// How a failed dial or first read of the remote connection ended: the TV
// turned the hub's certificate down (an alert, or another TLS peer), hung
// up (a reset, a broken pipe, an end of stream, a closed connection), or
// neither.
enum class Ending { kRefusal, kHangUp, kOther };
Ending EndingOf(const Error& e);

class TV : public core::Instance, public core::Debugger, public std::enable_shared_from_this<TV> {
 public:
  // Publishes AttachRecord(config) through `sink`, owned by the config's
  // ID, and starts the connection loop. Never fails.
  static std::shared_ptr<TV> Start(const core::DeviceConfig& config,
                                   std::unique_ptr<core::Sink> sink, TVOptions options = {});
  ~TV() override;

  // core::Instance.
  void Close() override;
  Status Command(const std::string& device_id, const core::Command& cmd) override;
  // Wakes the loop when not connected, unless the TV forgot the hub and
  // waits for a pairing; sends nothing.
  void Poll() override;
  // core::Debugger: the connection header, then the last 30 notes.
  std::string Debug() override;

 private:
  using ConnPtr = std::shared_ptr<netutil::Conn>;

  TV(const core::DeviceConfig& config, std::unique_ptr<core::Sink> sink, TVOptions options);

  // Connection.
  void Run(std::stop_token stop);
  Status Session(const Context& ctx);
  Error DialFailed(const Error& err, bool familiar);
  Error FirstReadFailed(const Error& err, bool familiar);
  void FirstMessage(const std::string& print);
  void Handle(const ConnPtr& conn, const Message& msg);
  Error Forgot(const Error& err);
  bool PairingAnswers(const Context& ctx);
  bool Relocate(const Context& ctx);
  void LearnMAC();
  // Notes the foreground app; PublishApps then publishes it (and the
  // options when they grew) once for all the reports of a batch.
  void SetApp(const std::string& package);
  void PublishApps();
  std::vector<core::Option> CurrentAppOptions();
  void Drop(const ConnPtr& conn);
  // Writes one message whole, under its own write deadline.
  Status WriteOn(netutil::Conn& conn, std::string_view msg);

  // Sending and waiting.
  Status Send(const std::string& msg);
  bool Reach(Duration timeout);
  bool Connected();
  void Poke() { kick_.Notify(); }
  Duration RefusedFor();

  // Commands.
  Status Key(uint64_t code) { return Send(KeyPress(code)); }
  Status TypeText(const std::string& text);
  Status Power(const std::string& action, bool on);
  Status Wake();
  Status FindMAC();
  Status SetVolume(const core::Command& cmd);
  Status Search(const std::string& query, bool open);
  Status PairStart();
  Status PairCode(const std::string& code);
  Status PairCancel();

  // The stored extra[key] as it is now, "" when absent.
  std::string Extra(const std::string& key);
  std::string Name();

  template <typename... Args>
  void Note(fmt::format_string<Args...> f, Args&&... args) {
    notes_.Add(fmt::format(f, std::forward<Args>(args)...));
  }

  const TVOptions opt_;
  Clock& clock_;
  const std::string host_;

  Kick kick_;  // wakes the connection loop
  NoteRing notes_;
  std::mutex write_mu_;  // one message per write
  std::mutex vol_mu_;    // one volume setting at a time; before mu_

  // Every field below is left alone once the scaffold is closed: code that
  // sets one under mu_ first checks life_.closed(), and Close takes mu_
  // only after the gate has shut.
  std::mutex mu_;
  std::string pin_;
  ConnPtr conn_;     // usable: set-active answered
  ConnPtr attempt_;  // the attempt's connection, closed by Close
  bool paired_ = false;
  bool trusted_ = false;
  std::shared_ptr<Pairing> pairing_;
  std::string app_;
  bool app_pending_ = false;  // app_ not yet published
  bool apps_grew_ = false;    // seen_ grew since the options were published
  std::set<std::string> seen_;
  bool forgotten_ = false;  // the TV dropped the pairing; cleared by a message or pairing
  std::string pair_text_;   // the pairing advice the status shows, "" when none
  std::pair<uint64_t, uint64_t> ime_{0, 0};
  uint64_t vol_level_ = 0;
  uint64_t vol_max_ = 0;
  uint64_t vol_reports_ = 0;
  bool vol_blind_ = false;
  int64_t vol_aim_ = 0;
  std::optional<SteadyTime> vol_aim_at_;
  std::shared_ptr<Once> ready_;
  int refusals_ = 0;
  std::optional<SteadyTime> refused_since_;
  std::optional<SteadyTime> awake_at_;
  SteadyTime last_rx_{};
  std::optional<SteadyTime> lost_since_;
  std::optional<SteadyTime> looked_at_;

  std::jthread mover_;  // the relocation's SetHost, which closes this instance
  // MAC learning, volume check and pairing expiry run on its tasks; every
  // wait watches its stop; the connection loop is its loop.
  core::Scaffold life_;
};

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_TV_H_
