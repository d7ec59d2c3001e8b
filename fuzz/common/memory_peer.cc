// A peer over a socketpair for the fuzz targets (see memory_peer.h).
#include "fuzz/common/memory_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tx::fuzz {

MemoryPeer::MemoryPeer(std::string_view input) : input_(input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  near_ = fds[0];
  far_ = fds[1];
  thread_ = std::jthread([this] { Serve(); });
}

MemoryPeer::~MemoryPeer() {
  if (far_ >= 0) ::shutdown(far_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (near_ >= 0) ::close(near_);
  if (far_ >= 0) ::close(far_);
}

std::unique_ptr<netutil::Conn> MemoryPeer::TakeConn(Clock* clock, std::string peer_certificate) {
  if (near_ < 0) return nullptr;
  Result<std::unique_ptr<netutil::Conn>> c =
      netutil::AdoptStreamSocket(near_, clock, std::move(peer_certificate));
  near_ = -1;
  return c ? std::move(*c) : nullptr;
}

bool MemoryPeer::WaitDone(Duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done_.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void MemoryPeer::Serve() {
  Feed();
  done_.store(true);
}

void MemoryPeer::Feed() {
  size_t sent = 0;
  bool ended = false;
  char sink[4096];
  for (;;) {
    if (!ended && sent == input_.size()) {
      ::shutdown(far_, SHUT_WR);
      ended = true;
    }
    pollfd p{far_, static_cast<short>(POLLIN | (ended ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p.revents & POLLIN) {
      ssize_t n = ::recv(far_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) return;  // the client closed its end
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      return;
    }
    if (!ended && (p.revents & POLLOUT)) {
      ssize_t n =
          ::send(far_, input_.data() + sent, input_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    }
  }
}

}  // namespace tx::fuzz
