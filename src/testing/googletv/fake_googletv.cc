// fake_googletv: a fake Google TV on a loopback address, for trying the hub
// by hand: its remote service and its pairing service, and with -mdns an
// mDNS responder on the loopback's multicast group that announces it (run
// it in a namespace whose loopback carries multicast). Logs what arrives
// with millisecond times; each line on standard input is a change on the
// TV's side (type "help").
//
//   fake_googletv [-addr 127.0.0.2] [-name "Living Room TV"] [-tls12] [-mdns]
//                 [-ping SECONDS]
// -ping makes it ping every remote connection on that timer, as real TVs do
// (one that drops remotes whose answers stop).
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "testing/googletv/fake_mdns.h"
#include "testing/googletv/fake_tv.h"
#include "testing/httpfake/http_fake.h"

int main(int argc, char** argv) {
  tx::testing::FakeTVOptions opt;
  opt.remote_port = 6466;
  opt.pairing_port = 6467;
  std::string name = "Living Room TV";
  bool mdns = false;
  std::string ping_every;
  int unused_port = 0;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &unused_port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag == "-tls12") {
                                            opt.tls_version = 12;
                                            return 1;
                                          }
                                          if (flag == "-mdns") {
                                            mdns = true;
                                            return 1;
                                          }
                                          if (flag == "-ping" && value != nullptr) {
                                            ping_every = value;
                                            return 2;
                                          }
                                          if (flag == "-name" && value != nullptr) {
                                            name = value;
                                            return 2;
                                          }
                                          return 0;
                                        });
  if (!ok) {
    std::fprintf(stderr,
                 "usage: fake_googletv [-addr 127.0.0.2] [-name NAME] [-tls12] [-mdns] "
                 "[-ping SECONDS]\n");
    return 2;
  }
  auto log = [](const std::string& line) {
    fmt::print("{} {}\n", tx::testing::Stamp(), line);
    std::fflush(stdout);
  };
  opt.on_log = log;
  auto tv = tx::testing::FakeTV::Start(opt);
  if (!tv) {
    std::fprintf(stderr, "fake_googletv: %s\n", tv.error().message().c_str());
    return 1;
  }
  if (!ping_every.empty()) log((*tv)->Apply("ping every " + ping_every));
  std::unique_ptr<tx::testing::FakeMdns> responder;
  if (mdns) {
    tx::testing::FakeMdnsOptions m;
    m.group = true;
    m.tvs = {{name, "Android.local", opt.addr}};
    m.on_log = log;
    auto started = tx::testing::FakeMdns::Start(m);
    if (!started) {
      std::fprintf(stderr, "fake_googletv: %s\n", started.error().message().c_str());
      return 1;
    }
    responder = std::move(*started);
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake Google TV {} on {}: remote {}, pairing {}, TLS up to 1.{}{}",
                  tx::Quote(name), opt.addr, (*tv)->remote_port(), (*tv)->pairing_port(),
                  opt.tls_version % 10, mdns ? ", announced by mDNS" : ""),
      [&](const std::string& line) { return (*tv)->Apply(line); });
}
