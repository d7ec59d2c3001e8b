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
#include "netutil/http_client.h"
#include "netutil/sock.h"

namespace tx::app {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kClassIN = 1;

uint16_t Get16(std::string_view p, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(p[at]) << 8) |
                               static_cast<uint8_t>(p[at + 1]));
}

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// Moves `at` past a (possibly compressed) name. Returns false when the
// packet ends first.
bool SkipName(std::string_view p, size_t* at) {
  for (int labels = 0; labels < 128; ++labels) {
    if (*at >= p.size()) return false;
    uint8_t len = static_cast<uint8_t>(p[*at]);
    if (len == 0) {
      *at += 1;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      if (*at + 2 > p.size()) return false;
      *at += 2;
      return true;
    }
    *at += 1 + len;
  }
  return false;
}

std::unique_ptr<FallbackResolver>& Installed() {
  static auto* r = new std::unique_ptr<FallbackResolver>();  // lives past static destruction
  return *r;
}

}  // namespace

const std::vector<std::string>& PublicResolvers() {
  static const auto* list =
      new std::vector<std::string>{"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53", "208.67.222.222:53"};
  return *list;
}

Result<std::string> BuildQuery(std::string_view name, uint16_t id) {
  if (EndsWith(name, ".")) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return Fail(Error("bad host name"));
  std::string q;
  Put16(&q, id);
  Put16(&q, 0x0100);  // recursion desired
  Put16(&q, 1);       // one question
  Put16(&q, 0);
  Put16(&q, 0);
  Put16(&q, 0);
  for (const std::string& label : Split(name, ".")) {
    if (label.empty() || label.size() > 63) return Fail(Error("bad host name"));
    q.push_back(static_cast<char>(label.size()));
    q += label;
  }
  q.push_back(0);
  Put16(&q, kTypeA);
  Put16(&q, kClassIN);
  return q;
}

Result<std::vector<std::string>> ParseAnswer(std::string_view p, uint16_t id,
                                             std::string_view name) {
  const Error bad = Errorf("lookup {}: malformed DNS answer", name);
  if (p.size() < 12 || Get16(p, 0) != id || (Get16(p, 2) & 0x8000) == 0) return Fail(bad);
  uint16_t rcode = Get16(p, 2) & 0x000f;
  if (rcode == 3) return Fail(Errorf("lookup {}: no such host", name));
  if (rcode != 0) return Fail(Errorf("lookup {}: server misbehaving", name));
  uint16_t questions = Get16(p, 4);
  uint16_t answers = Get16(p, 6);
  size_t at = 12;
  for (int i = 0; i < questions; ++i) {
    if (!SkipName(p, &at) || at + 4 > p.size()) return Fail(bad);
    at += 4;
  }
  std::vector<std::string> out;
  for (int i = 0; i < answers; ++i) {
    if (!SkipName(p, &at) || at + 10 > p.size()) return Fail(bad);
    uint16_t type = Get16(p, at);
    uint16_t klass = Get16(p, at + 2);
    uint16_t len = Get16(p, at + 8);
    at += 10;
    if (at + len > p.size()) return Fail(bad);
    if (type == kTypeA && klass == kClassIN && len == 4) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, p.data() + at, text, sizeof(text));
      out.emplace_back(text);
    }
    at += len;
  }
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", name));
  return out;
}

FallbackResolver::FallbackResolver(std::vector<std::string> servers, Duration timeout)
    : servers_(std::move(servers)), timeout_(timeout) {}

std::string FallbackResolver::NextServer() {
  uint32_t n = counter_.fetch_add(1) + 1;
  return servers_[n % servers_.size()];
}

Result<std::vector<std::string>> FallbackResolver::Lookup(const Context& ctx,
                                                          std::string_view host) {
  in_addr literal{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &literal) == 1) {
    return std::vector<std::string>{std::string(host)};
  }
  if (servers_.empty()) return Fail(Errorf("lookup {}: no DNS servers", host));
  return Ask(ctx.WithTimeout(timeout_), NextServer(), host);
}

Result<std::vector<std::string>> FallbackResolver::Ask(const Context& ctx,
                                                       const std::string& server,
                                                       std::string_view host) {
  std::string ip, port;
  sockaddr_in addr{};
  if (!api::SplitHostPort(server, &ip, &port) ||
      !netutil::MakeSockaddrV4(ip, ParsePort(port).value_or(-1), &addr)) {
    return Fail(Errorf("lookup {}: bad DNS server {}", host, server));
  }
  uint16_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof(id)) != 1) {
    return Fail(Errorf("lookup {}: no random source", host));
  }
  auto query = BuildQuery(host, id);
  if (!query) return Fail(Errorf("lookup {}: {}", host, query.error().message()));

  netutil::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.ok()) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(sock.get(), query->data(), query->size(), 0) < 0) {
    return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
  }
  netutil::ContextWaker waker(ctx);
  char buf[1500];
  for (;;) {
    pollfd fds[2] = {{sock.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int wait = netutil::PollTimeoutMs(std::nullopt, ctx.clock(), ctx.deadline());
    int rc = poll(fds, 2, wait);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
    if (ctx.Done()) {
      return Fail(Errorf("lookup {} on {}: i/o timeout", host, server));
    }
    if (rc == 0) continue;
    ssize_t n = recv(sock.get(), buf, sizeof(buf), 0);
    if (n < 0) return Fail(Errorf("lookup {}: {}", host, netutil::ErrnoText(errno)));
    std::string_view packet(buf, static_cast<size_t>(n));
    // A stray datagram with another id is not our answer; keep waiting.
    if (packet.size() >= 2 && Get16(packet, 0) != id) continue;
    return ParseAnswer(packet, id, host);
  }
}

bool NoResolverFile(const std::string& path) { return !fs::Exists(path); }

bool FixNetworking(const std::string& resolv_conf) {
  if (fs::Exists("/system/etc/security/cacerts") && Env("SSL_CERT_DIR").empty()) {
    setenv("SSL_CERT_DIR",
           "/etc/ssl/certs:/system/etc/security/cacerts:/data/misc/keychain/certs-added", 1);
  }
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
