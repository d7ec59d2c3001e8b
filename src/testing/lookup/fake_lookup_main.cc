// lookup_fake: runs the fake film and series services until it is ended
// with SIGINT or SIGTERM, for end-to-end tests of the hub.
//
//   lookup_fake [--host 127.0.0.1] [--itunes-port N] [--tvmaze-port N]
//               [--itunes MODE] [--tvmaze MODE] [--data DIR]
//
// MODE is ok, down, error, garbage or slow. Once both services listen, it
// prints the two environment settings that point the hub at them:
//   TX_LOOKUP_ITUNES=http://127.0.0.1:41234/search
//   TX_LOOKUP_TVMAZE=http://127.0.0.1:41235/search/shows
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/numbers.h"
#include "testing/lookup/fake_lookup.h"

namespace {

using tx::testing::FakeTitleService;

std::optional<FakeTitleService::Mode> ParseMode(std::string_view s) {
  if (s == "ok") return FakeTitleService::Mode::kOk;
  if (s == "down") return FakeTitleService::Mode::kDown;
  if (s == "error") return FakeTitleService::Mode::kError;
  if (s == "garbage") return FakeTitleService::Mode::kGarbage;
  if (s == "slow") return FakeTitleService::Mode::kSlow;
  return std::nullopt;
}

int Usage() {
  fmt::print(stderr,
             "usage: lookup_fake [--host 127.0.0.1] [--itunes-port N] [--tvmaze-port N]\n"
             "                   [--itunes MODE] [--tvmaze MODE] [--data DIR]\n"
             "MODE: ok, down, error, garbage or slow\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string data = tx::testing::LookupTestdata();
  int ports[2] = {0, 0};
  FakeTitleService::Mode modes[2] = {FakeTitleService::Mode::kOk, FakeTitleService::Mode::kOk};
  for (int i = 1; i < argc; i++) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string_view value = argv[++i];
    if (flag == "--host") {
      host = value;
    } else if (flag == "--data") {
      data = value;
    } else if (flag == "--itunes-port" || flag == "--tvmaze-port") {
      std::optional<int> port = tx::ParsePort(value);
      if (!port) return Usage();
      ports[flag == "--itunes-port" ? 0 : 1] = *port;
    } else if (flag == "--itunes" || flag == "--tvmaze") {
      std::optional<FakeTitleService::Mode> mode = ParseMode(value);
      if (!mode) return Usage();
      modes[flag == "--itunes" ? 0 : 1] = *mode;
    } else {
      return Usage();
    }
  }

  // Block the signals before any thread starts, so that sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  FakeTitleService::Kind kinds[2] = {FakeTitleService::Kind::kFilms,
                                     FakeTitleService::Kind::kSeries};
  std::unique_ptr<FakeTitleService> services[2];
  for (int i = 0; i < 2; i++) {
    auto s = FakeTitleService::Start(kinds[i], host, ports[i], data);
    if (!s) {
      fmt::print(stderr, "lookup_fake: {}\n", s.error().message());
      return 1;
    }
    services[i] = std::move(*s);
    services[i]->SetMode(modes[i]);
  }
  fmt::print("TX_LOOKUP_ITUNES={}\nTX_LOOKUP_TVMAZE={}\n", services[0]->Address(),
             services[1]->Address());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
