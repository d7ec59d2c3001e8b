// The WebSocket client: URL, handshake, framing and the read loop.
#include "netutil/ws.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/base64.h"
#include "base/strings.h"
#include "netutil/httphead.h"

namespace tx::netutil {
namespace {

// Appended to the client's key before hashing in WSAccept; a server that does the same shows it
// read this handshake.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Each frame write gets its own deadline this far ahead on the connection's clock, so a stalled
// peer cannot hold the write lock longer.
constexpr Duration kWriteTimeout = std::chrono::seconds(5);
constexpr size_t kMaxHeaderLine = 16 * 1024;
constexpr size_t kMaxHeaderLines = 200;

const Error& ErrTooBig() {
  static const Error e = Error::Sentinel("websocket message too big");
  return e;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail(Error("no secure random bytes"));
  }
  return out;
}

bool ValidPort(std::string_view p, int* out) {
  // At most five digits, so v stays at most 99999 and cannot overflow; leading zeros pass ("00080"
  // is 80), and so does "0".
  if (p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return false;
  *out = v;
  return true;
}

Result<HttpHead> ReadHttpHead(BufReader& r) {
  HttpHead head;
  Result<std::string> first = r.ReadLine(kMaxHeaderLine);
  if (!first) return Fail(first.error());
  if (Status s = ParseStatusLine(ChompLine(*first), &head); !s) return Fail(s.error());
  // After the status line, at most 201 lines are read (n runs 0 to 200), the blank terminator
  // included; bytes after it stay buffered for ReadText.
  for (size_t n = 0;; n++) {
    if (n > kMaxHeaderLines) return Fail(Error("too many HTTP headers"));
    Result<std::string> h = r.ReadLine(kMaxHeaderLine);
    if (!h) return Fail(h.error());
    std::string_view line = ChompLine(*h);
    if (line.empty()) return head;
    if (Status s = ParseHeaderLine(line, &head); !s) return Fail(s.error());
  }
}

uint64_t BigEndian(const unsigned char* b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}

}  // namespace

Status BufReader::Fill() {
  // When every buffered byte was taken, start again at the front so the whole buffer is free; only
  // a buffer filled to its end is compacted by moving the unread tail down.
  if (start_ > 0 && start_ == end_) start_ = end_ = 0;
  if (end_ == sizeof buf_) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = c_->Read(buf_ + end_, sizeof buf_ - end_);
  if (!n) return Fail(n.error());
  end_ += *n;
  return {};
}

Status BufReader::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      // Large reads go straight to the caller's buffer.
      if (n >= sizeof buf_) {
        Result<size_t> got = c_->Read(out, n);
        if (!got) return Fail(got.error());
        out += *got;
        n -= *got;
        continue;
      }
      if (Status s = Fill(); !s) return s;
    }
    size_t take = std::min(n, end_ - start_);
    std::memcpy(out, buf_ + start_, take);
    start_ += take;
    out += take;
    n -= take;
  }
  return {};
}

Result<std::string> BufReader::ReadLine(size_t limit) {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      if (Status s = Fill(); !s) return Fail(s.error());
    }
    const char* begin = buf_ + start_;
    const char* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    // Takes through the newline when one is buffered, else everything buffered and reads more;
    // bytes after the newline stay for the next call.
    size_t take = nl != nullptr ? static_cast<size_t>(nl - begin) + 1 : end_ - start_;
    if (line.size() + take > limit) return Fail(Error("HTTP header line too long"));
    line.append(begin, take);
    start_ += take;
    if (nl != nullptr) return line;
  }
}

std::string EncodeFrame(uint8_t opcode, std::string_view payload,
                        const std::array<uint8_t, 4>& key) {
  std::string f;
  f.reserve(payload.size() + 14);
  f.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  uint64_t n = payload.size();
  // Under 126 the length fits the second byte, up to 0xffff it is 126 plus two bytes, else 127
  // plus eight bytes; 0x80 marks the payload masked. E.g. 126 bytes gives 0xfe 0x00 0x7e.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(n >> shift));
  }
  f.append(reinterpret_cast<const char*>(key.data()), 4);
  size_t at = f.size();
  f.append(payload);
  for (size_t i = 0; i < payload.size(); i++) f[at + i] ^= static_cast<char>(key[i % 4]);
  return f;
}

