// Host-name resolution for systems that keep no resolver file (phones,
// Windows): the process asks public DNS resolvers itself, taking them in
// turn, one per connection.
//
// Thread safety: FallbackResolver may be used from any thread; the turn is
// one atomic counter. InstallFallbackResolver runs once at start-up.
#ifndef TX_APP_RESOLVER_H_
#define TX_APP_RESOLVER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tx::app {

// The four public resolvers, "ip:port".
const std::vector<std::string>& PublicResolvers();

class FallbackResolver {
 public:
  // `servers` are "ip:port" entries (IPv4); every look-up is bounded by
  // `timeout` besides the context.
  explicit FallbackResolver(std::vector<std::string> servers = PublicResolvers(),
                            Duration timeout = 3s);

  // The IPv4 addresses of `host` in answer order; an IPv4 literal is its
  // own answer. Errors: "lookup NAME: no such host", a time-out, a bad
  // answer.
  Result<std::vector<std::string>> Lookup(const Context& ctx, std::string_view host);

  // The server of the next connection: the entry at (counter after one
  // increment) modulo the number of entries, so the first look-up goes to
  // the second entry.
  std::string NextServer();

 private:
  Result<std::vector<std::string>> Ask(const Context& ctx, const std::string& server,
                                       std::string_view host);

  const std::vector<std::string> servers_;
  const Duration timeout_;
  std::atomic<uint32_t> counter_{0};
};

// True when the resolver file cannot be read for its status (missing).
bool NoResolverFile(const std::string& path);

// Start-up networking fixes: the phone's certificate folders for TLS, and
// the fallback resolver when `resolv_conf` is missing (also installed as the
// HTTP client's resolver). Returns whether the fallback was installed.
bool FixNetworking(const std::string& resolv_conf = "/etc/resolv.conf");

// The installed fallback resolver, or null while the system resolves names.
FallbackResolver* InstalledResolver();

// Reads the IPv4 addresses from a DNS answer to the query with `id`.
Result<std::vector<std::string>> ParseAnswer(std::string_view packet, uint16_t id,
                                             std::string_view name);

}  // namespace tx::app

#endif  // TX_APP_RESOLVER_H_
