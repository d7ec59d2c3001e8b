// fake_hub: a fake running hub on a loopback address, for trying the
// single-instance rules by hand: it reports a version on /api/v1/info and
// obeys or ignores /api/v1/hub/quit, printing each request it gets. Takes "version V", "quit
// obey|ignore" and "log" on standard input.
//
//   fake_hub [-addr 127.0.0.1] [-port 8765] [-version 1.0] [-ignore-quit]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/fakehub/fake_hub.h"
#include "testing/httpfake/http_fake.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1";
  std::string version = "1.0";
  int port = 8765;
  bool obey = true;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &addr, &port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag == "-ignore-quit") {
                                            obey = false;
                                            return 1;
                                          }
                                          if (flag != "-version" || !value) return 0;
                                          version = value;
                                          return 2;
                                        });
  if (!ok) {
    std::fprintf(stderr,
                 "usage: fake_hub [-addr 127.0.0.1] [-port 8765] [-version 1.0] [-ignore-quit]\n");
    return 2;
  }
  auto hub = tx::testing::FakeHub::Start(addr, port, version, obey, [](const std::string& request) {
    std::printf("%s %s\n", tx::testing::Stamp().c_str(), request.c_str());
    std::fflush(stdout);
  });
  if (!hub) {
    std::fprintf(stderr, "fake_hub: %s\n", hub.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake hub {} on {}:{}", version, addr, (*hub)->port()),
      [&](const std::string& line) { return (*hub)->Apply(line); });
}
