// fake_shelly: a fake Shelly on a loopback address, for trying the hub by
// hand. Serves one of the device dumps in the fixtures folder and logs every
// request (raw target and headers) with millisecond times; each line on
// standard input is a change on the device side (type "help").
//
//   fake_shelly [-addr 127.0.0.2] [-port 80] [-fixture FILE]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/shelly/fake_shelly.h"

int main(int argc, char** argv) {
  tx::testing::FakeShellyOptions opt;
  opt.port = 80;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag != "-fixture" || !value) return 0;
                                          opt.fixture = value;
                                          return 2;
                                        });
  if (!ok) {
    std::fprintf(stderr, "usage: fake_shelly [-addr 127.0.0.2] [-port 80] [-fixture FILE]\n");
    std::fprintf(stderr, "fixtures in %s\n", tx::testing::ShellyFixtures().c_str());
    return 2;
  }
  opt.on_request = [](const tx::testing::HttpSeen& seen) {
    fmt::print("{} <- {}\n", tx::testing::Stamp(), seen.Text());
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeShelly::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_shelly: %s\n", fake.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake Shelly {} on {}:{}", opt.fixture, opt.addr, (*fake)->port()),
      [&](const std::string& line) { return (*fake)->Apply(line); });
}
