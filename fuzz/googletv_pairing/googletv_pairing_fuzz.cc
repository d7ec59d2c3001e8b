// Fuzz target: code pairing with a Google TV over an in-memory pairing
// channel. The input is everything the TV sends: its replies to the
// request, option and configuration steps, then to the secret, which the
// hub sends once the typed code passes its check against the secret
// derived from both certificates' keys. The code typed is the one the TV
// would show for the fixed certificates, so every input that gets through
// the first three steps reaches the secret step.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "drivers/googletv/cert.h"
#include "drivers/googletv/pairing.h"
#include "fuzz/common/fuzz.h"
#include "fuzz/common/memory_peer.h"
#include "fuzz/googletv/fixed_certs.h"

namespace {

// The code's last two bytes, as the TV would pick them at random.
constexpr char kCodeTail[] = "\x5a\x3c";

std::string& MatchingCode() {
  static std::string code;
  return code;
}

// The public key of DER certificate bytes, or null.
EVP_PKEY* KeyOfDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return cert ? X509_get_pubkey(cert.get()) : nullptr;
}

}  // namespace

// The hub's certificate is the fixed one, loaded once, and the code that
// matches it and the TV's is worked out once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tx::fuzz::UseFixedHubCert();
  tx::Result<std::shared_ptr<const tx::googletv::ClientCert>> hub = tx::googletv::LoadClientCert();
  tx::fuzz::Require(hub.has_value(), "the hub's certificate");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> hub_key(KeyOfDer((*hub)->der), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> tv_key(KeyOfDer(tx::fuzz::FixedTVCertDer()),
                                                             EVP_PKEY_free);
  tx::fuzz::Require(hub_key && tv_key, "both certificates' keys");
  std::string secret = tx::googletv::PairingSecret(hub_key.get(), tv_key.get(), kCodeTail);
  MatchingCode() =
      fmt::format("{:02X}{:02X}{:02X}", static_cast<uint8_t>(secret[0]),
                  static_cast<uint8_t>(kCodeTail[0]), static_cast<uint8_t>(kCodeTail[1]));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = tx::fuzz::Text(data, size);
  tx::fuzz::MemoryPeer peer(bytes);
  std::unique_ptr<tx::netutil::Conn> conn =
      peer.TakeConn(&tx::Clock::Real(), tx::fuzz::FixedTVCertDer());
  if (!conn) return 0;
  tx::googletv::PairingOptions po;
  // A bound for a peer that stops: the stream ends when the input does.
  po.step_timeout = std::chrono::seconds(1);
  tx::Result<std::unique_ptr<tx::googletv::Pairing>> pairing =
      tx::googletv::Pairing::Open(std::move(conn), po);
  if (pairing) (void)(*pairing)->Finish(MatchingCode());
  return 0;
}
