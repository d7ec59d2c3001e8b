// Loading and making the debug-bridge key. See key.h.
#include "drivers/androidtv/key.h"

#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/fs.h"

namespace tx::androidtv {
namespace {

constexpr char kKeyFile[] = "adbkey";

std::mutex& KeyMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by KeyMu().
std::string& Dir() {
  static std::string dir = ".";
  return dir;
}
struct Cached {
  std::string dir;
  Key key;
};
Cached& Cache() {
  static Cached c;
  return c;
}

Key Own(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// The RSA key of the first PEM block of `text`, whatever the block's type,
// read as PKCS#8 and then as PKCS#1; null when there is none.
Key ParseKey(const std::string& text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  Key key;
  const unsigned char* p = data;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    Key k = Own(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k && EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA) key = k;
  }
  if (!key) {
    p = data;
    Key k = Own(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (k && EVP_PKEY_get_base_id(k.get()) == EVP_PKEY_RSA) key = k;
  }
  OPENSSL_free(data);
  ERR_clear_error();
  return key;
}

}  // namespace

void SetKeyDir(std::string dir) {
  std::lock_guard lock(KeyMu());
  Dir() = std::move(dir);
}

std::string KeyDir() {
  std::lock_guard lock(KeyMu());
  return Dir();
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(Error(OpenSslError()));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<Key> LoadKey() {
  std::lock_guard lock(KeyMu());
  Cached& cache = Cache();
  if (cache.key && cache.dir == Dir()) return cache.key;
  const std::string path = fs::Join(Dir(), kKeyFile);
  Key key;
  if (Result<std::string> text = fs::ReadFile(path)) key = ParseKey(*text);
  if (!key) {
    key = Own(EVP_RSA_gen(2048));
    if (!key) return Fail(Errorf("adb key: {}", OpenSslError()));
    if (Result<std::string> pem = KeyPem(key.get())) {
      (void)fs::ReplaceFile(path, path + ".tmp", *pem, 0600);  // the key serves anyway
    }
  }
  cache = Cached{Dir(), key};
  return key;
}

}  // namespace tx::androidtv
