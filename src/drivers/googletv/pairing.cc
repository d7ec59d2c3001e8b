// Code pairing over the TV's pairing channel. See pairing.h.
#include "drivers/googletv/pairing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/strings.h"
#include "drivers/googletv/cert.h"

namespace tx::googletv {
namespace {

// Start replaces the dial's own error with this text, so the user sees the same sentence whatever
// failed while connecting.
constexpr char kUnreachable[] = "can't reach the TV's remote service. Is it on and on this Wi-Fi?";
constexpr char kNoMatch[] = "that code didn't match. Check the code on the TV and try again";
constexpr char kBadKey[] = "this TV uses a kind of key the hub doesn't know";

// The encoding both sides use: hexadecimal symbols (1: 3), six of them (2: 6).
const Pb& PairEncoding() {
  // Built once on first use; C++ makes a function-local static's initialisation thread-safe.
  // PairingOption and PairingConfiguration both embed this same message.
  static const Pb encoding = [] {
    Pb p;
    p.Uint(1, 3).Uint(2, 6);
    return p;
  }();
  return encoding;
}

// An RSA parameter as unsigned big-endian bytes without leading zeros.
std::string RsaParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  // Fails when the key has no such parameter, as with a non-RSA key. The OpenSSL error queue is
  // cleared so the failure is not left for later calls, and the empty result adds nothing to the
  // hash input.
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    ERR_clear_error();
    return "";
  }
  // BN_num_bytes gives the minimal length, so no leading zero bytes appear; the exponent 65537,
  // for example, becomes the three bytes 01 00 01.
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// The public key of DER certificate bytes, or null.
EVP_PKEY* PublicKeyOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p as it parses. X509_get_pubkey returns a key the caller owns, so the
  // certificate can be freed at once while the key lives on until KeyPtr frees it.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* key = X509_get_pubkey(cert);
  X509_free(cert);
  return key;
}

// Only upper-case letters are accepted because Finish upper-cases the typed code first; any other
// character gives -1, which Finish reports as a bad symbol.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Deleter that lets KeyPtr free the keys from PublicKeyOf on every early return in Finish.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

}  // namespace

// Example: Outer(40, s) builds {1: 2, 2: 200, 40: s}, with the payload nested as bytes in field
// 40.
std::string Outer(uint64_t num, std::string_view payload) {
  Pb p;
  p.Uint(1, 2).Uint(2, 200).Bytes(num, payload);
  return p.data();
}

std::string PairingRequest(std::string_view service, std::string_view client) {
  return Outer(10, Pb().Str(1, service).Str(2, client).data());
}

std::string PairingOption() { return Outer(20, Pb().Msg(1, PairEncoding()).Uint(3, 1).data()); }

std::string PairingConfiguration() {
  return Outer(30, Pb().Msg(1, PairEncoding()).Uint(2, 1).data());
}

std::string PairingSecretMessage(std::string_view secret) {
  return Outer(40, Pb().Bytes(1, secret).data());
}

