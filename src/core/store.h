// The settings store: owner of the one live Config and of "hub.json".
//
// Readers take a deep copy with Get; every change is a function run by
// Update under the store's lock, followed at once by a safe save. Secrets
// ("password", "key" and "token" in a device's extra, and the music
// account's refresh token) are clear text in memory and protected in the
// file.
//
// Thread safety: every method may be called from any thread. The store's
// lock is a leaf: change functions take no other lock, do not block and do
// not call the store. The watch of what the file lacks runs on the saving
// thread after that lock is released.
#ifndef TX_CORE_STORE_H_
#define TX_CORE_STORE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "core/config.h"

namespace tx::core {

class SecretBox;

class Store {
 public:
  // Opens (or creates) "hub.json" in `dir`, making the folder with mode
  // 0700. Returns the store, or the error that makes the folder unusable. A
  // file that does not parse is moved to "hub.json.bad" and the defaults are
  // saved, noting the reset (ResetKept); when it cannot be moved the error
  // is returned and it is kept. An older non-empty "hub.json.bad" is kept
  // under a name with the time ("hub.json.bad-20261217T103000"); of such
  // copies the three last written stay, always including the one just made.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the settings.
  Config Get() const;

  // Runs `change` on the live settings under the lock and saves. Returns the
  // save's error; the change stays in memory either way. Settings that hold
  // devices drop the reset notice (ResetKept).
  Status Update(const std::function<void(Config&)>& change);

  // The full path of "hub.json".
  const std::string& Path() const { return path_; }

  // The full path of the file that a "hub.json" that did not parse was
  // moved to (so the settings were reset), or "" when there is no reset to
  // tell of: none happened, the household dismissed it, or devices were
  // added since. The notice is stored, so it outlives restarts.
  std::string ResetKept() const;

  // What "hub.json" lacks of the live settings, as of the last save.
  struct Unsaved {
    // That save's error when writing the file failed: every change since
    // the last save that worked is only in memory.
    std::optional<Error> failed;
    // Secrets left out of the file because they could not be sealed, by
    // owner (a device ID, or "spotify"), with the sealing error.
    std::map<std::string, Error> unsealed;
  };
  Unsaved Unwritten() const;

  // Calls `watch` after each save that changes Unwritten(), on the saving
  // thread, outside the store's lock; it must return at once and must not
  // call Update. One watch at a time, kept under `owner`: a later one
  // replaces it. EndWatch removes the owner's watch (not another's) and
  // waits for a running call.
  void WatchUnwritten(const void* owner, std::function<void()> watch);
  void EndWatch(const void* owner);

 private:
  Store(std::string dir, std::string path);
  // Turns the protected values of config_ into clear text; values that
  // cannot be opened are moved to sealed_ and left empty.
  void OpenSecretsLocked();
  // Saves; `changed` is set when Unwritten() changed.
  Status SaveLocked(bool* changed = nullptr);

  const std::string dir_;
  const std::string path_;
  std::unique_ptr<SecretBox> box_;
  mutable std::mutex mu_;
  Config config_;                // guarded by mu_
  std::optional<Error> failed_;  // guarded by mu_: the last save's write error
  // Protected values that could not be opened here, keyed by their owner
  // (a device ID, or "spotify") and key name. Each is written back
  // unchanged while its live value stays empty, so nothing is lost.
  std::map<std::pair<std::string, std::string>, std::string> sealed_;  // guarded by mu_
  // Clear values that the last save could not seal (so left out of the
  // file), by owner and key; a later save reports only new ones.
  std::map<std::pair<std::string, std::string>, std::string> unsealed_;  // guarded by mu_
  // Why each owner of unsealed_ could not be sealed.
  std::map<std::string, Error> unsealed_why_;  // guarded by mu_

  std::mutex watch_mu_;  // held while watch_ runs or is replaced; taken after mu_ is released
  const void* watch_owner_ = nullptr;  // guarded by watch_mu_
  std::function<void()> watch_;        // guarded by watch_mu_
};

}  // namespace tx::core

#endif  // TX_CORE_STORE_H_
