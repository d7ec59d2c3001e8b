// Attach and discovery of receivers. See driver.h.
#include "drivers/onkyo/driver.h"

#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/strings.h"
#include "drivers/onkyo/eiscp.h"
#include "netutil/addr.h"

namespace tx::onkyo {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  // Move-less ownership: copying an Fd would close the descriptor twice, so it is only built in
  // place.
  ~Fd() {
#ifdef _WIN32
    if (fd >= 0) ::closesocket(fd);  // a Winsock socket, not a C library file
#else
    if (fd >= 0) ::close(fd);
#endif
  }
};

// The port is always kPort, not the port that discovery probed, and the model text doubles as the
// name.
core::Found MakeFound(const std::string& host, const std::string& model) {
  core::Found f;
  f.driver = "onkyo";
  f.host = host;
  f.port = kPort;
  f.name = model;
  f.model = model;
  return f;
}

}  // namespace

// Fills each empty seam with the netutil default. The dialer captures the options' clock, so
// attached receivers time their dials by the same clock as discovery.
Driver::Driver(DriverOptions options) : opt_(std::move(options)) {
  Clock* clock = opt_.receiver.clock;
  if (!opt_.receiver.dial) {
    opt_.receiver.dial = [clock](const Context& ctx, const std::string& host, int port,
                                 Duration timeout) {
      return netutil::DialTCP(ctx, host, port, timeout, clock);
    };
  }
  if (!opt_.broadcasts) opt_.broadcasts = [] { return netutil::Broadcasts(); };
  if (!opt_.scan) {
    opt_.scan = [](const Context& ctx, int port, Duration timeout) {
      return netutil::ScanPort(ctx, port, timeout);
    };
  }
}

Result<std::shared_ptr<core::Instance>> Driver::Attach(const core::DeviceConfig& config,
                                                       core::Hub& hub) {
  return std::shared_ptr<core::Instance>(Receiver::Start(config, HubSink(hub), opt_.receiver));
}

// The broadcast runs on its own thread while the port scan runs. Results are keyed by host, so
// each host appears once and the output comes out in host-string order.
std::vector<core::Found> Driver::Discover(const Context& ctx) {
  std::mutex mu;
  std::map<std::string, core::Found> found;  // guarded by mu
  {
    std::jthread udp([&] {
      for (core::Found& f : DiscoverUDP(ctx)) {
        std::lock_guard lock(mu);
        // A broadcast answer replaces any earlier entry for its host.
        found[f.host] = std::move(f);
      }
    });
    std::vector<std::string> hosts = opt_.scan(ctx, opt_.discovery_port, opt_.scan_dial);
    // Joining before the loop puts every broadcast answer in the map first, so a host that already
    // answered the broadcast is not asked again over TCP.
    udp.join();
    for (const std::string& host : hosts) {
      // Cancellation is checked before each host, so no new dial starts once the context ends.
      if (ctx.Done()) break;
      {
        std::lock_guard lock(mu);
        if (found.contains(host)) continue;
      }
      // Identify runs outside the lock because it can wait for the whole dial and read deadlines.
      std::string model = Identify(ctx, host);
      std::lock_guard lock(mu);
      found.emplace(host, MakeFound(host, model));
    }
  }
  std::vector<core::Found> out;
  for (auto& [host, f] : found) out.push_back(std::move(f));
  return out;
}

// Returns nothing if the socket cannot be made or bound. Port 0 in the bind lets the system choose
// the local port.
std::vector<core::Found> Driver::DiscoverUDP(const Context& ctx) {
  std::vector<core::Found> out;
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return out;
  int yes = 1;
  ::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return out;

  // One probe, addressed to any unit, goes to each broadcast address; addresses that inet_pton
  // rejects are skipped.
  const std::string probe = Frame(kUnitAny, "ECNQSTN");
  for (const std::string& addr : opt_.broadcasts()) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(opt_.discovery_port));
    if (::inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) continue;
    (void)::sendto(sock.fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }
  Clock& clock = *opt_.receiver.clock;
  // The wait is counted from after the last send.
  const SteadyTime deadline = clock.Now() + opt_.answer_wait;
  std::map<std::string, std::string> models;
  char buf[2048];
  // Waits in short slices so that the clock (possibly a test's) is rechecked.
  while (clock.Now() < deadline) {
    pollfd p{sock.fd, POLLIN, 0};
    int n = ::poll(&p, 1, 20);
    // An interrupted poll or a 20 ms timeout retries; any other poll error or a failed recvfrom
    // ends the wait, keeping the answers gathered so far.
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t got =
        ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (got < 0) break;
    std::optional<std::string> model = ParseECN(std::string_view(buf, static_cast<size_t>(got)));
    // Datagrams that are not discovery answers are ignored.
    if (!model) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // A later answer from the same address replaces the earlier one.
    models[text] = *model;
  }
  (void)ctx;  // the answers are always waited for: the broadcast is short
  for (const auto& [host, model] : models) out.push_back(MakeFound(host, model));
  return out;
}

// Dials the discovery port, sends one question, and arms the read deadline only after the write
// succeeds. Messages are read until one starts with "ECN"; the model is its payload up to the
// first '/', so "TX-NR676E/x" gives "TX-NR676E". A read error, including the deadline, ends the
// loop, and an empty model becomes kUnknownModel.
std::string Driver::Identify(const Context& ctx, const std::string& host) {
  Clock& clock = *opt_.receiver.clock;
  auto conn = opt_.receiver.dial(ctx, host, opt_.discovery_port, opt_.identify_dial);
  if (!conn) return kUnknownModel;
  std::string model;
  (void)(*conn)->SetWriteDeadline(clock.Now() + opt_.identify_write);
  if ((*conn)->Write(Frame(kUnitReceiver, "ECNQSTN"))) {
    (void)(*conn)->SetReadDeadline(clock.Now() + opt_.identify_read);
    ReadFn read = [&](char* b, size_t n) { return (*conn)->Read(b, n); };
    while (true) {
      Result<std::string> msg = ReadMessage(read);
      if (!msg) break;
      if (StartsWith(*msg, "ECN")) {
        std::string_view payload = std::string_view(*msg).substr(3);
        model = std::string(payload.substr(0, payload.find('/')));
        break;
      }
    }
  }
  (void)(*conn)->Close();
  return model.empty() ? kUnknownModel : model;
}

std::shared_ptr<core::Driver> NewDriver() { return std::make_shared<Driver>(); }

}  // namespace tx::onkyo
