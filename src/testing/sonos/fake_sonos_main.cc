// fake_sonos: a fake Sonos speaker on a loopback address, for trying the hub
// by hand. Logs every request (SOAPACTION, headers and body) with
// millisecond times; each line on standard input is a change on the device
// side (type "help").
//
//   fake_sonos [-addr 127.0.0.3] [-port 1400] [-model play3|playbar|connectamp] [-ssdp PORT]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "testing/sonos/fake_sonos.h"

int main(int argc, char** argv) {
  tx::testing::FakeSonosOptions opt;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char* value) {
                                          if (value == nullptr) return 0;
                                          if (flag == "-model") {
                                            opt.model = value;
                                            return 2;
                                          }
                                          if (flag == "-ssdp") {
                                            opt.ssdp = true;
                                            opt.ssdp_port = std::atoi(value);
                                            return 2;
                                          }
                                          return 0;
                                        });
  if (!ok) {
    std::fprintf(stderr,
                 "usage: fake_sonos [-addr 127.0.0.3] [-port 1400] "
                 "[-model play3|playbar|connectamp] [-ssdp PORT]\n");
    return 2;
  }
  opt.on_request = [](const tx::testing::HttpSeen& seen) {
    fmt::print("{} <- {}\n", tx::testing::Stamp(), seen.Text());
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeSonos::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_sonos: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::string banner = fmt::format("fake Sonos {} on {}:{}", opt.model, opt.addr, (*fake)->port());
  if (opt.ssdp) banner += fmt::format(" (SSDP on udp {})", (*fake)->ssdp_port());
  return tx::testing::RunFakeTool(banner,
                                  [&](const std::string& line) { return (*fake)->Apply(line); });
}