std::string WSAccept(std::string_view key) {
  // The accept value is the Base64 of the SHA-1 digest of the key text followed by kAcceptGUID;
  // DialWS compares it with the server's Sec-WebSocket-Accept.
  std::string in = std::string(key) + std::string(kAcceptGUID);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<WSURL> ParseWSURL(std::string_view url) {
  WSURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(Error("invalid URL: missing scheme"));
  u.scheme = AsciiLower(url.substr(0, sep));
  for (char c : u.scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return Fail(Error("invalid URL: bad scheme"));
    }
  }
  std::string_view rest = url.substr(sep + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);  // user information is never sent
  }
  if (authority.empty()) return Fail(Error("invalid URL: missing host"));
  u.host = std::string(authority);
  std::string_view port;
  // A bracketed IPv6 host: hostname is the text between the brackets and only ":port" may follow,
  // e.g. "[::1]:3000" gives "::1" and "3000".
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error("invalid URL: bad IPv6 host"));
    u.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Error("invalid URL: bad port"));
      port = after.substr(1);
    }
  } else {
    // Otherwise the last ':' splits host from port; with none, substr takes the whole authority
    // and port stays empty.
    size_t colon = authority.rfind(':');
    u.hostname = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (u.hostname.empty()) return Fail(Error("invalid URL: missing host"));
  }
  for (char c : u.hostname) {
    // Rejects control bytes, space, '/' and '\\' in the name; "h\r\nX: 1" fails here.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') {
      return Fail(Error("invalid URL: bad host"));
    }
  }
  if (!port.empty() || u.host.back() == ':') {
    if (!ValidPort(port, &u.port)) return Fail(Error("invalid URL: bad port"));
  } else {
    u.port = u.scheme == "wss" ? 443 : 80;
  }
  for (char c : tail) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      return Fail(Error("invalid URL: bad character in path"));
    }
  }
  // An empty tail becomes "/" and a bare query gains a leading slash: "?x=1" gives "/?x=1".
  u.request_uri =
      tail.empty() || tail.front() == '?' ? fmt::format("/{}", tail) : std::string(tail);
  return u;
}

// r_ can take c_'s pointer because c_ is declared before r_ and so is already set.
WS::WS(std::unique_ptr<Conn> c) : c_(std::move(c)), r_(c_.get()) {}

Status WS::writeFrame(uint8_t opcode, std::string_view payload) {
  // The lock spans key, encoding and write, so frames from other threads and from the automatic
  // replies in ReadText never interleave on the wire.
  std::lock_guard<std::mutex> l(wmu_);
  Result<std::string> key = RandomBytes(4);
  if (!key) return Fail(key.error());
  std::array<uint8_t, 4> k;
  std::memcpy(k.data(), key->data(), 4);
  std::string frame = EncodeFrame(opcode, payload, k);
  if (Status s = c_->SetWriteDeadline(c_->clock().Now() + kWriteTimeout); !s) return s;
  return c_->Write(frame);
}

Status WS::WriteText(std::string_view s) { return writeFrame(1, s); }

Status WS::Ping() { return writeFrame(9, "tx"); }

Status WS::SetReadDeadline(SteadyTime t) { return c_->SetReadDeadline(t); }

Status WS::Close() { return c_->Close(); }

// Clamped so no owner can raise the cap above kMaxWSMessage; the atomic lets another thread set it
// while ReadText runs.
void WS::SetMessageCap(uint64_t bytes) { cap_ = std::min(bytes, kMaxWSMessage); }

Result<std::string> WS::ReadText() {
  // Read once, so a cap set during this call applies from the next call.
  const uint64_t cap = cap_;
  std::string msg;
  for (;;) {
    unsigned char head[2];
    if (Status s = r_.ReadFull(reinterpret_cast<char*>(head), 2); !s) return Fail(s.error());
    uint64_t len = head[1] & 0x7f;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (Status s = r_.ReadFull(reinterpret_cast<char*>(ext), n); !s) return Fail(s.error());
      len = BigEndian(ext, n);
    }
    const int opcode = head[0] & 0x0f;
    // Control frames (opcode 8 and up, and the reserved 3 to 7) never join msg, so a ping between
    // fragments leaves the message whole.
    const bool data = opcode <= 2;  // continuation, text or binary
    // Checked before any payload is read or allocated. len > cap is tested first, so the sum after
    // it cannot overflow; with cap 1000, fragments of 600 then 401 bytes fail at 1001.
    if (len > cap || (data && msg.size() + len > cap)) return Fail(ErrTooBig());
    unsigned char key[4];
    bool masked = (head[1] & 0x80) != 0;
    if (masked) {
      if (Status s = r_.ReadFull(reinterpret_cast<char*>(key), 4); !s) return Fail(s.error());
    }
    // A data frame is read straight onto the message, a control frame apart.
    std::string control;
    std::string& into = data ? msg : control;
    const size_t at = into.size();
    into.resize(at + len);
    if (Status s = r_.ReadFull(into.data() + at, len); !s) return Fail(s.error());
    if (masked) {
      for (size_t i = 0; i < len; i++) into[at + i] ^= static_cast<char>(key[i % 4]);
    }
    switch (opcode) {
      case 0:
      case 1:
      case 2:
        // Only the final bit ends a data message; the other high bits of the first byte are
        // ignored.
        if (head[0] & 0x80) return msg;
        break;
      // A close is answered with an empty close frame, ignoring write errors, and ends reading
      // with ErrEOF.
      case 8:
        (void)writeFrame(8, "");
        return Fail(ErrEOF());
      case 9:
        (void)writeFrame(10, control);
        break;
      default:
        break;  // pongs and reserved opcodes
    }
  }
}

