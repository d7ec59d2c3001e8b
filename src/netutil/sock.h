// Socket plumbing shared by the toolkit: owned descriptors, wake-ups and
// poll time-outs that follow both real time limits and a Context.
//
// Thread safety: a Waker may be signalled from any thread; the rest is used by
// one thread at a time.
#ifndef TX_NETUTIL_SOCK_H_
#define TX_NETUTIL_SOCK_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tx::netutil {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// A descriptor that becomes readable when Signal is called, until Drain.
class Waker {
 public:
  Waker();
  int fd() const { return fd_.get(); }
  void Signal();
  void Drain();

 private:
  Fd fd_;
};

// Signals a Waker while a context's stop token is requested.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  int fd() const { return waker_.fd(); }

 private:
  Waker waker_;
  std::stop_callback<std::function<void()>> cb_;
};

// The poll time-out in milliseconds (-1 for none) until the earliest of:
// `real_until` (a real steady time, if set), and `until` on `clock` (if set).
// A deadline on a clock other than the real one is rechecked every 10 ms.
int PollTimeoutMs(std::optional<SteadyTime> real_until, const Clock& clock,
                  std::optional<SteadyTime> until);

// The error text of errno value `err`.
std::string ErrnoText(int err);

// Fills `out` with the IPv4 socket address of a dotted host and port.
bool MakeSockaddrV4(std::string_view host, int port, sockaddr_in* out);

}  // namespace tx::netutil

#endif  // TX_NETUTIL_SOCK_H_
