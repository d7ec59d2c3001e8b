// The hub's TV remote certificate, prints, identity and TLS dial. See cert.h.
#include "drivers/googletv/cert.h"

#include <ctime>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fs.h"
#include "base/strings.h"
#include "netutil/ws.h"

namespace tx::googletv {
namespace {

struct State {
  std::mutex mu;  // a leaf lock; guards everything below
  std::string dir = ".";
  std::string hub_name;
  std::shared_ptr<const ClientCert> cached;
  std::string note;
};

State& S() {
  static State s;
  return s;
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string Der(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The pair from its two PEM texts, checked to belong together.
Result<std::shared_ptr<const ClientCert>> FromPem(std::string cert_pem, std::string key_pem) {
  BioPtr cb = MemBio(cert_pem);
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return Fail(Error("no PEM certificate in " + std::string(kCertFile)));
  }
  BioPtr kb = MemBio(key_pem);
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    ERR_clear_error();
    return Fail(Error("no PEM private key in " + std::string(kKeyFile)));
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error("the private key does not match the certificate"));
  }
  auto out = std::make_shared<ClientCert>();
  out->cert_pem = std::move(cert_pem);
  out->key_pem = std::move(key_pem);
  out->der = Der(cert.get());
  return std::shared_ptr<const ClientCert>(std::move(out));
}

Result<std::shared_ptr<const ClientCert>> LoadFiles(const std::string& cert_path,
                                                    const std::string& key_path) {
  Result<std::string> cert = fs::ReadFile(cert_path);
  if (!cert) return Fail(cert.error());
  Result<std::string> key = fs::ReadFile(key_path);
  if (!key) return Fail(key.error());
  return FromPem(std::move(*cert), std::move(*key));
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The PEM texts of a new self-signed certificate and its PKCS #1 key.
Result<std::pair<std::string, std::string>> MakePem() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) return Fail(Error(OpenSslError("can't make an RSA key")));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) {
    return Fail(Error(OpenSslError("can't make a certificate")));
  }
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error(OpenSslError("no random serial")));
  raw[0] &= 0x3f;  // below 2^62
  BIGNUM* serial = BN_bin2bn(raw, sizeof raw, nullptr);
  bool ok =
      serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);

  std::time_t now = std::time(nullptr);
  std::tm until{};
  gmtime_r(&now, &until);
  until.tm_year += 30;
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 60 * 60) != nullptr &&
       ASN1_TIME_set(X509_getm_notAfter(cert.get()), timegm(&until)) != nullptr;

  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("Tarnix"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("atvremote"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
       AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
       AddExt(cert.get(), NID_ext_key_usage, "clientAuth") &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return Fail(Error(OpenSslError("can't make a certificate")));

  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    return Fail(Error(OpenSslError("can't encode the certificate")));
  }
  return std::pair{BioText(cb.get()), BioText(kb.get())};
}

}  // namespace

void SetCertDir(std::string dir) {
  std::lock_guard lock(S().mu);
  S().dir = std::move(dir);
}

std::string CertDir() {
  std::lock_guard lock(S().mu);
  return S().dir;
}

void SetHubName(std::string name) {
  std::lock_guard lock(S().mu);
  S().hub_name = std::move(name);
}

std::string HubName() {
  std::lock_guard lock(S().mu);
  return S().hub_name;
}

Result<std::shared_ptr<const ClientCert>> LoadClientCert() {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.cached) return s.cached;
  const std::string cert_path = fs::Join(s.dir, kCertFile);
  const std::string key_path = fs::Join(s.dir, kKeyFile);
  Result<std::shared_ptr<const ClientCert>> loaded = LoadFiles(cert_path, key_path);
  if (loaded) {
    s.cached = *loaded;
    s.note = "loaded the saved remote certificate from " + cert_path;
    return s.cached;
  }
  s.note = "made a NEW remote certificate (the TV will ask to pair): couldn't load " + cert_path +
           ": " + loaded.error().message();

  Result<std::pair<std::string, std::string>> pem = MakePem();
  if (!pem) return Fail(pem.error());
  (void)fs::MakeDirs(s.dir, 0700);
  if (Status w = fs::ReplaceFile(key_path, key_path + ".tmp", pem->second, 0600); !w) {
    return Fail(w.error());
  }
  if (Status w = fs::ReplaceFile(cert_path, cert_path + ".tmp", pem->first, 0600); !w) {
    return Fail(w.error());
  }
  Result<std::shared_ptr<const ClientCert>> made =
      FromPem(std::move(pem->first), std::move(pem->second));
  if (!made) return Fail(made.error());
  s.cached = *made;
  return s.cached;
}

std::string CertNote() {
  std::lock_guard lock(S().mu);
  return S().note;
}

void ForgetCertForTest() {
  std::lock_guard lock(S().mu);
  S().cached.reset();
  S().note.clear();
}

std::string MyCertPrint() {
  Result<std::shared_ptr<const ClientCert>> cert = LoadClientCert();
  return cert ? netutil::CertPrint((*cert)->der) : "";
}

Identity GetIdentity() {
  std::string print = MyCertPrint();
  std::string id6 = print.empty() ? "hub" : print.substr(0, 6);
  std::string shown(TrimSpace(HubName()));
  if (shown.empty()) shown = id6;
  return Identity{"com.tarnix." + id6, "Tarnix (" + shown + ")"};
}

Result<std::unique_ptr<netutil::Conn>> DialTLS(const Context& ctx, const std::string& host,
                                               int port, Duration timeout, Clock* clock) {
  Result<std::shared_ptr<const ClientCert>> cert = LoadClientCert();
  if (!cert) return Fail(cert.error());
  return netutil::DialTLS(ctx, host, port, timeout, clock, (*cert)->TLS());
}

}  // namespace tx::googletv
