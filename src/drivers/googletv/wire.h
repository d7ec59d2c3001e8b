// The Google TV remote protocol's wire format, shared by the remote channel
// (port 6466) and the pairing channel (port 6467): every message is a
// base-128 varint length followed by that many bytes of one protocol-buffer
// message. Fields are built and read by hand: a writer (Pb) that keeps
// every field it is given, zero values included, and a parser that returns
// the top-level fields in wire order as views into the message, nested
// messages decoded on demand (Sub). Look-ups take the first of repeated
// fields.
//
// Also here: the package's error values, and the remote-channel messages
// the hub sends, each built in the catalogue's field order.
//
// Thread safety: pure functions and values; a Message or Pb belongs to one
// thread at a time. WriteMsg and ReadMsg use the Conn's own rules.
#ifndef TX_DRIVERS_GOOGLETV_WIRE_H_
#define TX_DRIVERS_GOOGLETV_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netutil/conn.h"
#include "netutil/ws.h"

namespace tx::googletv {

// The TV's two TCP ports.
inline constexpr int kRemotePort = 6466;
inline constexpr int kPairingPort = 6467;

// The largest message a reader takes (exactly this many bytes is fine).
inline constexpr uint64_t kMaxMessage = 1 << 20;

// The package's error values; tests for them go through Error::Is, which
// also finds them wrapped.
const Error& ErrNotPaired();    // "not paired"
const Error& ErrRefused();      // "the TV refused the connection (still starting up?)"
const Error& ErrHungUp();       // "the TV hung up (still starting up?)"
const Error& ErrDifferentTV();  // "a different TV"
const Error& ErrBadMessage();   // "bad message from the TV"
// "not paired: the TV no longer knows this hub's certificate"; Is(ErrNotPaired()).
const Error& ErrForgotten();

// One decoded field. `num` is the key shifted right by 3, `wire` its low 3
// bits (0, 1, 2 or 5). `v` holds a varint's value (wire type 0), `b` a
// length-delimited payload (wire type 2) as a view into the message; both
// are empty for other types. The empty field (Get of an absent number) is
// all zero.
struct Field {
  uint64_t num = 0;
  int wire = 0;
  uint64_t v = 0;
  std::string_view b{};
};
using Fields = std::vector<Field>;

// Decodes one message into its top-level fields in wire order. An empty
// message has no fields; any malformed key, varint (over 10 bytes, a tenth
// byte above 1, or cut off), short fixed-width field, over-long length or
// wire type 3, 4, 6 or 7 fails the whole message with ErrBadMessage. The
// views point into `msg`, which must outlive them.
Result<Fields> Parse(std::string_view msg);

// The fields of the nested message in the first field numbered `num`; empty
// when absent, not length-delimited or undecodable.
Fields Sub(const Fields& fields, uint64_t num);
// The first field numbered `num`, or the empty field.
Field Get(const Fields& fields, uint64_t num);
bool Has(const Fields& fields, uint64_t num);
// The field's varint value (0 for the empty field).
inline uint64_t UintOf(const Field& f) { return f.v; }
// The field's bytes as text ("" for the empty field).
inline std::string StrOf(const Field& f) { return std::string(f.b); }

// A message being built. Fields are appended in the order of the calls.
class Pb {
 public:
  // The key of field `num` with wire type `wire`.
  Pb& Tag(uint64_t num, int wire);
  // A bare varint (no key).
  Pb& Varint(uint64_t v);
  // Whole fields: a varint field, and length-delimited bytes, text and an
  // already built nested message.
  Pb& Uint(uint64_t num, uint64_t v);
  Pb& Bytes(uint64_t num, std::string_view b);
  Pb& Str(uint64_t num, std::string_view s) { return Bytes(num, s); }
  Pb& Msg(uint64_t num, const Pb& m) { return Bytes(num, m.data()); }

  const std::string& data() const { return buf_; }

 private:
  std::string buf_;
};

// The minimal base-128 varint of v.
std::string EncodeVarint(uint64_t v);

// A received message: the body and its top-level fields, which are views
// into the body (which moves with the Message).
class Message {
 public:
  Message() = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;

  const Fields& fields() const { return fields_; }
  std::string_view bytes() const { return {buf_.get(), size_}; }

 private:
  friend Result<Message> ReadMsg(netutil::BufReader& r);
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  Fields fields_;
};

// Writes the length prefix and the message with one write call; returns
// the write's error.
Status WriteMsg(netutil::Conn& conn, std::string_view msg);
// The framed bytes WriteMsg writes.
std::string Frame(std::string_view msg);

// Reads one message: the varint length (an end of stream inside it is the
// stream's error; over 10 bytes or a tenth byte above 1 is ErrBadMessage),
// then, for a length of at most kMaxMessage, exactly that many bytes, which
// are parsed. A longer length fails with ErrBadMessage before any of the
// body is read. Read errors are returned as the stream gives them.
Result<Message> ReadMsg(netutil::BufReader& r);

// The remote-channel messages the hub sends (unframed).
// Configure answer: 1 {1: 615, 2: {1: model, 2: "Tarnix", 3: 1, 4: "1",
// 5: package, 6: "1.0"}}; model is the client name, package the service name.
std::string ConfigureAnswer(std::string_view model, std::string_view package);
// Set-active answer: 2 {1: 615}.
std::string SetActiveAnswer();
// Ping answer: 9 {1: value}.
std::string PingAnswer(uint64_t value);
// A short press of an Android key code: 10 {1: code, 2: 3}.
std::string KeyPress(uint64_t code);
// Typed text replacing the field's text: 21 {1: ime, 2: field, 3: {1: 1,
// 2: {1: n-1, 2: n-1, 3: text}}} with n the text's byte length (0 for an
// empty text).
std::string TypedText(uint64_t ime_counter, uint64_t field_counter, std::string_view text);
// An app link: 90 {1: link}.
std::string AppLink(std::string_view link);

}  // namespace tx::googletv

#endif  // TX_DRIVERS_GOOGLETV_WIRE_H_
