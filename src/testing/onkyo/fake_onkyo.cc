// fake_onkyo: a fake eISCP receiver on a loopback address, for trying the
// hub by hand. Logs every message it receives with millisecond times.
//
//   fake_onkyo -addr 127.0.0.2 -port 60128 [-model TX-NR676E] [-udp]
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "testing/onkyo/fake_receiver.h"

namespace {

std::string Stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000);
}

int Usage() {
  std::fprintf(stderr, "usage: fake_onkyo [-addr 127.0.0.2] [-port 60128] [-model NAME] [-udp]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tx::testing::FakeReceiverOptions opt;
  opt.port = 60128;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if ((a == "-addr" || a == "--addr") && has_value) {
      opt.addr = argv[++i];
    } else if ((a == "-port" || a == "--port") && has_value) {
      opt.port = std::atoi(argv[++i]);
    } else if ((a == "-model" || a == "--model") && has_value) {
      opt.model = argv[++i];
    } else if (a == "-udp" || a == "--udp") {
      opt.udp = true;
    } else {
      return Usage();
    }
  }
  if (opt.addr.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "fake_onkyo listens on loopback addresses only (127.x.x.x)\n");
    return 2;
  }
  opt.on_message = [](const std::string& m) {
    std::printf("%s <- %s\n", Stamp().c_str(), m.c_str());
    std::fflush(stdout);
  };
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto fake = tx::testing::FakeReceiver::Start(opt);
  if (!fake) {
    std::fprintf(stderr, "fake_onkyo: %s\n", fake.error().message().c_str());
    return 1;
  }
  std::printf("%s fake receiver %s on %s:%d%s\n", Stamp().c_str(), opt.model.c_str(),
              opt.addr.c_str(), (*fake)->port(), opt.udp ? " (and UDP discovery)" : "");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*fake)->Stop();
  return 0;
}
