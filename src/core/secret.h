// Protection of the credentials kept in "hub.json".
//
// A SecretBox seals text with AES-256-GCM under a random 32-byte key kept
// in its own file (mode 0600) beside "hub.json"; the key is made the first
// time a value is sealed. A key file that cannot be a key (a folder, or not
// 32 bytes long) is moved to the same path with ".bad" appended, and a new
// key is made as when there is none. The sealed form is "enc1:" followed by the
// standard base64 of nonce, ciphertext and tag, so it can be told apart
// from clear text.
//
// Thread safety: not thread-safe; the Store uses its box under its own lock.
#ifndef TX_CORE_SECRET_H_
#define TX_CORE_SECRET_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::core {

class SecretBox {
 public:
  // A box whose key lives in the file at `key_path`.
  explicit SecretBox(std::string key_path);

  // True when `text` is in the sealed form (it may still fail to open).
  static bool IsSealed(std::string_view text);

  // Returns the sealed form of `clear`, making the key file when it does
  // not exist yet or was set aside. Fails when the key cannot be read, made
  // or used.
  Result<std::string> Seal(std::string_view clear);

  // Returns the clear text of a sealed value. Fails when the text is not in
  // the sealed form, no key exists, or the value was sealed under another
  // key or altered. Never makes a key, but sets a damaged one aside.
  Result<std::string> Open(std::string_view sealed);

 private:
  // Reads the key file into key_. With `create`, a missing file is made.
  Status LoadKey(bool create);

  const std::string key_path_;
  std::optional<std::string> key_;  // 32 bytes once loaded
};

}  // namespace tx::core

#endif  // TX_CORE_SECRET_H_
