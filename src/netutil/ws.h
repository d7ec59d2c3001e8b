// A small WebSocket client (version 13): text and ping frames out, whole text
// messages in, server pings and close requests answered by ReadText itself.
// "wss" verifies no certificate chain (the televisions' certificates are
// self-signed); a caller may judge the peer's certificate print before
// anything is sent. No extensions, sub-protocols or compression.
//
// Thread safety: ReadText is called by one reader thread at a time; WriteText
// and Ping may be called from any thread (frames never interleave);
// SetReadDeadline and Close may be called from any thread, and Close wakes
// a blocked ReadText.
#ifndef TX_NETUTIL_WS_H_
#define TX_NETUTIL_WS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "netutil/conn.h"

namespace tx::netutil {

// The largest frame payload, and the largest assembled message, ReadText takes
// unless the owner sets a smaller cap.
inline constexpr uint64_t kMaxWSMessage = 8 * 1024 * 1024;

// A reader over a Conn with a 4096-byte buffer.
class BufReader {
 public:
  explicit BufReader(Conn* c) : c_(c) {}
  // Reads exactly n bytes into out, or fails with the connection's error.
  Status ReadFull(char* out, size_t n);
  // Reads one line up to and including "\n" (at most `limit` bytes).
  Result<std::string> ReadLine(size_t limit);
  // The bytes read from the connection and not yet taken.
  size_t Buffered() const { return end_ - start_; }

 private:
  Status Fill();
  Conn* c_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

class WS {
 public:
  // One text frame.
  Status WriteText(std::string_view s);
  // One ping frame with the payload "tx".
  Status Ping();
  // The next whole data message (text or binary, as bytes). Fails with the
  // read error, with ErrEOF after answering a close frame, or with
  // "websocket message too big".
  Result<std::string> ReadText();
  // Sets the largest frame payload and assembled message later ReadText
  // calls take (kMaxWSMessage when larger), for owners whose peers never
  // send messages that long. May be called from any thread.
  void SetMessageCap(uint64_t bytes);
  // Sets the read deadline (a time of the WS's clock); SteadyTime{} clears it.
  Status SetReadDeadline(SteadyTime t);
  // Closes the connection without a close frame.
  Status Close();
  // The CertPrint of the certificate the peer presented in the TLS
  // handshake; "" on a plain connection or when it presented none.
  std::string PeerCertPrint() const;

  // Writes one final, masked frame under the write lock with a 5 s write
  // deadline. Behind WriteText, Ping and the automatic replies.
  Status writeFrame(uint8_t opcode, std::string_view payload);

  // Wraps a connection whose upgrade handshake is already done.
  explicit WS(std::unique_ptr<Conn> c);

 private:
  friend Result<std::unique_ptr<WS>> DialWS(const Context& ctx, std::string_view url,
                                            Duration timeout, Clock* clock,
                                            const std::function<Status(const std::string&)>& check);

  std::unique_ptr<Conn> c_;
  BufReader r_;
  std::mutex wmu_;
  std::atomic<uint64_t> cap_{kMaxWSMessage};
};

// Dials a "ws" or "wss" URL (any other scheme is dialled as plain TCP) and
// performs the upgrade handshake. `timeout` bounds the connect (real time)
// and the handshake (on `clock`). Fails with the URL or connect error,
// "websocket refused: 403 Forbidden", or "websocket handshake didn't match".
// Later deadlines of the WS are times of `clock` too.
Result<std::unique_ptr<WS>> DialWS(std::string_view url, Duration timeout,
                                   Clock* clock = &Clock::Real());

// The print of a certificate: the SHA-256 digest of its DER bytes as 64
// lower-case hexadecimal digits.
std::string CertPrint(std::string_view der);
// The CertPrint of the certificate `conn`'s TLS peer presented; "" on a
// plain connection or when it presented none.
std::string PeerCertPrint(const Conn& conn);

// Judges a TLS peer by its certificate's CertPrint ("" when it presented
// none); an error ends the dial before anything is sent.
using PeerCheck = std::function<Status(const std::string& print)>;

// "another certificate than the pinned one": a PinnedTo check refused it.
const Error& ErrOtherCertificate();

// A check that takes any certificate while `pin` is empty, and otherwise
// only the one whose print is `pin` (ErrOtherCertificate for any other).
PeerCheck PinnedTo(std::string pin);

// As DialWS; for "wss", `check` (when set) is asked right after the TLS
// handshake, before the upgrade request (which may carry credentials in its
// query) is written. Its error closes the connection and is returned as is.
// Plain "ws" connections are not checked.
Result<std::unique_ptr<WS>> DialWS(std::string_view url, Duration timeout, Clock* clock,
                                   const PeerCheck& check);
// As DialWS with `check`, ended early (with the context's error) once `ctx`
// ends: during the connect, the TLS handshake and the upgrade alike.
Result<std::unique_ptr<WS>> DialWS(const Context& ctx, std::string_view url, Duration timeout,
                                   Clock* clock, const PeerCheck& check);

// The pieces of a WebSocket URL that dialling needs.
struct WSURL {
  std::string scheme;       // "ws" or "wss" (lower case)
  std::string host;         // as written, with the port when written ("h:8080", "[::1]")
  std::string hostname;     // without brackets and port
  int port = 0;             // the written port, or 443 for wss and 80 otherwise
  std::string request_uri;  // path and query, "/" when empty
};
// Parses a URL. Errors never repeat the query.
Result<WSURL> ParseWSURL(std::string_view url);

// The header and masked payload of one final frame with the given key.
std::string EncodeFrame(uint8_t opcode, std::string_view payload,
                        const std::array<uint8_t, 4>& key);

// The Sec-WebSocket-Accept value for a key.
std::string WSAccept(std::string_view key);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_WS_H_
