// Fixed certificates for the Google TV fuzz targets: the hub's pair (a
// 1024-bit RSA key, small so that the targets start quickly, and the same
// in every run so that an input always meets the same keys) and the TV's
// certificate, which the in-memory connections present as the TV's. The
// keys were made for these targets and guard nothing.
//
// Thread safety: UseFixedHubCert is called once, before any input runs
// (from LLVMFuzzerInitialize); the rest are pure.
#ifndef TX_FUZZ_GOOGLETV_FIXED_CERTS_H_
#define TX_FUZZ_GOOGLETV_FIXED_CERTS_H_

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/fs.h"
#include "drivers/googletv/cert.h"
#include "fuzz/common/fuzz.h"

namespace tx::fuzz {

inline constexpr char kFixedHubCertPem[] = R"(-----BEGIN CERTIFICATE-----
MIICKDCCAZGgAwIBAgIUDdaRXyeHfIxBheWpQ7E98in9DiowDQYJKoZIhvcNAQEL
BQAwJTEPMA0GA1UECgwGVGFybml4MRIwEAYDVQQDDAlhdHZyZW1vdGUwIBcNMjYx
MjE3MTE0OTA2WhgPMjA1NjEyMDkxMTQ5MDZaMCUxDzANBgNVBAoMBlRhcm5peDES
MBAGA1UEAwwJYXR2cmVtb3RlMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDi
cmSO3xt7LetcOQP2uTBm5Ft93DRA/AqKb45qXl+qg/Dp4Rx8CdJ1OZOsIblz4FWh
pBzRADviHq6gtbFb6nbBURKeUeqQjCgj548pEdZAhVu6MIjPMJcU+ezRSKlfkonX
qU1cUvL/64OQtnN6DqC2+YpIXbMSPGKS1Yy/zz0p+wIDAQABo1MwUTAdBgNVHQ4E
FgQUm4DNat7Vcz9tWfqzMqxt/wuFeG8wHwYDVR0jBBgwFoAUm4DNat7Vcz9tWfqz
Mqxt/wuFeG8wDwYDVR0TAQH/BAUwAwEB/zANBgkqhkiG9w0BAQsFAAOBgQBxOG0l
ylzXKkdL6qapHb5jHYcrHzUFTHQu/3hjryow3MpqMXyUjRtJeoPOAD4BubSbpmJw
72kDTtyC0ZvnazQ2vdWPszGcna493UlUrTot97dU/Mohdzj6ktUveS0u3T8zaer1
MG/EqpwMrM8L6YkUKaKSTHJ2Vg2Jst9013xUDg==
-----END CERTIFICATE-----
)";
inline constexpr char kFixedHubKeyPem[] = R"(-----BEGIN RSA PRIVATE KEY-----
MIICXQIBAAKBgQDicmSO3xt7LetcOQP2uTBm5Ft93DRA/AqKb45qXl+qg/Dp4Rx8
CdJ1OZOsIblz4FWhpBzRADviHq6gtbFb6nbBURKeUeqQjCgj548pEdZAhVu6MIjP
MJcU+ezRSKlfkonXqU1cUvL/64OQtnN6DqC2+YpIXbMSPGKS1Yy/zz0p+wIDAQAB
AoGABlxySLUpv3cVwnxziQ3At1M44rs52I17+lGR7ZkDFPYp4VgKhc181QAuDsrP
u9qUbTr/+DsKc5qrCyavecaHWW9SY9FAJMLHjFb1BdqbmLu+8dLuWath2Vs1kGnG
jnTjSyDQhjr5dlGZKf9XCDv8/vgm8eyTyKKghfR8/NBWpGECQQD+ZMF64mVqkO8F
v9NRrDdaY1VdH7llnkPM6Uo2dOEBWgLZmUtsjnQ0RfC00R4WsDt4U6XLRAKRNdUL
RplNhX8rAkEA4+B1knu4syNbeBPqUAX5IQDMBZXG/GdDVO8AAGkGXKiq8NjFL0zd
nFYEDki6YkjJxaPr65vOrEPh8Vs+qCwYcQJBANfUP9q0DXsWL9Re5TibtfK36Aq0
CaVPWxKUsuP00ZlF9rkKt9UIH0riM9AUw0RYjHwP68/CibMNSwzf/tyocDUCQA/8
0YLjd0PqOSKlkwzmPmJYYfgKWBmhTRIKap+cvruFgei/7KWy6OFtD3/JDnqSzMU3
CPhQyCFB6fo7Apxd66ECQQDd7DdyZZ690d6XB1A3uA1gVYB4IpjyWlmbuAMFyzNt
IAD18Gs7KN01Msoc++x/YWvifaY5iaUVp6JmbGw1CvV4
-----END RSA PRIVATE KEY-----
)";
inline constexpr char kFixedTVCertPem[] = R"(-----BEGIN CERTIFICATE-----
MIICAjCCAWugAwIBAgIUNFX9C+hoJzNNJj8lpKVlfhRkShswDQYJKoZIhvcNAQEL
BQAwEjEQMA4GA1UEAwwHZnV6eiBUVjAgFw0yNjEyMTcxMTQ5MDZaGA8yMDU2MTIw
OTExNDkwNlowEjEQMA4GA1UEAwwHZnV6eiBUVjCBnzANBgkqhkiG9w0BAQEFAAOB
jQAwgYkCgYEAw2pmPfkXkCPTv3jCa57Hu9Rsccf/4ZbVmF6U3X11VPa5brQZvMAn
BlqWvi+gB+G2imSps9oDVVnaMLhyM+q+DP7qI2DVFzJ1GHt1TaQecav420aWaF1S
/kLJehNwL/G8DXCCN0Li7t3WaLIUgtyHhOZsLmj4Yk+6M2sA1O+EM7MCAwEAAaNT
MFEwHQYDVR0OBBYEFHVgMM10Q9MLiJY6dhaLd2KoNEtjMB8GA1UdIwQYMBaAFHVg
MM10Q9MLiJY6dhaLd2KoNEtjMA8GA1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQEL
BQADgYEARglmmysV+DDt2yMb8emQ40Z0YlBV6jVuFFZGVZKf83FyNs55w0/dYSCb
gyF0482Wued9nrRtesEGxf16SoPZdUpFvX0hFDZzuyezfVwXw1IWTQzpH4ms1EGc
1FF6wUgmHHihf6etNH8otbPV1PM20wdFygkxJu2LBmTiVkqQ/Ec=
-----END CERTIFICATE-----
)";

