/*
 * Resolves IPv4 names by sending its own DNS queries over UDP when the system has no resolver
 * file. FixNetworking decides at start-up whether to install a FallbackResolver and hooks its
 * Lookup into the HTTP client. Each Lookup takes the next server in turn, sends a query with a
 * random id, and waits on the socket and the context together until a reply with that id arrives
 * or time runs out. ParseAnswer then checks the reply and keeps only IPv4 address records.
 */
#include "app/resolver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/rand.h>

#include "api/http.h"
#include "base/fs.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/strings.h"
#include "netutil/dns.h"
#include "netutil/http_client.h"
#include "netutil/sock.h"

namespace tx::app {

namespace {

std::unique_ptr<FallbackResolver>& Installed() {
  static auto* r = new std::unique_ptr<FallbackResolver>();  // lives past static destruction
  return *r;
}

}  // namespace

// Allocated once and never freed, so the list stays valid for the whole process, as with
// Installed.
const std::vector<std::string>& PublicResolvers() {
  static const auto* list =
      new std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"};
  return *list;
}

Result<std::vector<std::string>> ParseAnswer(std::string_view p, uint16_t id,
                                             std::string_view name) {
  // Every structural fault returns this one error, so callers see the same malformed message
  // whichever check failed.
  const Error bad = Errorf("lookup {}: malformed DNS answer", name);
  std::optional<netutil::DnsMessage> m = netutil::ReadDnsMessage(p);
  // The reply must decode, carry the query's id and have the response flag set, so an echo of the
  // query itself is rejected.
  if (!m || m->id != id || (m->flags & 0x8000) == 0) return Fail(bad);
  uint16_t rcode = m->flags & 0x000f;
  // Response code 3 becomes no such host; any other non-zero code becomes a misbehaving server.
  if (rcode == 3) return Fail(Errorf("lookup {}: no such host", name));
  if (rcode != 0) return Fail(Errorf("lookup {}: server misbehaving", name));
  // Every answer must be whole; what follows them is not read.
  if (!m->questions || m->records.size() < m->answers) return Fail(bad);
  std::vector<std::string> out;
  for (size_t i = 0; i < m->answers; ++i) {
    const netutil::DnsRecord& rr = m->records[i];
    // Only IN-class A records with 4 data bytes are kept, in answer order; other record types in
    // the section are skipped.
    if (rr.type == netutil::kDnsTypeA && rr.rclass == netutil::kDnsClassIN && rr.size == 4) {
      out.push_back(netutil::DnsAddress(p, rr));
    }
  }
  // An answer with no usable A record, an empty answer section included, is reported like a
  // missing name.
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", name));
  return out;
}

FallbackResolver::FallbackResolver(std::vector<std::string> servers, Duration timeout)
    : servers_(std::move(servers)), timeout_(timeout) {}

std::string FallbackResolver::NextServer() {
  // fetch_add returns the old value, so with 4 servers the calls see 1, 2, 3, 4, 5 and pick
  // entries 1, 2, 3, 0, 1. The atomic lets threads share the turn.
  uint32_t n = counter_.fetch_add(1) + 1;
  return servers_[n % servers_.size()];
}

Result<std::vector<std::string>> FallbackResolver::Lookup(const Context& ctx,
                                                          std::string_view host) {
  in_addr literal{};
  // An IPv4 literal is answered directly, so it sends no query and takes no turn from the counter.
  if (inet_pton(AF_INET, std::string(host).c_str(), &literal) == 1) {
    return std::vector<std::string>{std::string(host)};
  }
  if (servers_.empty()) return Fail(Errorf("lookup {}: no DNS servers", host));
  // The resolver's own timeout is put on the caller's context, so a look-up ends even when the
  // caller set no deadline.
  return Ask(ctx.WithTimeout(timeout_), NextServer(), host);
}

Result<std::vector<std::string>> FallbackResolver::Ask(const Context& ctx,
                                                       const std::string& server,
                                                       std::string_view host) {
  std::string ip, port;
  sockaddr_in addr{};
  // An entry that does not split or parse as an IPv4 address and port fails before any socket is
  // opened; an unparsable port is passed on as -1.
  if (!api::SplitHostPort(server, &ip, &port) ||
      !netutil::MakeSockaddrV4(ip, ParsePort(port).value_or(-1), &addr)) {
    return Fail(Errorf("lookup {}: bad DNS server {}", host, server));
  }
  uint16_t id = 0;
  // The id is what matches the reply to this query; without random bytes the look-up fails rather
  // than send a fixed id.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    return Fail(Errorf("lookup {}: no random source", host));
  }
  auto query = netutil::DnsQuery(id, 0x0100 /* recursion desired */, host, netutil::kDnsTypeA,
                                 netutil::kDnsClassIN);
  if (!query) return Fail(Errorf("lookup {}: {}", host, query.error().message()));

  netutil::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
  // Connecting the UDP socket fixes its peer, so recv only delivers datagrams from the chosen
  // server.
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(sock.get(), query->data(), query->size(), 0) < 0) {
    return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
  }
  // The waker's descriptor is polled beside the socket so the context can end the wait.
  netutil::ContextWaker waker(ctx);
  char buf[1500];
  for (;;) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int wait = netutil::PollTimeoutMs(std::nullopt, ctx.clock(), ctx.deadline());
    int rc = poll(fds, 2, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
    // The context is checked after every wake, so even a reply that arrives too late is reported
    // as an i/o timeout naming the server.
    if (ctx.Done()) {
      return Fail(Errorf("lookup {} on {}: i/o timeout", host, server));
    }
    // A poll timeout only loops; the next pass finds the context done.
    if (rc == 0) continue;
    ssize_t n = recv(sock.get(), buf, sizeof(buf), 0);
    if (n < 0) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
    std::string_view packet(buf, static_cast<size_t>(n));
    // A stray datagram with another id is not our answer; keep waiting.
    // Its first two bytes tell, so the message is read once, below.
    if (packet.size() >= 2 && (static_cast<uint8_t>(packet[0]) != id >> 8 ||
                               static_cast<uint8_t>(packet[1]) != (id & 0xff))) {
      continue;
    }
    // A packet shorter than two bytes skips the id test and fails in ParseAnswer instead.
    return ParseAnswer(packet, id, host);
  }
}

bool NoResolverFile(const std::string& path) { return !fs::Exists(path); }

bool FixNetworking(const std::string& resolv_conf) {
  // The certificate folders are added only when the phone's system store exists and SSL_CERT_DIR
  // is not already set.
  if (fs::Exists("/system/etc/security/cacerts") && Env("SSL_CERT_DIR").empty()) {
    setenv("SSL_CERT_DIR",
           "/etc/ssl/certs:/system/etc/security/cacerts:/data/misc/keychain/certs-added", 1);
  }
  // With a resolver file present, nothing is installed and the system resolver stays in use.
  if (!NoResolverFile(resolv_conf)) return false;
  Installed() = std::make_unique<FallbackResolver>();
  // The HTTP client names its hosts through it too.
  netutil::SetHostResolver([r = Installed().get()](const Context& ctx, std::string_view host) {
    return r->Lookup(ctx, host);
  });
  return true;
}

FallbackResolver* InstalledResolver() { return Installed().get(); }

}  // namespace tx::app
