// release_fake: a fake product web site on a loopback address, for trying
// the hub's update routes by hand. Prints the CA file to trust and the base
// address, logs every request, and takes a change per line on standard
// input ("mode program cut", "version 2.1.0", "log"; see release_fake.h).
//
//   release_fake [-addr 127.0.0.60] [-port 0] [-dir /tmp]
//   then run the hub with SSL_CERT_FILE=CA and TX_UPDATE_SITE=BASE.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "testing/httpfake/http_fake.h"
#include "testing/release/release_fake.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.60";
  std::string dir = "/tmp";
  int port = 0;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &addr, &port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag != "-dir" || !value) return 0;
                                          dir = value;
                                          return 2;
                                        });
  if (!ok) {
    std::fprintf(stderr, "usage: release_fake [-addr 127.0.0.60] [-port 0] [-dir /tmp]\n");
    return 2;
  }
  auto fake = tx::testing::ReleaseFake::Start(addr, dir, port);
  if (!fake) {
    std::fprintf(stderr, "release_fake: %s\n", fake.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake release site\nSSL_CERT_FILE={}\nTX_UPDATE_SITE={}", (*fake)->CAFile(),
                  (*fake)->Base()),
      [&](const std::string& line) { return (*fake)->Apply(line); });
}