// The parameters and code bytes are joined in this fixed order with no separators or lengths, so
// changing the order or padding any parameter changes the digest.
std::string PairingSecret(const EVP_PKEY* hub, const EVP_PKEY* tv, std::string_view code_bytes) {
  std::string in = RsaParam(hub, OSSL_PKEY_PARAM_RSA_N) + RsaParam(hub, OSSL_PKEY_PARAM_RSA_E) +
                   RsaParam(tv, OSSL_PKEY_PARAM_RSA_N) + RsaParam(tv, OSSL_PKEY_PARAM_RSA_E);
  in += code_bytes;
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

Pairing::Pairing(std::unique_ptr<netutil::Conn> conn, SteadyTime at, Duration step_timeout)
    : conn_(std::move(conn)), r_(conn_.get()), at_(at), step_timeout_(step_timeout) {}

Pairing::~Pairing() { Close(); }

// The result is ignored so Close can be repeated; the destructor calls it too, so a Pairing closes
// its channel when it is destroyed.
void Pairing::Close() { (void)conn_->Close(); }

Result<std::unique_ptr<Pairing>> Pairing::Start(const Context& ctx, const std::string& host,
                                                const PairingOptions& options) {
  Result<std::unique_ptr<netutil::Conn>> conn =
      DialTLS(ctx, host, options.port, options.dial_timeout, options.clock);
  if (!conn) return Fail(Error(kUnreachable));
  return Open(std::move(*conn), options);
}

Result<std::unique_ptr<Pairing>> Pairing::Open(std::unique_ptr<netutil::Conn> conn,
                                               const PairingOptions& options) {
  // at_ is read from the options' clock before any step runs.
  std::unique_ptr<Pairing> p(
      new Pairing(std::move(conn), options.clock->Now(), options.step_timeout));
  Identity id = GetIdentity();
  // Each step runs only if the previous one succeeded; the second argument is the field the reply
  // must hold (11, 20, 31).
  Status s = p->Step(PairingRequest(id.service, id.client), 11);
  if (s) s = p->Step(PairingOption(), 20);
  if (s) s = p->Step(PairingConfiguration(), 31);
  if (!s) return Fail(s.error());  // the destructor closes the channel
  (void)p->conn_->SetDeadline(SteadyTime{});
  return p;
}

Status Pairing::Step(std::string_view msg, uint64_t expect) {
  (void)conn_->SetDeadline(conn_->clock().Now() + step_timeout_);
  if (Status s = WriteMsg(*conn_, msg); !s) return s;
  Result<Message> reply = ReadMsg(r_);
  if (!reply) return Fail(reply.error());
  // A reply with no field 2 counts as status 0 and falls to the refusal case below.
  switch (UintOf(Get(reply->fields(), 2))) {
    case 200:
      if (Has(reply->fields(), expect)) return {};
      return Fail(Error("the TV answered unexpectedly; try again"));
    case 402:
      return Fail(Error(kNoMatch));
    default:
      return Fail(Error("the TV turned down pairing; try again"));
  }
}

Status Pairing::Finish(std::string_view code) {
  // The destructor closes the channel on every return, including the input checks that fail before
  // anything is sent.
  struct Closer {
    Pairing* p;
    ~Closer() { p->Close(); }
  } closer{this};

  // Example: "  a1b2c3 " becomes "A1B2C3"; a six-symbol string with any character outside 0-9 and
  // A-F is refused below.
  std::string typed = AsciiUpper(TrimSpace(code));
  if (typed.size() != 6) return Fail(Error("the code has 6 characters"));
  std::string bytes;
  // Symbol pairs become bytes: "A1B2C3" gives 0xA1, 0xB2, 0xC3.
  for (size_t i = 0; i < 6; i += 2) {
    int hi = HexValue(typed[i]);
    int lo = HexValue(typed[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("the code uses 0–9 and A–F only"));
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }

  Result<std::shared_ptr<const ClientCert>> mine = LoadClientCert();
  if (!mine) return Fail(mine.error());
  KeyPtr hub_key(PublicKeyOf((*mine)->der));
  if (!hub_key) return Fail(Error("can't read the hub's certificate"));
  const std::string& tv_der = conn_->PeerCertificate();
  if (tv_der.empty()) return Fail(Error("the TV sent no certificate"));
  KeyPtr tv_key(PublicKeyOf(tv_der));
  if (!tv_key || EVP_PKEY_get_base_id(tv_key.get()) != EVP_PKEY_RSA ||
      EVP_PKEY_get_base_id(hub_key.get()) != EVP_PKEY_RSA) {
    return Fail(Error(kBadKey));
  }

  // Only the last two code bytes enter the hash; the first is a check. With code A1B2C3, the hash
  // covers B2 C3 and the digest's first byte must be 0xA1.
  std::string secret = PairingSecret(hub_key.get(), tv_key.get(), bytes.substr(1));
  // On a mismatch nothing is sent, so a mistyped code never reaches the TV.
  if (secret[0] != bytes[0]) return Fail(Error(kNoMatch));
  return Step(PairingSecretMessage(secret), 41);
}

}  // namespace tx::googletv