// The DER bytes of a PEM certificate; "" when it does not parse.
inline std::string DerOfPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The TV's certificate as DER.
inline const std::string& FixedTVCertDer() {
  static const std::string der = DerOfPem(kFixedTVCertPem);
  return der;
}

inline std::filesystem::path& FixedCertDir() {
  static std::filesystem::path dir;
  return dir;
}

inline void RemoveFixedCertDir() {
  std::error_code ec;
  std::filesystem::remove_all(FixedCertDir(), ec);
}

// Writes the hub's pair into a new folder of its own (removed at exit),
// makes it the driver's certificate folder and loads it, so that no input
// makes a certificate or writes a file. Stops the run when the pair does
// not load.
inline void UseFixedHubCert() {
  char dir[] = "/tmp/tx-fuzz-googletv-XXXXXX";
  Require(::mkdtemp(dir) != nullptr, "a folder for the hub's certificate");
  FixedCertDir() = dir;
  std::atexit(RemoveFixedCertDir);
  Require(fs::WriteFile(fs::Join(dir, googletv::kCertFile), kFixedHubCertPem, 0600).has_value() &&
              fs::WriteFile(fs::Join(dir, googletv::kKeyFile), kFixedHubKeyPem, 0600).has_value(),
          "the hub's certificate written");
  googletv::SetCertDir(dir);
  Require(googletv::LoadClientCert().has_value() &&
              googletv::CertNote().starts_with("loaded the saved remote certificate"),
          "the fixed hub certificate loaded");
  Require(!FixedTVCertDer().empty(), "the fixed TV certificate parsed");
}

}  // namespace tx::fuzz

#endif  // TX_FUZZ_GOOGLETV_FIXED_CERTS_H_
