// UDP over IPv4: one socket that sends datagrams and reads them one at a
// time with their sender, until a deadline or the end of a Context.
//
// A socket may be bound to a local address and port, and may be connected
// to one peer: the system then sends there by default and delivers only
// that peer's datagrams, so a reply from anyone else never counts.
//
// Thread safety: Read is called by one thread at a time; Send and SendTo may
// be called from any thread, also while a Read waits.
#ifndef TX_NETUTIL_UDP_H_
#define TX_NETUTIL_UDP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "netutil/sock.h"

namespace tx::netutil {

struct UDPOptions {
  // The local address and port ("" and 0: any address, a port the system
  // picks). The address is an IPv4 literal.
  std::string local_host{};
  int local_port = 0;
  // When peer_host is set, the socket is connected to peer_host:peer_port.
  // A name is resolved to its first IPv4 address.
  std::string peer_host{};
  int peer_port = 0;
  // Allows sending to broadcast addresses.
  bool broadcast = false;
};

// One received datagram and its sender.
struct Datagram {
  std::string data;
  std::string host;  // dotted IPv4
  int port = 0;
};

class UDPSocket {
 public:
  // Opens, binds and (when a peer is given) connects the socket. Errors:
  // "listen udp <local>: <reason>" or "dial udp <peer>: <reason>".
  static Result<UDPSocket> Open(const UDPOptions& options);

  UDPSocket(UDPSocket&&) = default;
  UDPSocket& operator=(UDPSocket&&) = default;

  // Sends one datagram to the connected peer. Never blocks: a full send
  // buffer fails with the socket's error.
  Status Send(std::string_view data);
  // Sends one datagram to host:port (an IPv4 literal). Never blocks.
  Status SendTo(std::string_view host, int port, std::string_view data);
  // Waits for one datagram and returns it, cut to at most `max` bytes. Fails
  // with ErrTimeout once `deadline` (a time of ctx's clock) passes, with
  // ctx.Err() when the context ends first, or with the socket's error (a
  // connected peer that refused the last datagram: "connection refused").
  Result<Datagram> Read(const Context& ctx, SteadyTime deadline, size_t max = 65535);

  // The bound local port.
  int LocalPort() const;

 private:
  explicit UDPSocket(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tx::netutil

#endif  // TX_NETUTIL_UDP_H_
