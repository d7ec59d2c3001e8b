// The one live pairing code of the hub and the secrets of paired apps.
//
// A code is six decimal digits, valid for five minutes. Wrong tries are
// counted under the lock, so parallel guesses gain nothing; the fifth wrong
// try on a code cancels it. Wrong codes are also counted per client address:
// five from one address within a minute give that address a minute's
// cool-down (no new code, no tries), while others may still pair. Twenty
// from all addresses together within a minute give everyone the cool-down,
// so guessing stays slow however many addresses take part. The hub's own
// computer is never cooled down: its `Start` always gets the code, and a
// code the owner asked for may be tried while everyone cools down (not by
// an address cooling down itself), so no host on the network can lock the
// owner out of pairing a phone.
//
// Thread safety: Pairing may be used from any thread; each operation holds
// its lock for its whole run and calls nothing outside. The free functions
// are safe anywhere.
#ifndef TX_API_PAIRING_H_
#define TX_API_PAIRING_H_

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"

namespace tx::api {

struct PairingOptions {
  Clock* clock = &Clock::Real();
  Duration lifetime = 5min;  // a code's validity
  int max_tries = 5;         // wrong tries that cancel a code, and one address's bound
  int max_wrong_total = 20;  // wrong codes of all addresses together within `window`
  Duration window = 60s;     // the span both bounds count over
  Duration pause = 60s;      // the cool-down once a bound is reached
};

class Pairing {
 public:
  explicit Pairing(PairingOptions options = {}) : options_(options) {}

  struct Started {
    std::string code;     // the live code; "" when paused
    Time expires;         // its end; the zero time when paused
    bool made = false;    // a new code was made by this call
    bool paused = false;  // refused: `client` (or everyone) is cooling down
    Duration wait{};      // when paused: how long until pairing opens again
  };
  // The live code, or a new one for `name`, asked for from the address
  // `client` (`owner`: by the hub's own computer, which is never refused).
  // The stored name stays that of the requester who made the code.
  Started Start(const std::string& name, const std::string& client, bool owner = false);

  struct Current {
    std::string code;  // "" when none is live
    std::string name;
    Time expires;  // the zero time when none is live
  };
  Current Now() const;

  // True when `typed` (spaces removed, then trimmed) is the live code, which
  // is then used up. Otherwise, when a code is live and `client` is not
  // cooling down, counts a wrong try: for the code (cancelled at the last
  // allowed try), for the address and for all addresses together. A client
  // that is cooling down gets false and is not counted.
  bool Check(std::string_view typed, const std::string& client);

 private:
  // The times of recent wrong codes, and the end of a cool-down they began.
  struct Wrongs {
    std::deque<SteadyTime> at;  // within the last `window`, oldest first
    std::optional<SteadyTime> paused_until;
  };

  bool LiveLocked() const;
  // How long `client` (or everyone) still cools down; zero when not.
  Duration PausedLocked(const std::string& client, SteadyTime now);
  // Counts a wrong code in `w`; starts its cool-down at the bound `limit`.
  bool NoteWrongLocked(Wrongs& w, size_t limit, SteadyTime now);

  const PairingOptions options_;
  mutable std::mutex mu_;
  std::string code_;                       // guarded by mu_
  std::string name_;                       // guarded by mu_
  SteadyTime expires_{};                   // guarded by mu_
  Time expires_wall_;                      // guarded by mu_
  int tries_ = 0;                          // guarded by mu_
  bool owner_code_ = false;                // guarded by mu_: the owner asked for the live code
  std::map<std::string, Wrongs> clients_;  // guarded by mu_: by client address
  Wrongs everyone_;                        // guarded by mu_
};

// SHA-256 of the secret as 64 lower-case hex digits.
std::string HashSecret(std::string_view secret);

// A new token id (12 hex digits from 6 random bytes) and secret (32 random
// bytes, base64url without padding).
struct NewToken {
  std::string id;
  std::string secret;
};
NewToken NewSecret();

// Equal length and equal bytes, compared in time independent of where they
// differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tx::api

#endif  // TX_API_PAIRING_H_
