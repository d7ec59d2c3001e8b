// fake_lgtv: a fake LG webOS TV on a loopback address, for trying the hub by
// hand. Logs every frame it receives with millisecond times, and takes one
// device-side change per line on standard input (it ends on Ctrl-C):
//   allow               answer a pairing that waits on the prompt
//   prompt | autoallow  pairings wait for "allow" / are allowed at once
//   refuse              refuse pairings and keys
//   volume N [muted]    set the volume (and the mute state)
//   app ID              set the foreground app
//   drop                close every connection
//   huge on|off         an 8 MiB message before every register answer
//   off | on            stop / start listening (the TV in standby / back)
//
//   fake_lgtv [-addr 127.0.0.2] [-port 3000] [-tlsport 3001]
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/httpfake/http_fake.h"
#include "testing/lgtv/fake_tv.h"

namespace {

using tx::testing::FakeTV;

// Carries out one line; the text to print.
std::string Apply(FakeTV& tv, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "allow") {
    tv.Allow();
  } else if (cmd == "prompt") {
    tv.SetPairingAnswer(FakeTV::Answer::kPrompt);
  } else if (cmd == "autoallow") {
    tv.SetPairingAnswer(FakeTV::Answer::kRegistered);
  } else if (cmd == "refuse") {
    tv.SetPairingAnswer(FakeTV::Answer::kError);
    tv.SetKnownKeyAnswer(FakeTV::Answer::kError);
  } else if (cmd == "volume") {
    int level = 0;
    std::string muted;
    in >> level >> muted;
    tv.SetVolume(level, muted == "muted");
  } else if (cmd == "app") {
    std::string id;
    in >> id;
    tv.SetForeground(id);
  } else if (cmd == "huge") {
    std::string on;
    in >> on;
    tv.SetRegisterPrelude(on == "on" ? std::vector<std::string>{FakeTV::HugeMessage()}
                                     : std::vector<std::string>{});
  } else if (cmd == "drop") {
    tv.CloseConnections();
  } else if (cmd == "off") {
    tv.StopListening();
  } else if (cmd == "on") {
    if (auto s = tv.Listen(); !s) return "can't listen: " + s.error().message();
  } else {
    return "unknown command: " + cmd;
  }
  return "did: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  tx::testing::FakeTVOptions opt;
  opt.ws_port = 3000;
  opt.wss_port = 3001;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.ws_port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag != "-tlsport" || !value) return 0;
                                          opt.wss_port = std::atoi(value);
                                          return 2;
                                        });
  if (!ok || opt.addr.rfind("127.", 0) != 0) {
    std::fprintf(stderr,
                 "usage: fake_lgtv [-addr 127.0.0.2] [-port 3000] [-tlsport 3001] "
                 "(loopback addresses only)\n");
    return 2;
  }
  opt.on_log = [](const std::string& line) {
    fmt::print("{} {}\n", tx::testing::Stamp(), line);
    std::fflush(stdout);
  };
  auto tv = FakeTV::Start(opt);
  if (!tv) {
    std::fprintf(stderr, "fake_lgtv: %s\n", tv.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake TV on {} ws:{} wss:{}", opt.addr, (*tv)->ws_port(), (*tv)->wss_port()),
      [&](const std::string& line) { return Apply(**tv, line); });
}
