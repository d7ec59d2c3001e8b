// fake_onkyo: a fake eISCP receiver on a loopback address (or on a test
// namespace's 10.77.x.x address), for trying the hub by hand. Logs every message it receives with
// millisecond times.
//
//   fake_onkyo -addr 127.0.0.2 -port 60128 [-model TX-NR676E] [-udp] [-items N]
//
// -items N shows a TuneIn menu of N items whose pages it serves.
//
// Device-side changes, one a line on standard input:
//   push MSG          sends the eISCP message MSG (say "MVL1E") to the hub
//   set CODE VALUE    sets the state of a code ("set MVL 28"); later
//                     queries and commands of that code start from it
//   delay MS          holds every later answer back by MS milliseconds
//   script CMD [R...] answers the command CMD (exactly as received) with
//                     the messages R instead of the default; none: ignores it
//   list N [silent]   shows a TuneIn menu of N items (silent: its pages are
//                     not answered); the hub sees it at its next NLTQSTN
//   silent            reads and answers nothing more, closing nothing (a
//                     receiver gone from the network)
//   answer            reads and answers again after "silent"
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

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

void Say(const std::string& line) {
  std::printf("%s %s\n", Stamp().c_str(), line.c_str());
  std::fflush(stdout);
}

// Carries out one line of standard input.
void Apply(tx::testing::FakeReceiver& fake, const std::string& line) {
  size_t cut = line.find(' ');
  std::string word = line.substr(0, cut);
  std::string rest = cut == std::string::npos ? "" : line.substr(cut + 1);
  if (word == "push" && !rest.empty()) {
    fake.Push(rest);
    Say("-> " + rest);
  } else if (word == "set" && rest.find(' ') != std::string::npos) {
    size_t sp = rest.find(' ');
    fake.Set(rest.substr(0, sp), rest.substr(sp + 1));
    Say("set " + rest);
  } else if (word == "delay" && !rest.empty() &&
             rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 7) {
    fake.SetReplyDelay(std::chrono::milliseconds(std::atoi(rest.c_str())));
    Say("delay " + rest + " ms");
  } else if (word == "script" && !rest.empty()) {
    std::vector<std::string> words;
    for (size_t at = 0; at < rest.size();) {
      size_t end = std::min(rest.find(' ', at), rest.size());
      if (end > at) words.push_back(rest.substr(at, end - at));
      at = end + 1;
    }
    std::string command = words.front();
    words.erase(words.begin());
    fake.Script(command, std::move(words));
    Say("script " + rest);
  } else if (word == "list" && !rest.empty()) {
    size_t sp = rest.find(' ');
    std::string count = rest.substr(0, sp);
    std::string how = sp == std::string::npos ? "" : rest.substr(sp + 1);
    if (count.size() > 4 || count.find_first_not_of("0123456789") != std::string::npos ||
        (!how.empty() && how != "silent")) {
      std::fprintf(stderr, "fake_onkyo: list N [silent]\n");
      return;
    }
    fake.ServeList(std::atoi(count.c_str()), how.empty());
    Say("list " + rest);
  } else if (line == "silent" || line == "answer") {
    fake.SetSilent(line == "silent");
    Say(line == "silent" ? "silent: reading and answering nothing" : "answering again");
  } else if (!line.empty()) {
    std::fprintf(stderr,
                 "fake_onkyo: unknown line \"%s\" (push MSG, set CODE VALUE, delay MS, "
                 "script CMD [REPLY...], list N [silent], silent, answer)\n",
                 line.c_str());
  }
}

// Reads standard input line by line until it ends or stop is asked.
void ReadLines(std::stop_token stop, tx::testing::FakeReceiver& fake) {
  std::string pending;
  char buf[512];
  while (!stop.stop_requested()) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
    if (got <= 0) return;
    pending.append(buf, static_cast<size_t>(got));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Apply(fake, line);
    }
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: fake_onkyo [-addr 127.0.0.2] [-port 60128] [-model NAME] [-udp] "
               "[-items N]\n");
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
    } else if ((a == "-items" || a == "--items") && has_value) {
      opt.list_items = std::atoi(argv[++i]);
    } else if (a == "-udp" || a == "--udp") {
      opt.udp = true;
    } else {
      return Usage();
    }
  }
  // Loopback, or the test networks that the tests' namespaces make.
  if (opt.addr.rfind("127.", 0) != 0 && opt.addr.rfind("10.77.", 0) != 0) {
    std::fprintf(stderr,
                 "fake_onkyo listens on loopback addresses (127.x.x.x) or in a test "
                 "namespace (10.77.x.x) only\n");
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
  std::jthread lines([&fake](std::stop_token stop) { ReadLines(stop, **fake); });
  int sig = 0;
  sigwait(&set, &sig);
  lines.request_stop();
  lines.join();
  (*fake)->Stop();
  return 0;
}
