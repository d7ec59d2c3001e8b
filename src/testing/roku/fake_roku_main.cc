// fake_roku: a fake Roku on a loopback address, for trying the hub by hand.
// Logs every request (raw target and headers) with millisecond times; each
// line on standard input is a change on the device side (type "help").
//
//   fake_roku [-addr 127.0.0.2] [-port 8060] [-stick]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/roku/fake_roku.h"

int main(int argc, char** argv) {
  tx::testing::FakeRokuOptions opt;
  opt.port = 8060;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char*) {
                                          if (flag != "-stick") return 0;
                                          opt.tv = false;
                                          return 1;
                                        });
  if (!ok) {
    std::fprintf(stderr, "usage: fake_roku [-addr 127.0.0.2] [-port 8060] [-stick]\n");
    return 2;
  }
  opt.on_request = [](const tx::testing::HttpSeen& seen) {
    fmt::print("{} <- {}\n", tx::testing::Stamp(), seen.Text());
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeRoku::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_roku: %s\n", fake.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake Roku {} on {}:{}", opt.tv ? "TV" : "Stick", opt.addr, (*fake)->port()),
      [&](const std::string& line) { return (*fake)->Apply(line); });
}