std::string CertPrint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

const Error& ErrOtherCertificate() {
  static const Error e = Error::Sentinel("another certificate than the pinned one");
  return e;
}

PeerCheck PinnedTo(std::string pin) {
  return [pin = std::move(pin)](const std::string& print) -> Status {
    // An empty pin accepts any print, even "" from a peer without a certificate.
    if (pin.empty() || print == pin) return {};
    return Fail(ErrOtherCertificate());
  };
}

std::string PeerCertPrint(const Conn& conn) {
  const std::string& der = conn.PeerCertificate();
  return der.empty() ? "" : CertPrint(der);
}

std::string WS::PeerCertPrint() const { return netutil::PeerCertPrint(*c_); }

Result<std::unique_ptr<WS>> DialWS(std::string_view url, Duration timeout, Clock* clock) {
  return DialWS(url, timeout, clock, nullptr);
}

Result<std::unique_ptr<WS>> DialWS(std::string_view url, Duration timeout, Clock* clock,
                                   const PeerCheck& check) {
  return DialWS(Context(), url, timeout, clock, check);
}

Result<std::unique_ptr<WS>> DialWS(const Context& ctx, std::string_view url, Duration timeout,
                                   Clock* clock, const PeerCheck& check) {
  Result<WSURL> u = ParseWSURL(url);
  if (!u) return Fail(u.error());
  const bool tls = u->scheme == "wss";
  Result<std::unique_ptr<Conn>> c = tls ? DialTLS(ctx, u->hostname, u->port, timeout, clock)
                                        : DialTCP(ctx, u->hostname, u->port, timeout, clock);
  if (!c) return Fail(c.error());
  // Runs before any byte is written, so the upgrade request with its query goes only to an
  // accepted peer.
  if (tls && check) {
    if (Status s = check(PeerCertPrint(**c)); !s) {
      (void)(*c)->Close();
      return Fail(s.error());
    }
  }
  Result<std::string> raw = RandomBytes(16);
  if (!raw) {
    (void)(*c)->Close();
    return Fail(raw.error());
  }
  std::string key = Base64Encode(*raw);
  // The deadline set after this bounds the request and reply on `clock`; it is cleared once the
  // upgrade succeeds.
  std::unique_ptr<WS> ws(new WS(std::move(*c)));
  (void)ws->c_->SetDeadline(clock->Now() + timeout);
  // The end of the context ends the upgrade: closing the connection wakes
  // its write or read.
  Conn* conn = ws->c_.get();
  // std::stop_callback deregisters when it goes out of scope at return, so the returned WS is
  // never closed by a later stop.
  std::stop_callback end(ctx.stop_token(), [conn] { (void)conn->Close(); });
  // Once the context has ended, its error replaces the read or write error that the Close caused.
  auto failed = [&](const Error& e) -> Error { return ctx.Done() ? ctx.Err() : e; };
  std::string req = "GET " + u->request_uri + " HTTP/1.1\r\nHost: " + u->host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (Status s = ws->c_->Write(req); !s) {
    (void)ws->c_->Close();
    return Fail(failed(s.error()));
  }
  Result<HttpHead> head = ReadHttpHead(ws->r_);
  if (!head) {
    (void)ws->c_->Close();
    return Fail(failed(head.error()));
  }
  if (head->code != 101) {
    (void)ws->c_->Close();
    return Fail(Errorf("websocket refused: {}", head->status));
  }
  if (head->Get("Sec-WebSocket-Accept") != WSAccept(key)) {
    (void)ws->c_->Close();
    return Fail(Error("websocket handshake didn't match"));
  }
  // The stop callback may have fired after the reply was read; checked last so a stopped context
  // never returns a WS whose connection it closed.
  if (ctx.Done()) {
    (void)ws->c_->Close();
    return Fail(ctx.Err());
  }
  (void)ws->c_->SetDeadline(SteadyTime{});
  return ws;
}

}  // namespace tx::netutil
