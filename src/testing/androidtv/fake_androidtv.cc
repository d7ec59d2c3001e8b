// fake_androidtv: a fake Android TV in developer mode (a debug-bridge
// daemon) on a loopback address, for trying the hub by hand. Logs every
// OPEN (and each key check and prompt) with millisecond times. Each line on
// standard input is a change on the TV's side:
//
//   awake on|off            app PACKAGE/ACTIVITY
//   volume LEVEL MAX        volume fixed (a set volume is not followed)
//   prompt ask|accept|refuse|silent|stall
//   allow | refuse          (answers the "Allow debugging?" prompt)
//   forget                  (forgets every allowed key)
//   stall on|off            (the handshake never ends: an ignored AUTH every 4 s)
//   endless on|off          (every command's output never ends)
//
//   fake_androidtv [-addr 127.0.0.2] [-port 5555]
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "testing/androidtv/fake_adbd.h"

namespace {

std::string Stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000);
}

void Say(const std::string& line) {
  std::printf("%s %s\n", Stamp().c_str(), line.c_str());
  std::fflush(stdout);
}

int Usage() {
  std::fprintf(stderr, "usage: fake_androidtv [-addr 127.0.0.2] [-port 5555]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tx::testing::FakeAdbdOptions opt;
  opt.port = 5555;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if ((a == "-addr" || a == "--addr") && has_value) {
      opt.addr = argv[++i];
    } else if ((a == "-port" || a == "--port") && has_value) {
      opt.port = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (opt.addr.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "fake_androidtv listens on loopback addresses only (127.x.x.x)\n");
    return 2;
  }
  opt.on_log = Say;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = tx::testing::FakeAdbd::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_androidtv: %s\n", fake.error().message().c_str());
    return 1;
  }
  Say(fmt::format("fake Android TV (debug bridge) on {}; type changes on standard input",
                  (*fake)->address()));
  // Standard input may close early (a background run); the fake then
  // serves until it is told to stop.
  std::thread([f = fake->get()] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      tx::Status s = f->Apply(line);
      Say(s ? "changed: " + line : "can't: " + s.error().message());
    }
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  (*fake)->Stop();
  return 0;
}
