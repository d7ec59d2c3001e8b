// The one live pairing code of the hub and the secrets of paired apps.
//
// A code is six decimal digits, valid for five minutes. Wrong tries are
// counted under the lock, so parallel guesses gain nothing. They count per
// client group (an IPv4 address, an IPv6 /64 prefix, a link's link-local
// addresses: AddressGroup): a group that has typed five wrong codes for the
// live code is refused for it, and five wrong codes from one group within
// a minute, a code live or not, give it a minute's cool-down (no new code,
// no tries). However many groups guess, the hub checks at most `budget`
// wrong tries a minute of the groups other than the one whose request made
// the live code; past it their tries are held (not looked at) until the
// minute has room again. That group keeps its own five tries for its code
// outside the budget: a phone that asked for a code and types it pairs
// while others guess, and nobody's wrong tries cancel a code for others.
// With the defaults that is about 25 checked tries a minute in all (a
// requester's five last its code's five minutes): a guessed code expected
// after about four weeks of guessing.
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
  int max_tries = 5;         // one group's wrong tries, per code and within `window`
  int budget = 24;           // wrong tries checked within `window` of other groups than the maker's
  Duration window = 60s;     // the span the bounds above count over
  Duration pause = 60s;      // the cool-down once a group reached its bound
};

class Pairing {
 public:
  explicit Pairing(PairingOptions options = {}) : options_(options) {}

  struct Started {
    std::string code;     // the live code; "" when paused
    Time expires;         // its end; the zero time when paused
    bool made = false;    // a new code was made by this call
    bool paused = false;  // refused: `client` is cooling down
    Duration wait{};      // when paused: how long until pairing opens again
  };
  // The live code, or a new one for `name`, asked for from the address
  // `client` (`owner`: by the hub's own computer, which is never refused).
  // The stored name stays that of the requester who made the code.
  Started Start(const std::string& name, const std::string& client, bool owner = false);

  struct Current {
    std::string code;  // "" when none is live
    std::string name;
    Time expires;   // the zero time when none is live
    int wrong = 0;  // wrong tries counted for the live code
  };
  Current Now() const;

  enum class Checked {
    kMatched,  // the live code, now used up
    kWrong,    // a wrong try (or one while no code is live), counted
    kRefused,  // `client` may not try: not counted
    kHeld,     // the budget of other groups' tries is used up: not looked at
  };
  // kMatched when `typed` (spaces removed, then trimmed) is the live code,
  // which is then used up. A client cooling down, or one that has used its
  // tries on this code, is refused without a look at the code; a client of
  // another group than the code's maker is held while the budget is used
  // up (*wait, when given, is then how long until it has room). Otherwise
  // a wrong try counts for the client's group (toward its tries on the
  // code and its cool-down), for the code, and against the budget unless
  // the client is of the maker's group. With no code live, the try counts
  // toward the group's cool-down alone.
  Checked Try(std::string_view typed, const std::string& client, Duration* wait = nullptr);
  // Makes the code that `typed` matched live again, for the rest of its
  // time, unless a new code was made since: the match's token could not be
  // kept, so the same code may be typed again. What was counted against
  // the code still counts.
  void GiveBack(std::string_view typed);
  // Try's answer as "it matched".
  bool Check(std::string_view typed, const std::string& client) {
    return Try(typed, client) == Checked::kMatched;
  }

 private:
  // The times of recent wrong codes, and the end of a cool-down they began.
  struct Wrongs {
    std::deque<SteadyTime> at;  // within the last `window`, oldest first
    std::optional<SteadyTime> paused_until;
  };

  bool LiveLocked() const;
  // How long `group` still cools down; zero when not.
  Duration PausedLocked(const std::string& group, SteadyTime now);
  // Counts a wrong code in `w`; starts its cool-down at the bound `limit`.
  bool NoteWrongLocked(Wrongs& w, size_t limit, SteadyTime now);

  const PairingOptions options_;
  mutable std::mutex mu_;
  std::string code_;                       // guarded by mu_
  std::string used_;                       // guarded by mu_: the code a match used up
  std::string name_;                       // guarded by mu_
  std::string maker_;                      // guarded by mu_: the group whose start made the code
  SteadyTime expires_{};                   // guarded by mu_
  Time expires_wall_;                      // guarded by mu_
  int tries_ = 0;                          // guarded by mu_: wrong tries on the live code
  std::map<std::string, int> code_tries_;  // guarded by mu_: the same, by client group
  std::map<std::string, Wrongs> clients_;  // guarded by mu_: by client group
  std::deque<SteadyTime> checked_;  // guarded by mu_: other groups' wrong tries within `window`
  // guarded by mu_: the budget was used up, and `checked_` has not been
  // empty since (its log line is written)
  bool holding_ = false;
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
