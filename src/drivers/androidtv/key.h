// The hub's debug-bridge key: the RSA key in the file "adbkey" of the key
// folder, loaded or made once and shared by every client of the process.
//
// Thread safety: every function may be called from any thread; loading or
// making the key runs under one process-wide lock.
#ifndef TX_DRIVERS_ANDROIDTV_KEY_H_
#define TX_DRIVERS_ANDROIDTV_KEY_H_

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "base/error.h"

namespace tx::androidtv {

// The folder of "adbkey": "." until the entry sets the data folder, before
// any device is attached.
void SetKeyDir(std::string dir);
std::string KeyDir();

using Key = std::shared_ptr<EVP_PKEY>;

// The process's key for the current KeyDir: the RSA key of the first PEM
// block of "adbkey" (PKCS#8, else PKCS#1), or, when the file is missing or
// holds no RSA key, a new 2048-bit key written there as a PKCS#8 PEM file
// with mode 0600 (a failed write is ignored). Once loaded or made it is
// kept, so every later call gets the same key. Fails with "adb key: %v"
// only when a key cannot be generated.
Result<Key> LoadKey();

// The key as the PKCS#8 PEM text that "adbkey" holds.
Result<std::string> KeyPem(EVP_PKEY* key);

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_KEY_H_
