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

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at least one and at most n bytes. Fails with ErrEOF, ErrTimeout,
  // ErrClosed or the socket's error.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data`, or fails (ErrTimeout at the write deadline).
  Status Write(std::string_view data);
  // Sets the read (write) deadline; SteadyTime{} clears it. Wakes a waiting read.
  Status SetReadDeadline(SteadyTime t);
  Status SetWriteDeadline(SteadyTime t);
  // Both deadlines at once.
  Status SetDeadline(SteadyTime t);
  // Turns on TCP keep-alive: probes start after `period` of silence and
  // repeat every `period`. Fails with the socket's error.
  Status SetKeepAlive(Duration period);
  // Closes the connection (a TLS close notice is attempted without waiting).
  // A second Close fails with ErrClosed.
  Status Close();

  Clock& clock() const { return *clock_; }

 private:
  struct Impl;
  friend Result<std::unique_ptr<Conn>> DialTCP(const Context&, std::string_view, int, Duration,
                                               Clock*);
  friend Result<std::unique_ptr<Conn>> DialTLS(const Context&, std::string_view, int, Duration,
                                               Clock*);
  explicit Conn(std::unique_ptr<Impl> impl, Clock* clock);

  std::unique_ptr<Impl> impl_;
  Clock* clock_;
};

// Connects to host:port (host is an IPv4/IPv6 literal or a name) within
// `timeout` and the context. Fails with the connect error ("dial tcp ...").
Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock = &Clock::Real());

// As DialTCP, then a TLS client handshake within the same time-out. No
// certificate is verified; the server name is sent only when host is a name.
Result<std::unique_ptr<Conn>> DialTLS(const Context& ctx, std::string_view host, int port,
                                      Duration timeout, Clock* clock = &Clock::Real());

}  // namespace tx::netutil

#endif  // TX_NETUTIL_CONN_H_
