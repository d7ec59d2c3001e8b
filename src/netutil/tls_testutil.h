// Test helper: a key pair and a self-signed certificate made with OpenSSL
// for one test run, as OpenSSL objects and as PEM and DER bytes.
//
// Thread safety: a TestCert is immutable once made.
#ifndef TX_NETUTIL_TLS_TESTUTIL_H_
#define TX_NETUTIL_TLS_TESTUTIL_H_

#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tx::netutil::testing {

class TestCert {
 public:
  // A P-256 key and a certificate for it with the common name `cn`, valid
  // from a minute ago for an hour.
  explicit TestCert(const std::string& cn = "tx test");
  ~TestCert();
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* cert() const { return cert_; }
  std::string CertPEM() const;
  std::string KeyPEM() const;  // PKCS #8, unencrypted
  std::string DER() const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

}  // namespace tx::netutil::testing

#endif  // TX_NETUTIL_TLS_TESTUTIL_H_
