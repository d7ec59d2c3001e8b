// fake_wiz: a fake WiZ bulb or smart plug on a loopback address, for trying
// the hub by hand. Logs every datagram it receives and every answer with
// millisecond times; each line on standard input is a change on the device
// side (type "help"), and "delay MS" makes every answer that late. The
// port is the devices' fixed one: run one fake per 127.0.0.x address.
//
//   fake_wiz [-addr 127.0.0.2] [-port 38899] [-socket]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"
#include "testing/httpfake/http_fake.h"
#include "testing/wiz/fake_wiz.h"

int main(int argc, char** argv) {
  tx::testing::FakeWizOptions opt;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char*) {
                                          if (flag != "-socket") return 0;
                                          opt.socket = true;
                                          return 1;
                                        });
  if (!ok) {
    std::fprintf(stderr, "usage: fake_wiz [-addr 127.0.0.2] [-port 38899] [-socket]\n");
    return 2;
  }
  if (!tx::StartsWith(opt.addr, "127.")) {
    std::fprintf(stderr, "fake_wiz listens on loopback addresses only (127.x.x.x)\n");
    return 2;
  }
  opt.on_log = [](const std::string& line) {
    fmt::print("{} {}\n", tx::testing::Stamp(), line);
    std::fflush(stdout);
  };
  auto fake = tx::testing::FakeWiz::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_wiz: %s\n", fake.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake WiZ {} on {}:{}", (*fake)->module(), opt.addr, (*fake)->port()),
      [&](const std::string& line) {
        // "delay MS" is the tool's own line; the rest change the bulb.
        if (tx::StartsWith(line, "delay ")) {
          return tx::testing::ApplyDelayLine(line.substr(6),
                                             [&](tx::Duration d) { (*fake)->SetReplyDelay(d); });
        }
        return (*fake)->Apply(line);
      });
}
