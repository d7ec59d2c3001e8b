/*
 * Seals and opens credential text with AES-256-GCM through OpenSSL, under a key read lazily from
 * one file. Seal and Open both go through LoadKey, which keeps the key in key_ after its first
 * success, so later calls never read the file again; only Seal may create the file. A sealed value
 * is the prefix followed by base64 of the nonce (12 bytes), a ciphertext as long as the clear
 * text, and the tag (16 bytes). Open splits the raw bytes by those same sizes.
 */
#include "core/secret.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"

namespace tx::core {

namespace {

constexpr std::string_view kPrefix = "enc1:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lets a CipherPtr free the OpenSSL context on every return path, the failure branches of Seal and
// Open included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Gives OpenSSL's calls the unsigned char pointers they take; the non-const overload lets
// encryption and decryption write straight into the output string.
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

SecretBox::SecretBox(std::string key_path) : key_path_(std::move(key_path)) {}

bool SecretBox::IsSealed(std::string_view text) { return StartsWith(text, kPrefix); }

// Once key_ holds a value the file is not read again, so a key replaced on disk later has no
// effect on this box.
Status SecretBox::LoadKey(bool create) {
  if (key_) return {};
  Result<std::string> data = fs::ReadFile(key_path_);
  // A key file that can never be used (a folder, or the wrong size) is set
  // aside, so that a new key can take its place; the secrets sealed under
  // the old key stay sealed, and open again when it is put back.
  bool damaged = (data && data->size() != kKeySize) || (!data && fs::IsDir(key_path_));
  // A read failure of another kind (permission denied, for example) is not damage: it reaches the
  // final return unchanged.
  if (damaged) {
    std::string found =
        data ? fmt::format("want {} bytes, found {}", kKeySize, data->size()) : "it is a folder";
    const std::string bad = key_path_ + ".bad";
    Status moved = fs::Rename(key_path_, bad);
    if (!moved) {
      // An older set-aside key of another type is replaced.
      (void)fs::RemoveAll(bad);
      moved = fs::Rename(key_path_, bad);
    }
    if (!moved) {
      return Fail(Errorf("secret key {}: {}, and it cannot be moved to {}: {}", key_path_, found,
                         bad, moved.error().message()));
    }
    Logf("settings: the secret key {} cannot be used ({}); moved to {}, a new key replaces it",
         key_path_, found, bad);
    // Turns data into a failure so that the next branch treats the set-aside key like a missing
    // one; damaged lets it through whatever this error says.
    data = Fail(Error("secret key: set aside"));
  }
  if (!data && (damaged || fs::IsNotFound(data.error()))) {
    // Open passes create as false, so a missing key fails here and no file is written.
    if (!create) return Fail(Errorf("secret key {}: none yet", key_path_));
    std::string key(kKeySize, '\0');
    if (RAND_bytes(Bytes(key), static_cast<int>(key.size())) != 1) {
      return Fail(Error("secret key: no random bytes"));
    }
    // Written through a companion and renamed, so a crash never leaves half
    // a key behind.
    if (Status st = fs::ReplaceFile(key_path_, key_path_ + ".tmp", key, 0600); !st) {
      return Fail(Wrapf(st.error(), "secret key"));
    }
    // key_ is set only after the file is written, so a failed write leaves the box unloaded and
    // the next call tries again.
    key_ = std::move(key);
    return {};
  }
  if (!data) return Fail(Wrapf(data.error(), "secret key"));
  key_ = std::move(*data);
  return {};
}

Result<std::string> SecretBox::Seal(std::string_view clear) {
  if (Status st = LoadKey(true); !st) return Fail(st.error());
  // One buffer holds nonce, ciphertext and tag in that order; for a 6-byte clear text it is 12 + 6
  // + 16 = 34 bytes.
  std::string out(kNonceSize + clear.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(out);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + clear.size();
  // A fresh random nonce on each call is why sealing the same text twice gives different results.
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(Error("seal: no random bytes"));
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The len from the update is the offset at which Final writes; the tag is fetched only after
  // Final.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(std::string_view(*key_)),
                         nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &len, Bytes(clear), static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return Fail(Error("seal: encryption failed"));
  }
  // For the 34 bytes above, base64 gives 48 characters, so the whole result is 53 characters with
  // the prefix.
  return std::string(kPrefix) + Base64Encode(out);
}

Result<std::string> SecretBox::Open(std::string_view sealed) {
  // The form is checked before the key is loaded, so clear text or bad base64 fails without
  // touching the key file.
  if (!IsSealed(sealed)) return Fail(Error("open secret: not in the sealed form"));
  Result<std::string> raw = Base64Decode(sealed.substr(kPrefix.size()));
  if (!raw) return Fail(Wrapf(raw.error(), "open secret"));
  // Fewer than 28 bytes cannot hold a nonce and a tag; exactly 28 bytes opens to an empty string.
  if (raw->size() < kNonceSize + kTagSize) return Fail(Error("open secret: too short"));
  // With create false, a missing key is an error, though a damaged key file is still set aside.
  if (Status st = LoadKey(false); !st) return Fail(st.error());
  std::string_view all(*raw);
  std::string_view nonce = all.substr(0, kNonceSize);
  std::string_view body = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  // The tag is copied into a string because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(all.substr(all.size() - kTagSize));
  std::string clear(body.size(), '\0');
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag is set before Final, which checks it; a wrong key, a changed byte or a
  // cut-short value fails there with one message.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(std::string_view(*key_)),
                         Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(clear), &len, Bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(clear) + len, &len) != 1) {
    return Fail(Error("open secret: wrong key or altered value"));
  }
  // clear was sized to the body up front, so nothing needs trimming after Final.
  return clear;
}

}  // namespace tx::core
