// The network watch: which local networks the computer is on, which stored
// devices can be reached from here, and the "places" shown to the web app.
//
// A stored device counts as present only once its network is confirmed: a
// stored device there answered a presence probe, a record there came online,
// a device was added or moved there, or the user confirmed the place. Until
// then (and for a 12 s grace while the answer is awaited) nothing there is
// attached, since another network may use the same addresses. A probe that
// is refused confirms only when the neighbour table gives the address the
// device's stored MAC: any host holding the address refuses, and the drivers
// would hand it the home's credentials; an open port confirms unless the
// table gives the address another MAC. Addresses that answered with another
// MAC are counted on their place, so the household is told its devices did
// answer and can confirm the place itself. Devices whose host is not a
// non-loopback IPv4 address are present everywhere.
//
// Each current network keeps its confirmation while it stays in the set of
// networks; a network that joins the set gets its own grace and its probes,
// which repeat while it is unconfirmed.
//
// The watch belongs to the Hub and reaches it only through NetWatchHost, so
// it can run against a fake. Its own tasks (the check loop with the grace
// timer, presence probes, attachment syncs, the delayed search) run on the
// injected Clock and end in Stop.
//
// Thread safety: every public method may be called from any thread. The
// watch's lock is held only around its own fields; no NetWatchHost method
// and no Store method is called while it is held (so the network-watch lock
// comes before the store's lock and never meets the hub lock).
#ifndef TX_CORE_NETWATCH_H_
#define TX_CORE_NETWATCH_H_

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/time.h"
#include "core/model.h"
#include "core/store.h"
#include "netutil/addr.h"
#include "netutil/mac.h"

namespace tx::core {

// One network place. "name" and "otherCards" are left out when empty.
struct Place {
  std::string network;  // CIDR text
  std::string name;     // the user's name for it
  int devices = 0;      // stored devices on it
  bool here = false;    // the hub is on it and it counts as this place
  // Of a place that is not here although the hub is on its network: how
  // many of its devices' addresses answered there, but from a network card
  // other than the device's stored one (a TV that moved from its cable to
  // Wi-Fi, or another home's device on the same addresses).
  int other_cards = 0;
};

// The network view served by the API and carried by the "network" event.
struct NetState {
  std::vector<std::string> networks;  // CIDR texts of the current networks
  bool checking = false;              // still finding out whether this is a known place
  Time since;                         // when the current set of networks appeared
  std::vector<std::string> away;      // IDs of records not reachable from here, sorted
  bool searching = false;             // a network search runs
  std::vector<Found> found;           // finds of the last search not stored yet
  std::vector<Place> places;
};

// Records in field order; lists are never null.
OrderedJson ToJson(const Place& p);
OrderedJson ToJson(const NetState& s);

// What the watch needs from the hub that owns it. Every method may be called
// from any of the watch's tasks, never with the watch's lock held.
class NetWatchHost {
 public:
  virtual ~NetWatchHost() = default;
  // Copies of the live records, sorted as Hub::Devices sorts them; their
  // caps may be left out (the watch never reads them).
  virtual std::vector<Device> Devices() = 0;
  // Whether the stored device has an instance entry (reserved or attached).
  virtual bool Attached(const std::string& config_id) = 0;
  // Attaches the stored device unless it has an entry; returns the attach error.
  virtual Status Attach(const DeviceConfig& config) = 0;
  // Closes and forgets the stored device's instance; its records show offline.
  virtual void Detach(const std::string& config_id) = 0;
  // Offers an event to every subscriber.
  virtual void Emit(const std::string& type, OrderedJson data) = 0;
  // Asks every attached instance to poll now.
  virtual void PollNow() = 0;
  // Runs every driver's discovery; returns the finds.
  virtual std::vector<Found> Discover(const Context& ctx) = 0;
  // The port of a driver kind for configs with port 0; 0 when not registered.
  virtual int DefaultPort(const std::string& driver) = 0;
};

// Lists the current IPv4 networks.
using LocalNetsFunc = std::function<std::vector<netutil::Net>()>;

// What a presence probe found at an address.
struct ProbeAnswer {
  enum Kind { kNothing, kOpen, kRefused };
  // true: a connection opened; false: nothing answered.
  ProbeAnswer(bool open) : kind(open ? kOpen : kNothing) {}  // NOLINT: implicit on purpose
  ProbeAnswer(Kind k) : kind(k) {}                           // NOLINT
  Kind kind;
};
// Reports what answers at host and port. The watch passes only IPv4 hosts,
// in dotted form.
using ProbeFunc = std::function<ProbeAnswer(const Context& ctx, const std::string& host, int port)>;
// The MAC address that the neighbour table holds for an IPv4 address, ""
// when it lists none, or an error when the table cannot be read.
using NeighbourMACFunc = netutil::NeighbourFunc;

struct NetWatchOptions {
  Clock* clock = &Clock::Real();
  Duration check_interval = 4s;    // how often the networks are listed
  Duration reprobe_after = 8s;     // probes repeat this often while nothing is confirmed
  Duration grace = 12s;            // how long an unconfirmed network shows "checking"
  Duration search_delay = 1500ms;  // the network search after a change
  Duration probe_timeout = 2s;     // per port, for the default probe (real time)
  LocalNetsFunc local_nets;        // default: netutil::LocalNets()
  ProbeFunc probe;                 // default: ProbeHost with probe_timeout
  NeighbourMACFunc neighbour_mac;  // default: the system's table
};

// The presence probe: dials host:port, then host:80, each within `timeout`
// (real time) or until ctx is cancelled. kOpen when a connection opens,
// else kRefused when one was refused, else kNothing (also when cancelled).
// A port of 0 is not dialled.
ProbeAnswer ProbeHost(const Context& ctx, const std::string& host, int port, Duration timeout);

// What a failed dial tells the probe: kRefused for a refusal (the host is
// there), else kNothing.
ProbeAnswer::Kind AnswerOf(const Error& dial_error);

// The CIDR text in canonical form ("192.168.1.5/24" gives "192.168.1.0/24");
// IPv4 and IPv6 are accepted. Fails with "invalid CIDR address: <text>".
Result<std::string> CanonicalCIDR(std::string_view text);

class NetWatch {
 public:
  // `host` and `store` must outlive the watch. Nothing runs before Start.
  NetWatch(NetWatchHost* host, Store* store, NetWatchOptions options = {});
  // Stops and joins every task the watch started.
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // Runs the first network check on the calling thread, then starts the
  // check loop. Call once.
  void Start();
  // Stops the loop and every probe, sync and search task, and joins them.
  // Later calls into the watch still work but start no tasks. Idempotent.
  void Stop();

