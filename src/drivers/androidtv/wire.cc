// Packet framing and the public-key blob. See wire.h.
#include "drivers/androidtv/wire.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>

namespace tx::androidtv {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

constexpr int kModulusBytes = 256;

}  // namespace

void PutWord(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t ReadWord(std::string_view bytes, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

std::string EncodePacket(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view payload) {
  uint32_t sum = 0;
  for (char c : payload) sum += static_cast<unsigned char>(c);
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  PutWord(out, command);
  PutWord(out, arg0);
  PutWord(out, arg1);
  PutWord(out, static_cast<uint32_t>(payload.size()));
  PutWord(out, sum);
  PutWord(out, command ^ 0xFFFFFFFFu);
  out.append(payload);
  return out;
}

Header DecodeHeader(std::string_view bytes) {
  return Header{ReadWord(bytes, 0),  ReadWord(bytes, 4),  ReadWord(bytes, 8),
                ReadWord(bytes, 12), ReadWord(bytes, 16), ReadWord(bytes, 20)};
}

std::optional<std::string> PublicKeyBlob(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048)
    return std::nullopt;
  BIGNUM* n_raw = nullptr;
  BIGNUM* e_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return std::nullopt;
  Bn n(n_raw);
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw) != 1) return std::nullopt;
  Bn e(e_raw);
  if (BN_num_bytes(e.get()) > 4) return std::nullopt;

  unsigned char mod[kModulusBytes];
  if (BN_bn2lebinpad(n.get(), mod, sizeof mod) != kModulusBytes) return std::nullopt;
  // The inverse of the (odd) low word modulo 2^32 by Newton's iteration;
  // each step doubles the correct low bits.
  const uint32_t n0 = ReadWord(std::string_view(reinterpret_cast<char*>(mod), 4), 0);
  uint32_t inv = n0;
  for (int i = 0; i < 5; ++i) inv *= 2 - n0 * inv;

  Bn rr(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!rr || !ctx || BN_set_bit(rr.get(), 4096) != 1 ||
      BN_mod(rr.get(), rr.get(), n.get(), ctx.get()) != 1)
    return std::nullopt;
  unsigned char rrb[kModulusBytes];
  if (BN_bn2lebinpad(rr.get(), rrb, sizeof rrb) != kModulusBytes) return std::nullopt;

  std::string blob;
  blob.reserve(kBlobSize);
  PutWord(blob, kModulusBytes / 4);
  PutWord(blob, 0u - inv);
  blob.append(reinterpret_cast<char*>(mod), sizeof mod);
  blob.append(reinterpret_cast<char*>(rrb), sizeof rrb);
  PutWord(blob, static_cast<uint32_t>(BN_get_word(e.get())));
  return blob;
}

}  // namespace tx::androidtv
