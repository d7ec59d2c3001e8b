// fake_samsungtv: a fake Samsung TV on a loopback address, for trying the
// hub by hand. Logs every request and frame it receives with millisecond
// times, and takes one device-side change per line on standard input:
//   verdict connect|notoken|timeout|unauthorized|none|prompt
//                        how the next channels are answered
//   allow                answer the channels waiting on the prompt
//   token T              the token the TV issues
//   power on|standby|-   the REST answer's PowerState ("-": none)
//   mac M | mac -        the REST answer's wifiMac ("-": as captured)
//   network wired|wireless|-
//                        the REST answer's networkType ("-": as captured, wired)
//   model M              the captured REST answer (UE43LS003, UE48JU6400, UN55KU6290)
//   status N [reason]    answer REST requests with this status
//   apps 2|3|huge        the captured installed-apps answer, or 2 MiB of
//                        empty objects
//   drop                 close every connection
//   off | on             stop / start listening (the TV away / back)
// It ends on Ctrl-C.
//
//   fake_samsungtv [-addr 127.0.0.2] [-port 8001] [-tlsport 8002]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "testing/httpfake/http_fake.h"
#include "testing/samsungtv/fake_tv.h"

namespace {

using tx::testing::FakeSamsungTV;

// Carries out one line; false for a line it does not know.
bool Apply(FakeSamsungTV& tv, const std::string& line) {
  static const std::map<std::string, FakeSamsungTV::Verdict> kVerdicts = {
      {"connect", FakeSamsungTV::Verdict::kConnect},
      {"notoken", FakeSamsungTV::Verdict::kConnectNoToken},
      {"timeout", FakeSamsungTV::Verdict::kTimeOut},
      {"unauthorized", FakeSamsungTV::Verdict::kUnauthorized},
      {"none", FakeSamsungTV::Verdict::kNone},
      {"prompt", FakeSamsungTV::Verdict::kPrompt},
  };
  std::istringstream in(line);
  std::string cmd, arg;
  in >> cmd >> arg;
  auto value = [&]() -> std::optional<std::string> {
    if (arg == "-" || arg.empty()) return std::nullopt;
    return arg;
  };
  if (cmd == "verdict" && kVerdicts.contains(arg)) {
    tv.SetVerdict(kVerdicts.at(arg));
  } else if (cmd == "allow") {
    tv.Allow();
  } else if (cmd == "token" && !arg.empty()) {
    tv.SetToken(arg);
  } else if (cmd == "power") {
    tv.SetPowerState(value());
  } else if (cmd == "mac") {
    tv.SetWifiMac(value());
  } else if (cmd == "network") {
    tv.SetNetworkType(value());
  } else if (cmd == "model") {
    return bool(tv.UseModel(arg));
  } else if (cmd == "status") {
    std::string reason;
    std::getline(in >> std::ws, reason);
    tv.SetStatus(std::atoi(arg.c_str()), reason.empty() ? "Error" : reason);
  } else if (cmd == "apps") {
    return bool(tv.UseApps(arg == "huge" ? "huge"
                           : arg == "3"  ? "ed-installedApp-get-3apps"
                                         : "ed-installedApp-get"));
  } else if (cmd == "drop") {
    tv.CloseConnections();
  } else if (cmd == "off") {
    tv.StopListening();
  } else if (cmd == "on") {
    return bool(tv.Listen());
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  tx::testing::FakeSamsungTVOptions opt;
  opt.port = 8001;
  opt.tls_port = 8002;
  bool ok = tx::testing::ParseToolFlags(argc, argv, &opt.addr, &opt.port,
                                        [&](std::string_view flag, const char* value) {
                                          if (flag != "-tlsport" || !value) return 0;
                                          opt.tls_port = std::atoi(value);
                                          return 2;
                                        });
  if (!ok || opt.addr.rfind("127.", 0) != 0) {
    std::fprintf(stderr,
                 "usage: fake_samsungtv [-addr 127.0.0.2] [-port 8001] [-tlsport 8002] "
                 "(loopback addresses only)\n");
    return 2;
  }
  opt.on_log = [](const std::string& line) {
    fmt::print("{} {}\n", tx::testing::Stamp(), line);
    std::fflush(stdout);
  };
  auto tv = FakeSamsungTV::Start(opt);
  if (!tv) {
    std::fprintf(stderr, "fake_samsungtv: %s\n", tv.error().message().c_str());
    return 1;
  }
  return tx::testing::RunFakeTool(
      fmt::format("fake Samsung TV on {} rest and ws:{} wss:{}", opt.addr, (*tv)->port(),
                  (*tv)->tls_port()),
      [&](const std::string& line) { return (Apply(**tv, line) ? "did: " : "can't do: ") + line; });
}
