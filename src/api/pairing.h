// The one live pairing code of the hub and the secrets of paired apps.
//
// A code is six decimal digits, valid for five minutes. Wrong tries are
// counted under the lock, so parallel guesses gain nothing; the fifth wrong
// try cancels the code, and for a minute after that no new code is made.
//
// Thread safety: Pairing may be used from any thread; each operation holds
// its lock for its whole run and calls nothing outside. The free functions
// are safe anywhere.
#ifndef TX_API_PAIRING_H_
#define TX_API_PAIRING_H_

#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"

namespace tx::api {

struct PairingOptions {
  Clock* clock = &Clock::Real();
  Duration lifetime = 5min;  // a code's validity
  int max_tries = 5;         // wrong tries that cancel a code
  Duration pause = 60s;      // no new code this long after a cancel
};

class Pairing {
 public:
  explicit Pairing(PairingOptions options = {}) : options_(options) {}

  struct Started {
    std::string code;     // the live code; "" when paused
    Time expires;         // its end; the zero time when paused
    bool made = false;    // a new code was made by this call
    bool paused = false;  // refused: a code was cancelled less than `pause` ago
  };
  // The live code, or a new one for `name`. The stored name stays that of
  // the requester who made the code.
  Started Start(const std::string& name);

  struct Current {
    std::string code;  // "" when none is live
    std::string name;
    Time expires;  // the zero time when none is live
  };
  Current Now() const;

  // True when `typed` (spaces removed, then trimmed) is the live code, which
  // is then used up. Otherwise counts a wrong try when a code is live, and
  // cancels the code at the last allowed try.
  bool Check(std::string_view typed);

 private:
  bool LiveLocked() const;

  const PairingOptions options_;
  mutable std::mutex mu_;
  std::string code_;           // guarded by mu_
  std::string name_;           // guarded by mu_
  SteadyTime expires_{};       // guarded by mu_
  Time expires_wall_;          // guarded by mu_
  int tries_ = 0;              // guarded by mu_
  bool cancelled_ = false;     // guarded by mu_
  SteadyTime paused_until_{};  // guarded by mu_; meaningful when cancelled_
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
