// Framing and protocol-buffer fields of the TV remote protocol. See wire.h.
#include "drivers/googletv/wire.h"

#include <optional>

namespace tx::googletv {
namespace {

constexpr uint64_t kProtocol = 615;  // the remote protocol version the hub speaks

// A cursor over a message for the parser.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }

  // Reads a base-128 varint, low group first: each byte adds its low 7 bits at shift 7*i, and a
  // clear top bit ends it. For example, 0xAC 0x02 gives 0x2C | 2<<7 = 300. At most 10 bytes are
  // taken. The tenth may only be 0 or 1, because shift 63 leaves room for one bit. A cut-off,
  // over-long or overflowing varint gives nullopt, with pos_ already past the bytes read.
  std::optional<uint64_t> Varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; i++) {
      if (pos_ == s_.size()) return std::nullopt;
      auto b = static_cast<uint8_t>(s_[pos_++]);
      if (i == 9 && b > 1) return std::nullopt;
      v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }
  std::optional<std::string_view> Take(uint64_t n) {
    // The check compares against the bytes left rather than computing pos_ + n, so a length near
    // 2^64 cannot wrap around. A refused take leaves pos_ where it was.
    if (n > s_.size() - pos_) return std::nullopt;
    std::string_view out = s_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Each error is a function-local static, so every call returns the same object, built once on
// first use. Error::Is relies on that identity.
const Error& ErrNotPaired() {
  static const Error e = Error::Sentinel("not paired");
  return e;
}
const Error& ErrRefused() {
  static const Error e = Error::Sentinel("the TV refused the connection (still starting up?)");
  return e;
}
const Error& ErrHungUp() {
  static const Error e = Error::Sentinel("the TV hung up (still starting up?)");
  return e;
}
const Error& ErrDifferentTV() {
  static const Error e = Error::Sentinel("a different TV");
  return e;
}
const Error& ErrBadMessage() {
  static const Error e = Error::Sentinel("bad message from the TV");
  return e;
}
const Error& ErrForgotten() {
  // Wrapping ErrNotPaired makes Is(ErrNotPaired()) true for this error, and its message starts
  // with that error's text.
  static const Error e = Error::Wrap(
      ErrNotPaired().message() + ": the TV no longer knows this hub's certificate", ErrNotPaired());
  return e;
}

Result<Fields> Parse(std::string_view msg) {
  Fields out;
  Reader r(msg);
  while (!r.done()) {
    std::optional<uint64_t> key = r.Varint();
    if (!key) return Fail(ErrBadMessage());
    Field f;
    // The key splits into a field number and a 3-bit wire type. For example, key 18 is field 2,
    // wire type 2. Field number 0 is accepted as is.
    f.num = *key >> 3;
    f.wire = static_cast<int>(*key & 7);
    switch (f.wire) {
      case 0: {
        std::optional<uint64_t> v = r.Varint();
        if (!v) return Fail(ErrBadMessage());
        f.v = *v;
        break;
      }
      case 1:
      // Fixed-width fields are only skipped, 8 or 4 bytes. The Field is still recorded, with v 0
      // and b empty.
      case 5:
        if (!r.Take(f.wire == 1 ? 8 : 4)) return Fail(ErrBadMessage());
        break;
      case 2: {
        std::optional<uint64_t> n = r.Varint();
        // A failed length varint skips the Take, and both cases fail the same way. The payload is
        // a view into msg, not a copy.
        std::optional<std::string_view> b = n ? r.Take(*n) : std::nullopt;
        if (!b) return Fail(ErrBadMessage());
        f.b = *b;
        break;
      }
      default:
        // Wire types 3, 4, 6 and 7 fail the whole message. Fields already read are dropped with
        // it.
        return Fail(ErrBadMessage());
    }
    out.push_back(f);
  }
  return out;
}

Fields Sub(const Fields& fields, uint64_t num) {
  // Only the first field with the number counts. A varint or fixed-width field has an empty b, so
  // Parse gives no fields, and a payload that fails to parse also yields an empty result.
  for (const Field& f : fields) {
    if (f.num != num) continue;
    Result<Fields> inner = Parse(f.b);
    return inner ? std::move(*inner) : Fields{};
  }
  return {};
}

Field Get(const Fields& fields, uint64_t num) {
  for (const Field& f : fields) {
    if (f.num == num) return f;
  }
  return {};
}

bool Has(const Fields& fields, uint64_t num) {
  for (const Field& f : fields) {
    if (f.num == num) return true;
  }
  return false;
}

std::string EncodeVarint(uint64_t v) {
  std::string out;
  // Emits 7 bits at a time with the top bit set while more follow. For example, 300 becomes 0xAC
  // 0x02, and 0 becomes the single byte 0x00, so zero values are still written.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The key is num << 3 | wire; field 2 with wire type 2 gives 18.
Pb& Pb::Tag(uint64_t num, int wire) { return Varint((num << 3) | static_cast<uint64_t>(wire)); }

Pb& Pb::Varint(uint64_t v) {
  buf_ += EncodeVarint(v);
  return *this;
}

Pb& Pb::Uint(uint64_t num, uint64_t v) { return Tag(num, 0).Varint(v); }

Pb& Pb::Bytes(uint64_t num, std::string_view b) {
  // A length-delimited field is its key, the byte length, then the raw bytes. Msg uses this with
  // the nested Pb's finished data, so the inner message must be complete before it is added.
  Tag(num, 2).Varint(b.size());
  buf_ += b;
  return *this;
}

std::string Frame(std::string_view msg) {
  std::string out = EncodeVarint(msg.size());
  out += msg;
  return out;
}

Status WriteMsg(netutil::Conn& conn, std::string_view msg) { return conn.Write(Frame(msg)); }

Result<Message> ReadMsg(netutil::BufReader& r) {
  uint64_t n = 0;
  // The prefix is read one byte at a time, so no body byte is consumed before the length is
  // checked. The i == 10 test stops before an eleventh byte is read.
  for (int i = 0;; i++) {
    if (i == 10) return Fail(ErrBadMessage());
    char c = 0;
    if (Status s = r.ReadFull(&c, 1); !s) return Fail(s.error());
    auto b = static_cast<uint8_t>(c);
    if (i == 9 && b > 1) return Fail(ErrBadMessage());
    n |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  // The bound is checked before allocating, so an oversized length never allocates or reads its
  // body.
  if (n > kMaxMessage) return Fail(ErrBadMessage());
  Message m;
  m.size_ = static_cast<size_t>(n);
  // A zero length still allocates one byte, so bytes() never views a null pointer. The
  // uninitialised buffer is fully overwritten by ReadFull.
  m.buf_ = std::make_unique_for_overwrite<char[]>(m.size_ == 0 ? 1 : m.size_);
  if (Status s = r.ReadFull(m.buf_.get(), m.size_); !s) return Fail(s.error());
  // The fields view the heap array. Moving the Message moves only the unique_ptr, so the views
  // stay valid after a move.
  Result<Fields> fields = Parse(m.bytes());
  if (!fields) return Fail(fields.error());
  m.fields_ = std::move(*fields);
  return m;
}

std::string ConfigureAnswer(std::string_view model, std::string_view package) {
  Pb info;
  info.Str(1, model).Str(2, "Tarnix").Uint(3, 1).Str(4, "1").Str(5, package).Str(6, "1.0");
  Pb body;
  body.Uint(1, kProtocol).Msg(2, info);
  return Pb().Msg(1, body).data();
}

std::string SetActiveAnswer() { return Pb().Msg(2, Pb().Uint(1, kProtocol)).data(); }

std::string PingAnswer(uint64_t value) { return Pb().Msg(9, Pb().Uint(1, value)).data(); }

std::string KeyPress(uint64_t code) { return Pb().Msg(10, Pb().Uint(1, code).Uint(2, 3)).data(); }

std::string TypedText(uint64_t ime_counter, uint64_t field_counter, std::string_view text) {
  // The text's last byte index, used as both edit positions. "abc" gives 2, and an empty text
  // gives 0 instead of wrapping around.
  uint64_t last = text.empty() ? 0 : text.size() - 1;
  Pb state;
  state.Uint(1, last).Uint(2, last).Str(3, text);
  Pb edit;
  edit.Uint(1, 1).Msg(2, state);
  Pb body;
  body.Uint(1, ime_counter).Uint(2, field_counter).Msg(3, edit);
  return Pb().Msg(21, body).data();
}

std::string AppLink(std::string_view link) { return Pb().Msg(90, Pb().Str(1, link)).data(); }

}  // namespace tx::googletv