  // The current network view.
  NetState Network();
  // Runs one network search on the calling thread. While one runs already,
  // returns at once and has that one search again when it ends.
  void SearchNetwork();
  // The user says the computer is at the place of this current network
  // (CIDR text); anything else does nothing.
  void ConfirmNetwork(const std::string& cidr);
  // Stores (or, with an empty name, removes) the user's name of a place,
  // under the canonical CIDR text. Returns the CIDR parse error unchanged or
  // the store's save error.
  Status NamePlace(const std::string& cidr, const std::string& name);

  // For the hub: marks the host's current network confirmed (a device there
  // came online, was added or moved there) and emits the state when that is
  // new.
  void Confirm(const std::string& host);
  // For the hub: recomputes the state and emits "network" when it differs
  // from the last one emitted; each emitted change starts an attachment sync.
  void EmitNet();

  // True when no probe, attachment sync or search is running. Tests use it
  // to wait for the watch to settle.
  bool Idle() const;
  // Turns of the check loop so far; a turn ends after its check and its
  // grace work. Tests stepping a FakeClock wait for it to grow.
  uint64_t LoopTurns() const;

 private:
  // One network check (run by Start and the loop).
  void Check();
  void Loop(std::stop_token stop, SteadyTime first_check);
  // Starts a presence probe for every stored device with an IPv4 host on
  // one of `nets`.
  void Probe(const std::vector<netutil::Net>& nets);
  // One device's probe task: confirms its host when it answers, and notes
  // an answer from another MAC.
  void ProbeOne(const std::string& id, const std::string& dial, const std::string& host, int port,
                const std::string& mac);
  // The current networks not confirmed; mu_ held.
  std::vector<netutil::Net> UnconfirmedLocked() const;
  // Whether the network (CIDR) joined within the grace; mu_ held.
  bool InGraceLocked(const std::string& cidr, SteadyTime now) const;
  // The next end of a network's grace after `now`; mu_ held.
  std::optional<SteadyTime> NextGraceLocked(SteadyTime now) const;
  // Starts an attachment sync, or has the running one run once more.
  void StartSync();
  void SyncLoop(std::stop_token stop);
  void SyncOnce(std::stop_token stop);
  void StartDelayedSearch();

  NetWatchHost* const host_;
  Store* const store_;
  const NetWatchOptions options_;
  Clock& clock_;

  std::stop_source stop_;  // ends the loop, the tasks and a running search
  std::jthread loop_;
  TaskGroup tasks_;           // probes, syncs, delayed searches
  std::atomic<int> busy_{0};  // probes, syncs and searches running
  std::atomic<uint64_t> turns_{0};

  // Serialises EmitNet from state computation to emission, so that the last
  // event sent always shows the latest state. Taken before mu_.
  std::mutex emit_mu_;

  mutable std::mutex mu_;                     // the network-watch lock
  bool checked_ = false;                      // guarded by mu_: the first check ran
  std::vector<netutil::Net> nets_;            // guarded by mu_
  std::vector<std::string> cidrs_;            // guarded by mu_: CIDR texts of nets_
  std::string key_;                           // guarded by mu_
  Time since_;                                // guarded by mu_
  std::map<std::string, SteadyTime> joined_;  // guarded by mu_: when each network joined
  std::set<std::string> confirmed_;           // guarded by mu_
  // Current network -> the stored devices whose addresses answered there
  // from another MAC.
  std::map<std::string, std::set<std::string>> other_cards_;  // guarded by mu_
  bool searching_ = false;                    // guarded by mu_
  bool search_again_ = false;                 // guarded by mu_: asked for while searching
  std::vector<Found> found_;                  // guarded by mu_
  std::optional<SteadyTime> grace_at_;        // guarded by mu_: when the grace ends
  std::optional<std::string> last_;           // guarded by mu_: signature last emitted
  SteadyTime probed_at_{};                    // guarded by mu_

  std::mutex sync_mu_;
  bool sync_running_ = false;  // guarded by sync_mu_
  bool sync_again_ = false;    // guarded by sync_mu_: asked for while running
};

}  // namespace tx::core

#endif  // TX_CORE_NETWATCH_H_
