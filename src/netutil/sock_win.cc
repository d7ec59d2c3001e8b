// The Windows side of sock.h's descriptors and wake-ups, over Winsock: an
// Fd holds a socket, and a Waker is a loopback UDP socket sent to itself,
// since Winsock polls sockets only.
//
// Thread safety: as sock.h says.
#include <winsock2.h>

#include "netutil/sock.h"

namespace tx::netutil {

void Fd::Reset() {
  if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
  fd_ = -1;
}

Waker::Waker() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.ok()) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof self;
  if (::bind(s.get(), &self, sizeof self) != 0 || ::getsockname(s.get(), &self, &len) != 0 ||
      ::connect(s.get(), &self, sizeof self) != 0) {
    return;
  }
  fd_ = std::move(s);
}

void Waker::Signal() {
  char one = 1;
  (void)::send(fd_.get(), &one, 1, 0);  // a full buffer still wakes the poll
}

void Waker::Drain() {
  char buf[64];
  while (::recv(fd_.get(), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace tx::netutil
