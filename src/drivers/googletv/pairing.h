// Code pairing with a TV over its pairing channel (port 6467): the hub
// opens the channel and sends the pairing request, option and
// configuration; the TV then shows a code of six hexadecimal symbols, which
// the user types; the hub checks the code's first byte against the secret
// it derives from both certificates' RSA keys and the code's other bytes,
// and sends the secret. Once the TV accepts it, it trusts the hub's
// certificate on the remote channel.
//
// Every pairing-channel message is an envelope {1: 2, 2: 200, n: payload}.
// The typed code and the secret appear in no error text.
//
// Thread safety: a Pairing is used by one thread at a time; Close may be
// called from any thread (it wakes a step that waits). The free functions
// are pure.
#ifndef TX_DRIVERS_GOOGLETV_PAIRING_H_
#define TX_DRIVERS_GOOGLETV_PAIRING_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "drivers/googletv/wire.h"
#include "netutil/conn.h"
#include "netutil/ws.h"

namespace tx::googletv {

// The pairing-channel envelope around a step's payload, in field `num`.
std::string Outer(uint64_t num, std::string_view payload);

// The four steps the hub sends (unframed envelopes).
// Request: 10 {1: service, 2: client}; the reply must hold field 11.
std::string PairingRequest(std::string_view service, std::string_view client);
// Option: 20 {1: {1: 3, 2: 6}, 3: 1}; the reply must hold field 20.
std::string PairingOption();
// Configuration: 30 {1: {1: 3, 2: 6}, 2: 1}; the reply must hold field 31.
std::string PairingConfiguration();
// Secret: 40 {1: secret}; the reply must hold field 41.
std::string PairingSecretMessage(std::string_view secret);

// SHA-256 over the hub's RSA modulus and exponent, the TV's RSA modulus
// and exponent (each unsigned big-endian without leading zero bytes) and
// `code_bytes`; 32 bytes. Both keys must be RSA keys.
std::string PairingSecret(const EVP_PKEY* hub, const EVP_PKEY* tv, std::string_view code_bytes);

// Where and how long pairing waits; the defaults are the TV's.
struct PairingOptions {
  int port = kPairingPort;
  Duration dial_timeout = 5s;
  Duration step_timeout = 10s;  // each step's write and reply
  Clock* clock = &Clock::Real();
};

class Pairing {
 public:
  // Opens the pairing channel to `host` and runs the request, option and
  // configuration steps; the TV then shows its code. Fails with "can't
  // reach the TV's remote service. Is it on and on this Wi-Fi?" when the
  // dial fails (its own text is dropped), or with a step's error.
  static Result<std::unique_ptr<Pairing>> Start(const Context& ctx, const std::string& host,
                                                const PairingOptions& options = {});
  // Runs Start's three steps on a pairing channel already open (not null;
  // its PeerCertificate is the TV's certificate) and fails with a step's
  // error; the options' port and dial time-out are not used. Start dials,
  // then calls this.
  static Result<std::unique_ptr<Pairing>> Open(std::unique_ptr<netutil::Conn> conn,
                                               const PairingOptions& options = {});
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Sends one envelope and reads one reply within the step time-out. The
  // reply's status (its first field 2) decides: 200 with a top-level field
  // `expect` succeeds, 200 without it is "the TV answered unexpectedly; try
  // again", 402 is "that code didn't match. Check the code on the TV and
  // try again", any other (0 included) "the TV turned down pairing; try
  // again". Write and read errors are returned as they come.
  Status Step(std::string_view msg, uint64_t expect);

  // Checks the typed code (trimmed, upper-cased: 6 symbols, else "the code
  // has 6 characters"; 0-9 and A-F, else "the code uses 0–9 and A–F only"),
  // derives the secret from both certificates ("the TV sent no
  // certificate", "this TV uses a kind of key the hub doesn't know"), and
  // when its first byte equals the code's first byte sends it (else "that
  // code didn't match..." and nothing is sent). Success means the TV trusts
  // the hub's certificate. The channel is closed whatever the outcome.
  Status Finish(std::string_view code);

  // When the channel was opened (on the options' clock).
  SteadyTime at() const { return at_; }
  // Closes the channel (again is harmless).
  void Close();

 private:
  Pairing(std::unique_ptr<netutil::Conn> conn, SteadyTime at, Duration step_timeout);

  std::unique_ptr<netutil::Conn> conn_;
  netutil::BufReader r_;
  SteadyTime at_;
  Duration step_timeout_;
};

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_PAIRING_H_
