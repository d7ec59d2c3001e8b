/*
 * Keeps the hub's single pairing code with its guess counts, and makes, hashes and compares
 * secrets. Try checks a group's cool-down, its tries on this code and, for groups other than the
 * maker's, the shared budget in checked_, all before one constant-time comparison; wrong answers
 * go to NoteWrongLocked. A match moves the code to used_, from which GiveBack restores it until
 * Start makes a new one. Public operations take mu_ and the Locked helpers expect it held.
 */
#include "api/pairing.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "api/access.h"
#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"

namespace tx::api {

namespace {

// Fills the buffer from the system's secure random source. There is no
// safe way on without it, so a failure ends the process.
void SecureRandom(unsigned char* buf, int n) {
  // RAND_bytes returns 1 only on success; the log is flushed so its line outlives the abort.
  if (RAND_bytes(buf, n) != 1) {
    Logf("secure random source failed");
    log::Flush();
    std::abort();
  }
}

// A uniform number in [0, n).
uint32_t Uniform(uint32_t n) {
  // Draws at or above limit, the largest multiple of n within range, are drawn again so all
  // remainders are equally likely: for n = 1000000, limit is 4294000000. n must be above zero.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    uint32_t v = 0;
    SecureRandom(reinterpret_cast<unsigned char*>(&v), sizeof(v));
    if (v < limit) return v % n;
  }
}

// The typed code as it is compared: spaces removed, then trimmed.
std::string Cleaned(std::string_view typed) {
  std::string cleaned;
  for (char c : typed) {
    if (c != ' ') cleaned.push_back(c);
  }
  return std::string(TrimSpace(cleaned));
}

}  // namespace

bool Pairing::LiveLocked() const { return !code_.empty() && options_.clock->Now() <= expires_; }

// Sweeps every group, so groups that stopped guessing are erased here. A cool-down ending at t+60s
// gives 1s at t+59s and is cleared at t+60s.
Duration Pairing::PausedLocked(const std::string& group, SteadyTime now) {
  // Drops what no longer counts, so the map holds only recent guessers.
  for (auto it = clients_.begin(); it != clients_.end();) {
    Wrongs& w = it->second;
    while (!w.at.empty() && now - w.at.front() >= options_.window) w.at.pop_front();
    if (w.paused_until && now >= *w.paused_until) w.paused_until.reset();
    it = w.at.empty() && !w.paused_until ? clients_.erase(it) : std::next(it);
  }
  auto it = clients_.find(group);
  if (it == clients_.end() || !it->second.paused_until) return Duration::zero();
  return *it->second.paused_until - now;
}

// True only on the try that reaches `limit` (the fifth of five); the times are cleared so counting
// starts over after the cool-down.
bool Pairing::NoteWrongLocked(Wrongs& w, size_t limit, SteadyTime now) {
  w.at.push_back(now);
  if (w.at.size() < limit) return false;
  w.at.clear();
  w.paused_until = now + options_.pause;
  return true;
}

// A live code comes back unchanged with its first requester's name and maker; only a new code
// resets the counts and used_, which ends any GiveBack of an earlier match.
Pairing::Started Pairing::Start(const std::string& name, const std::string& client, bool owner) {
  std::lock_guard<std::mutex> lock(mu_);
  Started out;
  SteadyTime now = options_.clock->Now();
  Duration wait = PausedLocked(AddressGroup(client), now);
  if (wait > Duration::zero() && !owner) {
    out.paused = true;
    out.wait = wait;
    return out;
  }
  if (!code_.empty() && now < expires_) {
    out.code = code_;
    out.expires = expires_wall_;
    return out;
  }
  // Zero-padded to six digits, so 42 becomes "000042".
  code_ = fmt::format("{:06d}", Uniform(1000000));
  name_ = name;
  expires_ = now + options_.lifetime;
  expires_wall_ = Time::FromWall(options_.clock->WallNow() +
                                 std::chrono::duration_cast<WallTime::duration>(options_.lifetime));
  maker_ = AddressGroup(client);
  used_.clear();
  tries_ = 0;
  code_tries_.clear();
  out.code = code_;
  out.expires = expires_wall_;
  out.made = true;
  return out;
}

Pairing::Current Pairing::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!LiveLocked()) return {};
  return {code_, name_, expires_wall_, tries_};
}

Pairing::Checked Pairing::Try(std::string_view typed, const std::string& client, Duration* wait) {
  const std::string t = Cleaned(typed);
  const std::string group = AddressGroup(client);
  std::lock_guard<std::mutex> lock(mu_);
  SteadyTime now = options_.clock->Now();
  // A cooling group is refused before anything is counted.
  if (PausedLocked(group, now) > Duration::zero()) return Checked::kRefused;
  auto note_wrong = [&] {
    if (NoteWrongLocked(clients_[group], static_cast<size_t>(options_.max_tries), now)) {
      Logf("pairing paused for {} after {} wrong codes", group, options_.max_tries);
    }
  };
  if (!LiveLocked()) {
    // Guessing ahead of a code costs what guessing it does.
    note_wrong();
    return Checked::kWrong;
  }
  // operator[] inserts zero on a group's first try; it grows only for a try that was looked at and
  // found wrong.
  int& mine = code_tries_[group];
  if (mine >= options_.max_tries) return Checked::kRefused;
  const bool stranger = group != maker_;
  if (stranger) {
    while (!checked_.empty() && now - checked_.front() >= options_.window) checked_.pop_front();
    if (checked_.empty()) holding_ = false;
    if (checked_.size() >= static_cast<size_t>(options_.budget)) {
      // The wait lasts until the oldest entry leaves the window: first counted at t and asked at
      // t+59s with a 60s window, it is 1s.
      if (wait != nullptr) *wait = checked_.front() + options_.window - now;
      return Checked::kHeld;
    }
  }
  if (ConstantTimeEqual(t, code_)) {
    // Kept in used_ so GiveBack can restore it.
    used_ = std::move(code_);
    code_.clear();
    return Checked::kMatched;
  }
  ++mine;
  ++tries_;
  note_wrong();
  if (stranger) {
    checked_.push_back(now);
    // Told once while the guessing goes on: the minute refills as each
    // of its tries leaves it.
    if (checked_.size() == static_cast<size_t>(options_.budget) && !holding_) {
      holding_ = true;
      Logf("pairing held: {} wrong codes from other devices within a minute", options_.budget);
    }
  }
  return Checked::kWrong;
}

void Pairing::GiveBack(std::string_view typed) {
  const std::string t = Cleaned(typed);
  std::lock_guard<std::mutex> lock(mu_);
  // Restores nothing while a code is live, once Start has cleared used_, or for text that does not
  // match; the old end still applies.
  if (!code_.empty() || used_.empty() || !ConstantTimeEqual(t, used_)) return;
  code_ = std::move(used_);
  used_.clear();
}

std::string HashSecret(std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

NewToken NewSecret() {
  unsigned char id[6];
  unsigned char secret[32];
  SecureRandom(id, sizeof(id));
  SecureRandom(secret, sizeof(secret));
  return {HexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof(id))),
          Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(secret), sizeof(secret)))};
}

// Only a length difference shows in the timing; empty views are equal without their data being
// read.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tx::api
