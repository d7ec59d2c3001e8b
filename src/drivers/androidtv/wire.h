// The debug bridge's wire format: the 24-byte packet header and its
// payload, and the bridge's form of an RSA public key.
//
// Thread safety: pure functions; callable from any thread.
#ifndef TX_DRIVERS_ANDROIDTV_WIRE_H_
#define TX_DRIVERS_ANDROIDTV_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace tx::androidtv {

// Packet commands: four ASCII letters read as a little-endian word.
inline constexpr uint32_t kCNXN = 0x4E584E43;
inline constexpr uint32_t kAUTH = 0x48545541;
inline constexpr uint32_t kOPEN = 0x4E45504F;
inline constexpr uint32_t kOKAY = 0x59414B4F;
inline constexpr uint32_t kWRTE = 0x45545257;
inline constexpr uint32_t kCLSE = 0x45534C43;

// AUTH's argument 0.
inline constexpr uint32_t kAuthToken = 1;
inline constexpr uint32_t kAuthSignature = 2;
inline constexpr uint32_t kAuthPublicKey = 3;

// CNXN's arguments: the protocol version and the largest payload the hub
// takes in one packet.
inline constexpr uint32_t kVersion = 0x01000000;
inline constexpr uint32_t kMaxPayloadSent = 0x40000;

inline constexpr size_t kHeaderSize = 24;
// The largest payload the hub reads.
inline constexpr uint32_t kMaxPayloadRead = 1 << 20;

// The size of the public-key blob of a 2048-bit key.
inline constexpr size_t kBlobSize = 524;
// What follows the blob's base64 text when the hub offers its key.
inline constexpr char kKeyComment[] = " tarnix@hub";

struct Packet {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  std::string payload;
};

// The packet's bytes: header (command, arguments, length, byte sum of the
// payload, command XOR 0xFFFFFFFF), then the payload.
std::string EncodePacket(uint32_t command, uint32_t arg0, uint32_t arg1, std::string_view payload);

// A decoded header; `length` is the payload length it announces.
struct Header {
  uint32_t command = 0;
  uint32_t arg0 = 0;
  uint32_t arg1 = 0;
  uint32_t length = 0;
  uint32_t checksum = 0;
  uint32_t magic = 0;
};
// Reads the first kHeaderSize bytes of `bytes` (which must hold them).
Header DecodeHeader(std::string_view bytes);

// The little-endian word at `bytes[at]` and its encoding.
uint32_t ReadWord(std::string_view bytes, size_t at);
void PutWord(std::string& out, uint32_t v);

// The bridge's public-key blob of an RSA key of 2048 bits (modulus length
// in words, -modulus^-1 mod 2^32, the modulus, 2^4096 mod modulus, the
// exponent; little-endian words). nullopt for any other key.
std::optional<std::string> PublicKeyBlob(EVP_PKEY* key);

}  // namespace tx::androidtv

#endif  // TX_DRIVERS_ANDROIDTV_WIRE_H_
