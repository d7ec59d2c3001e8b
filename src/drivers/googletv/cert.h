// The hub's client certificate for TV remote connections, its two files,
// certificate prints, the hub's identity towards TVs, and the TLS dial
// every connection of the driver uses.
//
// The certificate lives in the certificate folder as "tvremote-cert.pem"
// (one PEM certificate) and "tvremote-key.pem" (the PKCS #1 RSA key, clear
// PEM, which paired TVs trust), both mode 0600 in a 0700 folder. It is
// loaded or made at the first use and kept for the life of the process: a
// TV that paired with an earlier certificate does not know a new one.
//
// Thread safety: every function may be called from any thread; loading or
// making the certificate runs under one process-wide leaf lock, so
// concurrent first calls make at most one.
#ifndef TX_DRIVERS_GOOGLETV_CERT_H_
#define TX_DRIVERS_GOOGLETV_CERT_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netutil/conn.h"

namespace tx::googletv {

inline constexpr char kCertFile[] = "tvremote-cert.pem";
inline constexpr char kKeyFile[] = "tvremote-key.pem";

// The certificate folder: "." until the entry sets the data folder, before
// any device is attached.
void SetCertDir(std::string dir);
std::string CertDir();

// The hub's name as shown to the TV during pairing; "" until the entry sets it.
void SetHubName(std::string name);
std::string HubName();

// The hub's certificate and key as PEM texts, and the certificate's DER.
struct ClientCert {
  std::string cert_pem;
  std::string key_pem;
  std::string der;

  netutil::TLSOptions TLS() const { return {cert_pem, key_pem}; }
};

// The process's certificate: the cached one; else the pair loaded from the
// two files of CertDir(); else (a file missing or unreadable, not PEM, or a
// key that does not match) a new one: a 2048-bit RSA key, a random serial
// below 2^62, subject and issuer O=Tarnix, CN=atvremote, valid from a day
// ago for 30 years, key usage digital signature and key encipherment,
// extended key usage client authentication, no basic constraints, signed
// with SHA-256; the key file and then the certificate file are written
// (each replaced whole, mode 0600) and read back. Fails with the making or
// writing error; failures are not cached, so the next call tries again.
Result<std::shared_ptr<const ClientCert>> LoadClientCert();

// How the certificate was obtained: "loaded the saved remote certificate
// from PATH", or "made a NEW remote certificate (the TV will ask to pair):
// couldn't load PATH: ERROR"; "" before the first attempt.
std::string CertNote();

// Forgets the cached certificate and note, as a new process would start.
// Tests only.
void ForgetCertForTest();

// The print of the hub's certificate; "" when it cannot be loaded or made.
std::string MyCertPrint();

// What the hub calls itself towards a TV. With id6 the first 6 hex digits
// of MyCertPrint() ("hub" without a certificate): service "com.tarnix." +
// id6 and client "Tarnix (" + HubName() trimmed, or id6 when that is empty,
// + ")".
struct Identity {
  std::string service;
  std::string client;
};
Identity GetIdentity();

// Dials host:port and shakes hands within `timeout`, offering the hub's
// certificate; the TV's certificate is not verified (callers pin its
// print). Fails with the certificate's error, or the dial or handshake
// error as netutil::DialTLS words it.
Result<std::unique_ptr<netutil::Conn>> DialTLS(const Context& ctx, const std::string& host,
                                               int port, Duration timeout,
                                               Clock* clock = &Clock::Real());

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_CERT_H_
