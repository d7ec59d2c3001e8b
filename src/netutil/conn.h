// Stream connections with deadlines: plain TCP, or TLS over TCP.
//
// A Conn owns a non-blocking socket. Reads and writes wait with poll until
// their deadline; Close and SetReadDeadline wake a read that is waiting. For
// TLS, each OpenSSL call runs under one lock and all waiting happens outside
// it, so one thread may read while others write, set deadlines or close.
// Deadlines are times of the Conn's clock (the real clock unless another is
// given); with another clock, waits recheck it every few milliseconds.
//
// Thread safety: Read is called by one thread at a time, Write by one thread
// at a time (callers serialise writers); SetReadDeadline, SetWriteDeadline
// and Close may be called from any thread at any time.
#ifndef TX_NETUTIL_CONN_H_
#define TX_NETUTIL_CONN_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tx::netutil {

// "EOF": the peer ended the stream.
const Error& ErrEOF();
// "i/o timeout": a read or write deadline passed.
const Error& ErrTimeout();
// "use of closed network connection": the Conn was closed.
const Error& ErrClosed();

// Every dialled connection ends once data it sent has gone unacknowledged
// this long (a device that vanished from the network), instead of at the
// kernel's retransmission limit of many minutes.
inline constexpr Duration kDeadPeerTimeout = 20s;
// Keep-alive probes left unanswered before a connection ends (SetKeepAlive).
inline constexpr int kKeepAliveProbes = 3;

// What DialTLS offers beyond a plain client handshake.
struct TLSOptions {
  // A client certificate for servers that ask for one, as PEM text: one
  // certificate block and its private key (PKCS #1 or PKCS #8, unencrypted).
  // Both empty: none is offered.
  std::string cert_pem{};
  std::string key_pem{};
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one and at most n bytes. Fails with ErrEOF (any end of
  // stream), ErrTimeout, ErrClosed, the socket's error, or on TLS "tls read
  // failed: " and OpenSSL's reason (see DialTLS).
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data`, or fails (ErrTimeout at the write deadline).
  Status Write(std::string_view data);
  // Sets the read (write) deadline; SteadyTime{} clears it. Wakes a waiting read.
  Status SetReadDeadline(SteadyTime t);
  Status SetWriteDeadline(SteadyTime t);
  // Both deadlines at once.
  Status SetDeadline(SteadyTime t);
  // Turns on TCP keep-alive: probes start after `period` of silence and
  // repeat every `period`; a peer that answers none of kKeepAliveProbes (or,
  // sooner, leaves them unacknowledged for kDeadPeerTimeout) ends the
  // connection. Fails with the socket's error.
  Status SetKeepAlive(Duration period);
  // Acknowledges what has been read at once (TCP_QUICKACK) instead of
  // waiting, up to 40 ms, for an answer to carry the acknowledgement. A peer
  // that holds a small write back while its last one is unacknowledged
  // (Nagle) then sends it at once. Linux keeps this only until the next
  // exchange, so callers ask again after each message they read. Fails with
  // the socket's error.
  Status AckNow();
  // Closes the connection (a TLS close notice is attempted without waiting).
  // A second Close fails with ErrClosed.
  Status Close();

  Clock& clock() const { return *clock_; }

  // The DER bytes of the first certificate the peer presented in the TLS
  // handshake; empty on a TCP connection or when it presented none.
  const std::string& PeerCertificate() const;
  // The peer's IP address in numeric form ("192.168.1.20", "fe80::1%eth0"):
  // where a dial to a name actually went. "" when the socket has none.
  std::string PeerAddress() const;

 private:
  struct Impl;
  friend Result<std::unique_ptr<Conn>> DialTCP(const Context&, std::string_view, int, Duration,
                                               Clock*);
  friend Result<std::unique_ptr<Conn>> DialTLS(const Context&, std::string_view, int, Duration,
                                               Clock*, const TLSOptions&);
  friend Result<std::unique_ptr<Conn>> AdoptStreamSocket(int, Clock*, std::string);
  explicit Conn(std::unique_ptr<Impl> impl, Clock* clock);

  std::unique_ptr<Impl> impl_;
  Clock* clock_;
};

// Connects to host:port (host is an IPv4/IPv6 literal or a name) within
// `timeout` and the context (a name's look-up included). Fails with the
// look-up or connect error ("dial tcp ..."), the latter carrying its kind
// (neterr.h), as do the errors of Read and Write.
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock = &Clock::Real());

// The IP addresses DialTCP tries for `host`, in its order, numeric and
// once each: an IP address gives itself; a name is asked of the system's
// resolver, and the wait for it ends with `ctx` (failing with the context's
// error). Fails with the resolver's text ("dial tcp NAME: ...") or "lookup
// NAME: no such host".
Result<std::vector<std::string>> LookupHost(const Context& ctx, std::string_view host);

// As DialTCP, then a TLS client handshake within the same time-out, offering
// tls's client certificate when it has one (a certificate or key that does
// not parse fails before any connection). No certificate is verified; the
// server name is sent only when host is a name. Error texts: the dial error,
// a bad client certificate ("tls: client ..."), or "tls handshake with
// host:port: " and the reason: "EOF" for any end of stream (the error is also
// ErrEOF), a socket error ("connection reset by peer", "broken pipe"), "i/o
// timeout" (also ErrTimeout), a received alert's reason (it holds "alert"
// and names it, e.g. "sslv3 alert bad certificate"), or OpenSSL's reason.
// On the Conn, Read fails with ErrEOF for any end of stream, a socket error's
// text, or "tls read failed: " and the reason, alerts named as above.
Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock = &Clock::Real(),
                                      const TLSOptions& tls = {});

// Wraps one end of a connected local stream socket (socketpair(2)) as a
// plain Conn, taking ownership of `fd`: for fuzz targets and tests that run
// a protocol over memory. PeerCertificate returns `peer_certificate` (DER),
// standing in for the one a TLS peer would have presented. Fails, closing
// fd, when it cannot be made non-blocking.
Result<std::unique_ptr<Conn>> AdoptStreamSocket(int fd, Clock* clock = &Clock::Real(),
                                                std::string peer_certificate = {});

}  // namespace tx::netutil

#endif  // TX_NETUTIL_CONN_H_
