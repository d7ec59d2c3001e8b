// fake_kodi: a fake Kodi on a loopback address, for trying the hub by hand.
// Logs every request (raw body and Authorization header) with millisecond
// times; each line on standard input is a change on the device side (type
// "help").
//
//   fake_kodi [-addr 127.0.0.3] [-port 8080] [-user NAME -password WORD]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/kodi/fake_kodi.h"

int main(int argc, char** argv) {
  tx::testing::FakeKodiOptions opt;
  opt.port = 8080;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char* value) {
                                          if (!value) return 0;
                                          if (flag == "-user") {
                                            opt.user = value;
                                          } else if (flag == "-password") {
                                            opt.password = value;
                                          } else {
                                            return 0;
                                          }
                                          return 2;
                                        });
  if (!ok) {
    std::fprintf(stderr,
                 "usage: fake_kodi [-addr 127.0.0.3] [-port 8080] [-user NAME -password WORD]\n");
    return 2;
  }
  opt.on_request = [](const tx::testing::HttpSeen& seen) {
    fmt::print("{} <- {}\n", tx::testing::Stamp(), seen.body);
    std::string auth = seen.Header("Authorization");
    if (!auth.empty()) fmt::print("{}    Authorization: {}\n", tx::testing::Stamp(), auth);
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeKodi::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_kodi: %s\n", fake.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(fmt::format("fake Kodi on {}:{}{}", opt.addr, (*fake)->port(),
                                              opt.user.empty() ? "" : " (with a login)"),
                                  [&](const std::string& line) { return (*fake)->Apply(line); });
}
