// spotify_fake: the fake music service on a loopback address, for trying
// the hub by hand. Once it listens it prints the two environment settings
// that point the hub at it:
//   TX_SPOTIFY_ACCOUNTS=http://127.0.0.1:41234
//   TX_SPOTIFY_API=http://127.0.0.1:41234/v1
// then logs every request (method and path; the Web API's query too) with
// millisecond times. Each line on standard input changes how it answers
// (type "help").
//
//   spotify_fake [-addr 127.0.0.1] [-port N]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "testing/spotify/fake_spotify.h"

int main(int argc, char** argv) {
  tx::testing::FakeSpotifyOptions opt;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [](std::string_view, const char*) { return 0; });
  if (!ok) {
    std::fprintf(stderr, "usage: spotify_fake [-addr 127.0.0.1] [-port N]\n");
    return 2;
  }
  opt.on_request = [](const tx::testing::HttpSeen& seen) {
    // Sign-in queries and token forms stay out of the log.
    std::string shown = seen.target;
    if (!tx::StartsWith(shown, "/v1/")) shown = shown.substr(0, shown.find('?'));
    fmt::print("{} <- {} {}\n", tx::testing::Stamp(), seen.method, shown);
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeSpotify::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "spotify_fake: %s\n", fake.error().message().c_str());
    return 1;
  }
  fmt::print("{}", (*fake)->EnvLines());
  std::fflush(stdout);
  return tx::testing::RunFakeTool(fmt::format("fake Spotify on {} (Client ID {})",
                                              (*fake)->AccountsBase(), tx::testing::kFakeClientID),
                                  [&](const std::string& line) { return (*fake)->Apply(line); });
}
