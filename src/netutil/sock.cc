// Owned descriptors, wake-ups and poll time-outs.
#include "netutil/sock.h"

#include <arpa/inet.h>
#ifndef _WIN32
#include <sys/eventfd.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "netutil/addr.h"
#include "netutil/neterr.h"

namespace tx::netutil {

// The descriptors, the waker and the error texts of Windows are in
// sock_win.cc.
#ifndef _WIN32
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void Waker::Signal() {
  uint64_t one = 1;
  ssize_t n = ::write(fd_.get(), &one, sizeof one);
  (void)n;  // a full counter still wakes the poll
}

void Waker::Drain() {
  uint64_t v;
  ssize_t n = ::read(fd_.get(), &v, sizeof v);
  (void)n;
}
#endif

ContextWaker::ContextWaker(const Context& ctx)
    : cb_(ctx.stop_token(), std::function<void()>([this] { waker_.Signal(); })) {}

int PollTimeoutMs(std::optional<SteadyTime> real_until, const Clock& clock,
                  std::optional<SteadyTime> until) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  int64_t ms = -1;
  auto take = [&](int64_t v) {
    if (v < 0) v = 0;
    if (ms < 0 || v < ms) ms = v;
  };
  if (real_until) {
    take(ceil<milliseconds>(*real_until - std::chrono::steady_clock::now()).count());
  }
  if (until) {
    if (&clock == &Clock::Real()) {
      take(ceil<milliseconds>(*until - clock.Now()).count());
    } else {
      take(clock.Now() >= *until ? 0 : 10);
    }
  }
  if (ms > 1'000'000'000) ms = 1'000'000'000;
  return static_cast<int>(ms);
}

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  // The C runtime has no text for the socket errors (nor for Winsock's
  // codes): Linux's words, so both systems read alike.
  if (std::string known = KnownCodeText(err); !known.empty()) return known;
  std::string text = strerror_s(buf, sizeof buf, err) == 0 ? buf : "error " + std::to_string(err);
#else
  std::string text = strerror_r(err, buf, sizeof buf);
#endif
  // Lower case, like every other error text of the hub.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

bool MakeSockaddrV4(std::string_view host, int port, sockaddr_in* out) {
  std::optional<IPv4> ip = ParseIPv4(host);
  if (!ip || port < 0 || port > 65535) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&out->sin_addr, ip->data(), 4);
  return true;
}

}  // namespace tx::netutil
