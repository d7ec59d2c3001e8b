// Test certificates. See tls_testutil.h.
#include "netutil/tls_testutil.h"

#include <openssl/pem.h>

namespace tx::netutil::testing {
namespace {

// The bytes that `write` puts into a memory BIO.
template <typename Write>
std::string ToText(Write write) {
  // A memory BIO grows as it is written to; the pointer from BIO_get_mem_data points into its
  // buffer, so the bytes are copied into the string before BIO_free.
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

TestCert::TestCert(const std::string& cn) {
  key_ = EVP_EC_gen("P-256");
  cert_ = X509_new();
  // Version numbers count from zero, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert_, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
  X509_NAME* name = X509_get_subject_name(cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // The issuer is the subject's own name and the key signs its own certificate, which makes it
  // self-signed.
  X509_set_issuer_name(cert_, name);
  X509_set_pubkey(cert_, key_);
  X509_sign(cert_, key_, EVP_sha256());
}

TestCert::~TestCert() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

std::string TestCert::CertPEM() const {
  return ToText([&](BIO* b) { PEM_write_bio_X509(b, cert_); });
}

std::string TestCert::KeyPEM() const {
  return ToText(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key_, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string TestCert::DER() const {
  // DER is binary and may hold zero bytes; the string keeps them because ToText copies by length.
  return ToText([&](BIO* b) { i2d_X509_bio(b, cert_); });
}

}  // namespace tx::netutil::testing
