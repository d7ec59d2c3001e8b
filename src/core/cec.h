// The CEC guard: undoes what a TV's HDMI-CEC link does to an AV receiver
// that was playing from its network input. For a short time after a TV's
// power changes, a receiver (or its zone 2) that switches off, leaves the
// network input or mutes without a user asking is switched back.
//
// The receivers' state is taken once, when the TV's power changes, and every
// change inside the window is judged against it: a receiver reports input
// and mute in separate messages, and the state just before the second one
// already shows the first. A record the user sent a command to (or to its
// receiver) since shortly before the TV's change is judged against its state
// just before each change instead, so that the user's own choice is kept.
// What the hub itself asked of a receiver in a run (an activity's "power"
// "off", another input, a mute) is its own doing, not the link's: once the
// receiver shows it, it is the state to keep; and a fix still waiting to be
// sent gives way to a run's later ask of the same capability.
//
// Thread safety: Before and After are called by the hub inside its write
// lock; UserCommand and HubCommand with no hub lock held. The guard's own
// lock is taken inside the hub lock and never the other way round. Fix
// commands are sent from tasks of the guard's own, with no lock held.
#ifndef TX_CORE_CEC_H_
#define TX_CORE_CEC_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/tasks.h"
#include "core/model.h"

namespace tx::core {

// What the guard saw of a record before a change.
struct CecView {
  bool is_tv = false;
  bool tv_on = false;
  bool has_receiver = false;
  // The receiver view, when has_receiver.
  bool on = false;
  bool muted = false;
  std::string input;
  bool net_now = false;
};

struct CecTimings {
  Duration window = 15s;         // after a TV's power change
  Duration user_quiet = 4s;      // a user command this recent rules a fix out
  int max_batches = 2;           // per record between two TV power changes
  Duration first_delay = 600ms;  // before the first fix command
  Duration between = 800ms;      // between two fix commands
};

class CecGuard {
 public:
  // Reads another record by ID while the hub lock is held; null when none.
  using Lookup = std::function<const Device*(const std::string&)>;
  // Lists every record while the hub lock is held.
  using Records = std::function<std::vector<const Device*>()>;
  // Sends a command through the core's own path.
  using Runner = std::function<Status(const std::string&, const Command&)>;

  CecGuard(Clock* clock, Runner run, CecTimings timings = {});
  // Stops pending fixes and joins their tasks.
  ~CecGuard();

  // Stops pending fixes and joins their tasks; later changes start none.
  void Stop();

  // Notes a user command to a device now.
  void UserCommand(const std::string& id);
  // Notes a command the hub itself sends, or is about to send, in a run.
  // When the record comes to show the power, input or mute it asks for
  // (within the window of the command), that is kept rather than undone; a
  // fix of that capability of the record queued before it is not sent.
  void HubCommand(const std::string& id, const Command& cmd);
  // The view of a record before a change.
  CecView Before(const Device& d, const Lookup& lookup) const;
  // Called after a record changed; may start a fix task. `all` is asked
  // only when a TV's power changed.
  void After(const std::string& id, const Device& after, const CecView& before,
             const Lookup& lookup, const Records& all);

 private:
  // One value the hub asked a record to show, and when.
  template <typename T>
  struct Ask {
    SteadyTime at;
    T want;
  };
  // What the hub's own commands asked of one record and it does not show yet.
  struct Asked {
    std::optional<Ask<bool>> on;
    std::optional<Ask<std::string>> input;
    std::optional<Ask<bool>> muted;
    bool empty() const { return !on && !input && !muted; }
  };
  // Forgets what has waited longer than the window; true when nothing is
  // left. Needs mu_.
  bool Expire(Asked& asked, SteadyTime t) const;
  // Takes what the record now shows of `asked` into `was` (and into the
  // view of the TV's change, `seen`, when there is one) and forgets it.
  static void Settle(Asked& asked, const CecView& now, CecView& was, CecView* seen);
  // Whether a run asked `cap` of record `id` after ask number `since`.
  bool AskedSince(const std::string& id, const std::string& cap, uint64_t since) const;

  Clock* clock_;
  Runner run_;
  CecTimings timings_;

  mutable std::mutex mu_;                      // the CEC lock
  bool tv_changed_ = false;                    // guarded by mu_
  SteadyTime tv_at_;                           // guarded by mu_
  std::map<std::string, SteadyTime> user_at_;  // guarded by mu_
  std::map<std::string, int> fixes_;           // guarded by mu_
  std::map<std::string, CecView> at_tv_;       // guarded by mu_: views when tv_at_ was set
  std::map<std::string, Asked> asked_;         // guarded by mu_
  uint64_t asks_ = 0;                          // guarded by mu_: the asks noted so far
  // (record ID, capability) -> the number of the last ask of it, and when;
  // kept for the window. Guarded by mu_.
  std::map<std::pair<std::string, std::string>, Ask<uint64_t>> last_ask_;

  TaskGroup tasks_;
};

}  // namespace tx::core

#endif  // TX_CORE_CEC_H_
