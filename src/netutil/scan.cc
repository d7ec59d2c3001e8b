// Port scans: non-blocking connects, at most 96 in flight, from one thread.
#include "netutil/scan.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netutil/sock.h"

namespace tx::netutil {
namespace {

constexpr size_t kMaxInFlight = 96;

struct Dial {
  Fd fd;
  std::string host;
  SteadyTime until;
};

// Starts a connect to host:port. Returns an in-flight dial, or nullopt when
// it already ended (an immediate success is added to `found`).
std::optional<Dial> StartDial(const std::string& host, int port, Duration timeout,
                              std::vector<std::string>* found) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *s6;
    family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (!MakeSockaddrV4(host, port, s4)) return std::nullopt;
    len = sizeof *s4;
    family = AF_INET;
  }
  Fd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return std::nullopt;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) {
    found->push_back(host);
    return std::nullopt;
  }
  if (errno != EINPROGRESS) return std::nullopt;
  return Dial{std::move(fd), host, std::chrono::steady_clock::now() + timeout};
}

// Waits up to timeout_ms for dials to finish and moves the finished ones out
// of `dials` (the accepted hosts into `found`); expired dials are dropped.
void Reap(std::vector<Dial>& dials, int wake_fd, int timeout_ms, std::vector<std::string>* found) {
  std::vector<pollfd> p;
  p.reserve(dials.size() + 1);
  for (const Dial& d : dials) p.push_back({d.fd.get(), POLLOUT, 0});
  p.push_back({wake_fd, POLLIN, 0});
  int r = ::poll(p.data(), p.size(), timeout_ms);
  if (r < 0) return;
  SteadyTime now = std::chrono::steady_clock::now();
  std::vector<Dial> left;
  for (size_t i = 0; i < dials.size(); i++) {
    if (p[i].revents != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(dials[i].fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        found->push_back(dials[i].host);
      }
      continue;  // closing the descriptor ends the connection at once
    }
    if (now >= dials[i].until) continue;
    left.push_back(std::move(dials[i]));
  }
  dials = std::move(left);
}

// The poll time-out: the nearest dial limit, or the context's deadline.
int NextTimeout(const std::vector<Dial>& dials, const Context& ctx) {
  std::optional<SteadyTime> nearest;
  for (const Dial& d : dials) {
    if (!nearest || d.until < *nearest) nearest = d.until;
  }
  return PollTimeoutMs(nearest, ctx.clock(), ctx.deadline());
}

}  // namespace

std::vector<std::string> ScanPort(const Context& ctx, int port, Duration timeout,
                                  const HostFacts& facts) {
  return ScanPrefixes(ctx, LocalSubnets(facts), port, timeout);
}

std::vector<std::string> ScanPrefixes(const Context& ctx, const std::vector<std::string>& prefixes,
                                      int port, Duration timeout) {
  std::vector<std::string> found;
  std::vector<Dial> dials;
  ContextWaker wake(ctx);
  bool stopped = false;
  for (const std::string& prefix : prefixes) {
    for (int h = 1; h <= 254 && !stopped; h++) {
      while (dials.size() >= kMaxInFlight && !ctx.Done()) {
        Reap(dials, wake.fd(), NextTimeout(dials, ctx), &found);
      }
      if (ctx.Done()) {
        stopped = true;
        break;
      }
      if (std::optional<Dial> d = StartDial(prefix + std::to_string(h), port, timeout, &found)) {
        dials.push_back(std::move(*d));
      }
    }
    if (stopped) break;
  }
  while (!dials.empty() && !ctx.Done()) Reap(dials, wake.fd(), NextTimeout(dials, ctx), &found);
  // Dials that finished as the context ended still count.
  if (!dials.empty()) Reap(dials, wake.fd(), 0, &found);
  std::sort(found.begin(), found.end(),
            [](const std::string& a, const std::string& b) { return ipLess(a, b); });
  return found;
}

bool ipLess(std::string_view a, std::string_view b) {
  std::optional<IPv4> x = ParseIPv4(a), y = ParseIPv4(b);
  if (x && y) return *x < *y;
  return a < b;
}

}  // namespace tx::netutil
