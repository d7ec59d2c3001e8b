// UDP sockets over IPv4. See udp.h.
#include "netutil/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netutil/addr.h"
#include "netutil/conn.h"
#include "netutil/neterr.h"

namespace tx::netutil {
namespace {

std::string Where(std::string_view host, int port) { return fmt::format("{}:{}", host, port); }

// The first IPv4 address of host (a literal or a name).
Result<sockaddr_in> ResolveV4(const std::string& host, int port) {
  sockaddr_in out{};
  // The range is checked first, so a bad port fails without a name lookup: port 70000 gives
  // "invalid port".
  if (port < 0 || port > 65535) return Fail(Error("invalid port"));
  // A dotted literal needs no lookup; anything else goes to getaddrinfo, limited to IPv4.
  if (MakeSockaddrV4(host, port, &out)) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0) {
    return Fail(Error(gai_strerror(rc)));
  }
  // With no service passed, the looked-up address carries port 0, so the port is set after the
  // copy.
  std::memcpy(&out, list->ai_addr, sizeof out);
  out.sin_port = htons(static_cast<uint16_t>(port));
  ::freeaddrinfo(list);
  return out;
}

}  // namespace

Result<UDPSocket> UDPSocket::Open(const UDPOptions& o) {
  const std::string local = Where(o.local_host.empty() ? "0.0.0.0" : o.local_host, o.local_port);
  sockaddr_in bind_to{};
  if (!MakeSockaddrV4(o.local_host.empty() ? "0.0.0.0" : o.local_host, o.local_port, &bind_to)) {
    return Fail(Errorf("listen udp {}: not an IPv4 address and port", local));
  }
  // Non-blocking, so Send, SendTo and the reads in Read return at once instead of waiting.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Fail(Errorf("listen udp {}: {}", local, ErrnoText(errno)));
  if (o.broadcast) {
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
      return Fail(Errorf("listen udp {}: {}", local, ErrnoText(errno)));
    }
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    return Fail(Errorf("listen udp {}: {}", local, ErrnoText(errno)));
  }
  if (!o.peer_host.empty()) {
    const std::string peer = Where(o.peer_host, o.peer_port);
    Result<sockaddr_in> to = ResolveV4(o.peer_host, o.peer_port);
    if (!to) return Fail(Errorf("dial udp {}: {}", peer, to.error().message()));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*to), sizeof *to) != 0) {
      return Fail(Errorf("dial udp {}: {}", peer, ErrnoText(errno)));
    }
  }
  return UDPSocket(std::move(fd));
}

Status UDPSocket::Send(std::string_view data) {
  if (::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    return Fail(CodeError(errno));
  }
  return {};
}

Status UDPSocket::SendTo(std::string_view host, int port, std::string_view data) {
  sockaddr_in to{};
  if (!MakeSockaddrV4(host, port, &to)) {
    return Fail(Errorf("send to {}: not an IPv4 address and port", Where(host, port)));
  }
  if (::sendto(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return Fail(CodeError(errno));
  }
  return {};
}

Result<Datagram> UDPSocket::Read(const Context& ctx, SteadyTime deadline, size_t max) {
  const Clock& clock = ctx.clock();
  SteadyTime until = ctx.deadline() ? std::min(deadline, *ctx.deadline()) : deadline;
  // Made before the loop so its stop callback can signal the waker while poll waits, which wakes
  // poll on a cancel.
  ContextWaker cw(ctx);
  // At least one byte; recvfrom still takes at most max, and the rest of a longer datagram is
  // lost: 100 bytes read with max 10 give 10.
  std::string buf(std::max<size_t>(max, 1), '\0');
  for (;;) {
    // Checked in this order on every pass: an ended context wins over the read deadline, and a
    // deadline already reached returns ErrTimeout before any datagram is read.
    if (ctx.Done()) return Fail(ctx.Err());
    if (clock.Now() >= until) return Fail(ErrTimeout());
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buf.data(), max, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      IPv4 ip;
      std::memcpy(ip.data(), &from.sin_addr, 4);
      return Datagram{std::move(buf), FormatIPv4(ip), ntohs(from.sin_port)};
    }
    // A queued socket error, such as a peer's refusal, is returned here as "connection refused".
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(CodeError(errno));
    }
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {cw.fd(), POLLIN, 0}};
    // Only errors are taken from poll; each pass rechecks the context, the deadline and the
    // socket, and on a clock other than the real one the wait is at most 10 ms, so fake time
    // advanced elsewhere is seen.
    int r = ::poll(p, 2, PollTimeoutMs(std::nullopt, clock, until));
    if (r < 0 && errno != EINTR) return Fail(CodeError(errno));
  }
}

int UDPSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace tx::netutil
