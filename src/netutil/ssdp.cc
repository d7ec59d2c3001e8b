// SSDP search over UDP4.
#include "netutil/ssdp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "netutil/addr.h"
#include "netutil/httphead.h"
#include "netutil/sock.h"

namespace tx::netutil {

// Binding to the any address with port 0 gets a port the system picks, and the answers are sent
// back to that port.
std::vector<SSDPResponse> SSDPSearch(const Context& ctx, const std::string& st, Duration wait,
                                     const SSDPTarget& target) {
  std::vector<SSDPResponse> out;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return out;

  // Only the context's deadline shortens the wait; a cancel does not.
  Duration limit = wait;
  // A context whose deadline has already passed gives a limit of zero or less, so the first poll
  // times out at once.
  if (ctx.deadline()) limit = std::min(limit, ctx.Remaining());
  SteadyTime until = std::chrono::steady_clock::now() + limit;

  std::string msg =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
      "2\r\nST: " +
      st + "\r\n\r\n";
  sockaddr_in to{};
  // If the target does not parse, nothing is sent, yet the wait still runs its full length.
  if (MakeSockaddrV4(target.host, target.port, &to)) {
    // UDP may lose either copy; the answers to both copies are deduplicated below.
    for (int i = 0; i < 2; i++) {
      (void)::sendto(fd.get(), msg.data(), msg.size(), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  char buf[4096];
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    int r = ::poll(&p, 1, PollTimeoutMs(until, Clock::Real(), std::nullopt));
    if (r < 0 && errno == EINTR) continue;
    // A zero return is the time-out and ends the search, as does any poll error other than an
    // interruption.
    if (r <= 0) break;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    Result<HttpHead> head = ParseHttpHead(std::string_view(buf, static_cast<size_t>(n)));
    if (!head) continue;
    IPv4 ip;
    std::memcpy(ip.data(), &from.sin_addr, 4);
    SSDPResponse resp{FormatIPv4(ip), head->Get("Location"), head->Get("ST"), head->Get("USN"),
                      head->Get("Server")};
    // Sender and USN together identify an answer: the test peer answers both copies with one USN,
    // so only its first answer is kept.
    bool seen = std::any_of(out.begin(), out.end(), [&](const SSDPResponse& o) {
      return o.IP == resp.IP && o.USN == resp.USN;
    });
    if (!seen) out.push_back(std::move(resp));
  }
  return out;
}

}  // namespace tx::netutil
