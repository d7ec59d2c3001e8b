// Runs the tarnixhub program on a loopback port with a temporary data folder
// and talks to it over HTTP. Meant to run inside an isolated network
// namespace (the test runner provides one).
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/test_client.h"
#include "base/json.h"
#include "base/strings.h"
#include "testing/program/hub_program.h"

extern char** environ;

namespace tx {
namespace {

using api::testclient::Answer;
using api::testclient::Call;
using std::chrono::steady_clock;

// One run of the program with its output streams captured.
class Hub {
 public:
  explicit Hub(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> all = {TARNIXHUB};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program ends by _exit with its hub's threads alive, by design; a
    // thread-checking build is told not to count them as leaks.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TSAN_OPTIONS=")) env_text.emplace_back(*e);
    }
    const char* tsan = getenv("TSAN_OPTIONS");
    env_text.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + " " : "") +
                       "report_thread_leaks=0");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, TARNIXHUB, &fa, nullptr, argv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Hub() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_fd_);
    close(err_fd_);
  }

  // Reads output until `done` holds for standard output or the program
  // ends; gives up after a minute. Returns whether `done` held.
  bool ReadUntil(const std::function<bool(const std::string&)>& done) {
    auto limit = steady_clock::now() + testing::kEventuallyLimit;
    while (!done(out_)) {
      if (steady_clock::now() > limit) return false;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (poll(fds, 2, 100) < 0) return false;
      bool open = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
          open = true;
          continue;
        }
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        if (n > 0) {
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
          open = true;
        }
      }
      if (!open) return done(out_);
    }
    return true;
  }

  // Waits (up to a minute) for the program to end; returns its exit status,
  // or -1 when it did not end in time.
  int Wait() {
    ReadUntil([](const std::string&) { return false; });  // to the end of its output
    EXPECT_TRUE(testing::Eventually(
        [&] {
          int st = 0;
          if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          }
          return status_ >= 0;
        },
        "the program to end"));
    return status_;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int status_ = -1;
  std::string out_, err_;
};

std::string TempDir() {
  char tmpl[] = "/tmp/tx-hub-test-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// The code of the last "Pairing code for NAME:   123 456" block.
std::string LastCode(const std::string& out) {
  size_t at = out.rfind("Pairing code for ");
  if (at == std::string::npos) return "";
  size_t colon = out.find(":   ", at);
  size_t nl = out.find('\n', colon);
  if (colon == std::string::npos || nl == std::string::npos) return "";
  std::string code = out.substr(colon + 4, nl - colon - 4);
  std::erase(code, ' ');
  return code;
}

TEST(EntryTest, ServesPairsAndQuits) {
  std::string dir = TempDir();
  int port = testing::FreeLoopbackPort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  Hub hub({"-data", dir, "-listen=" + listen, "-open=false"});
  ASSERT_TRUE(hub.ReadUntil([](const std::string& out) {
    return out.find("Closing it stops the hub.\n") != std::string::npos;
  })) << hub.out()
      << hub.err();

  // The banner.
  EXPECT_EQ(hub.out(),
            "Tarnix hub " TX_VERSION "\nData:     " + dir +
                "/hub.json\nOn this computer:  " + "http://localhost:" + std::to_string(port) +
                "/\n\nKeep this window open (minimize it). Closing it stops the hub.\n");

  // JSON answers.
  Answer info = Call(port, "GET", "/api/v1/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.headers["cache-control"], "no-store");
  EXPECT_EQ(info.headers["content-type"], "application/json");
  ASSERT_FALSE(info.body.empty());
  EXPECT_EQ(info.body.back(), '\n');
  EXPECT_EQ(info.json()["owner"], true);
  EXPECT_EQ(info.json()["canQuit"], true);
  EXPECT_EQ(info.json()["version"], TX_VERSION);

  // Another host name from loopback is not the owner.
  Answer rebound =
      Call(port, "GET", "/api/v1/info", {{"Host", "evil.example:" + std::to_string(port)}});
  EXPECT_EQ(rebound.json()["owner"], false);
  EXPECT_EQ(rebound.json()["paired"], false);

  // The other areas' handlers answer through the frame.
  Answer devices = Call(port, "GET", "/api/v1/devices");
  EXPECT_EQ(devices.status, 200) << devices.body;
  EXPECT_EQ(devices.headers["cache-control"], "no-store");

  Answer del = Call(port, "DELETE", "/api/v1/devices");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers["allow"], "GET, HEAD, POST");

  // An unpaired page of an allowed origin (the hub's own page by name).
  const std::string name_host = "hub.example:" + std::to_string(port);
  std::map<std::string, std::string> remote = {{"Host", name_host},
                                               {"Origin", "http://" + name_host}};
  Answer unpaired = Call(port, "GET", "/api/v1/devices", remote);
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(unpaired.json()["error"], "not paired with this hub");

  Answer foreign = Call(port, "GET", "/api/v1/info", {{"Origin", "http://192.168.1.50:3000"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json()["error"],
            "http://192.168.1.50:3000 is not allowed to use this hub. On the hub's own screen, "
            "open Setup and add it under allowed websites.");

  // Pairing: the code shows on the hub's output only.
  Answer start = Call(port, "POST", "/api/v1/pair/start", remote, R"({"name":"Test phone"})");
  EXPECT_EQ(start.status, 200);
  EXPECT_FALSE(start.json().contains("code"));
  ASSERT_TRUE(hub.ReadUntil([](const std::string& out) {
    return out.find("(valid 5 minutes)\n\n") != std::string::npos;
  })) << hub.out();
  EXPECT_NE(hub.out().find("\n  Pairing code for Test phone:   "), std::string::npos);
  std::string code = LastCode(hub.out());
  ASSERT_EQ(code.size(), 6u) << hub.out();
  Answer paired =
      Call(port, "POST", "/api/v1/pair", remote, Json{{"code", code}, {"name", "Phone"}}.dump());
  ASSERT_EQ(paired.status, 200) << paired.body;
  std::string secret = paired.json()["token"];
  ASSERT_EQ(secret.size(), 43u);

  auto with = [&](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> h = {{"Host", name_host}};
    h.insert(extra.begin(), extra.end());
    return h;
  };
  EXPECT_EQ(Call(port, "GET", "/api/v1/pair/pending", with({})).status, 401);
  EXPECT_EQ(Call(port, "GET", "/api/v1/pair/pending", with({{"Authorization", "Bearer " + secret}}))
                .status,
            200);
  EXPECT_EQ(Call(port, "GET", "/api/v1/pair/pending?token=" + secret, with({})).status, 200);
  Answer settings =
      Call(port, "GET", "/api/v1/settings", with({{"Authorization", "Bearer " + secret}}));
  EXPECT_EQ(settings.status, 403);
  EXPECT_EQ(settings.json()["error"], "only the hub's own screen can change this");

  // An open event stream of the app ends as soon as its token is removed.
  int stream = api::testclient::Dial(port);
  ASSERT_GE(stream, 0);
  api::testclient::SendAll(stream, "GET /api/v1/events?token=" + secret +
                                       " HTTP/1.1\r\nHost: " + name_host + "\r\n\r\n");
  std::string opened = api::testclient::ReadUntil(stream, "event: snapshot");
  ASSERT_NE(opened.find("event: snapshot"), std::string::npos) << opened;
  std::string id = paired.json()["id"];
  EXPECT_EQ(Call(port, "DELETE", "/api/v1/tokens/" + id).status, 200);
  std::string all = opened;
  while (!all.ends_with("\r\n0\r\n\r\n")) {
    std::string more = api::testclient::ReadUntil(stream, "0\r\n\r\n");
    if (more.empty()) break;
    all += more;
  }
  EXPECT_TRUE(all.ends_with("\r\n0\r\n\r\n")) << all;
  close(stream);
  EXPECT_EQ(Call(port, "GET", "/api/v1/pair/pending?token=" + secret, with({})).status, 401);

  // Five wrong codes, sent at once, cancel the code; then no new code.
  size_t before = hub.out().size();
  ASSERT_EQ(Call(port, "POST", "/api/v1/pair/start", remote).status, 200);
  ASSERT_TRUE(hub.ReadUntil([before](const std::string& out) {
    return out.find("(valid 5 minutes)\n\n", before) != std::string::npos;
  }));
  std::string second = LastCode(hub.out());
  std::string wrong = second == "000000" ? "111111" : "000000";
  std::vector<int> statuses(5);
  {
    std::vector<std::jthread> guesses;
    for (int i = 0; i < 5; ++i) {
      guesses.emplace_back([&, i] {
        statuses[i] =
            Call(port, "POST", "/api/v1/pair", remote, Json{{"code", wrong}}.dump()).status;
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(5, 401));
  EXPECT_EQ(Call(port, "POST", "/api/v1/pair", remote, Json{{"code", second}}.dump()).status, 401);
  Answer paused = Call(port, "POST", "/api/v1/pair/start", remote);
  EXPECT_EQ(paused.status, 429);
  EXPECT_EQ(paused.json()["error"], "too many wrong codes; try again in a minute");

  // A second hub on the same port gives way.
  Hub again({"-data", dir, "-listen=" + listen, "-open=false"});
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(again.out(), listen + " is busy - the hub is probably already running.\n");

  // Quit from the owner's screen ends the process with status 0.
  EXPECT_EQ(Call(port, "POST", "/api/v1/hub/quit").status, 200);
  EXPECT_EQ(hub.Wait(), 0);
  // Nothing went wrong on the way (sanitizer builds report here too).
  EXPECT_EQ(hub.err().find("WARNING"), std::string::npos) << hub.err();
  EXPECT_EQ(hub.err().find("ERROR"), std::string::npos) << hub.err();

  // The log names what happened but never a code.
  std::string log_path = dir + "/hub.log";
  struct stat st {};
  ASSERT_EQ(stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log;
  {
    FILE* f = fopen(log_path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) log.append(buf, n);
    fclose(f);
  }
  EXPECT_NE(log.find("pairing code cancelled after 5 wrong tries"), std::string::npos) << log;
  EXPECT_NE(log.find("quit from the app"), std::string::npos) << log;
  EXPECT_EQ(log.find(code), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(EntryTest, StartFailures) {
  // A flag that does not exist: usage on standard error, status 2.
  Hub bad({"-bogus"});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.err().find("flag provided but not defined: -bogus\n"), std::string::npos);
  EXPECT_NE(bad.err().find("Usage of tarnixhub:\n"), std::string::npos);
  EXPECT_EQ(bad.out(), "");

  // A listen address that is not HOST:PORT: the flag's own text, status 2.
  Hub nonsense({"-listen", "nonsense", "-open=false"});
  EXPECT_EQ(nonsense.Wait(), 2);
  EXPECT_TRUE(nonsense.err().starts_with("-listen: expected HOST:PORT, e.g. 127.0.0.1:8765\n"))
      << nonsense.err();
  EXPECT_EQ(nonsense.out(), "");

  // A data folder below a plain file cannot be made or used: status 1.
  std::string dir = TempDir();
  std::string file = dir + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  Hub unusable({"-data", file + "/data",
                "-listen=127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), "-open=false"});
  EXPECT_EQ(unusable.Wait(), 1);
  EXPECT_TRUE(unusable.err().starts_with("Tarnix can't use its data folder " + file + "/data: "))
      << unusable.err();
  EXPECT_NE(unusable.err().find("can't use data folder " + file + "/data: "), std::string::npos);
  EXPECT_EQ(unusable.out(), "");
  std::filesystem::remove_all(dir);
}

// Two addresses of this computer that are not loopback ones, put on "lo"
// for the test and taken off again. Only inside a network namespace that
// has no interface but "lo" (the test runner's), so the machine's own
// interfaces are never touched.
class ExtraAddresses {
 public:
  ExtraAddresses() {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return;
    bool only_lo = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
      only_lo = only_lo && std::string_view(n->if_name) == "lo";
    }
    if_freenameindex(names);
    if (!only_lo) return;
    for (const char* a : kAddresses) {
      if (!Ip("add", a)) return;
      added_.push_back(a);
    }
  }
  ~ExtraAddresses() {
    for (const std::string& a : added_) Ip("del", a);
  }
  bool ok() const { return added_.size() == 2; }

  static constexpr const char* kAddresses[2] = {"10.251.0.1", "10.251.0.2"};

 private:
  static bool Ip(const std::string& verb, const std::string& address) {
    std::string cmd = "ip addr " + verb + " " + address + "/32 dev lo 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  std::vector<std::string> added_;
};

// One request to 127.0.0.1:port sent from the local address `source`.
Answer CallFrom(const std::string& source, int port, const std::string& target,
                const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    close(fd);
    return {};
  }
  api::testclient::SendAll(
      fd, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  std::string raw = api::testclient::ReadUntil(fd, "");
  close(fd);
  return api::testclient::ParseAnswer(raw);
}

// Wrong pairing codes cool down the address that typed them; a phone at
// another address still gets a code and pairs meanwhile.
TEST(EntryTest, PairingCoolDownIsPerAddress) {
  ExtraAddresses addresses;
  if (!addresses.ok()) GTEST_SKIP() << "needs a network namespace of its own with only lo";
  const std::string guesser = ExtraAddresses::kAddresses[0];
  const std::string phone = ExtraAddresses::kAddresses[1];
  testing::HubProgram hub(TARNIXHUB);
  ASSERT_TRUE(hub.Up()) << hub.Output();
  const int port = hub.port();
  auto code_after = [&](size_t from) {
    std::string code;
    testing::Eventually([&] {
      std::string out = hub.Output();
      code = out.size() > from ? LastCode(out.substr(from)) : "";
      return code.size() == 6;
    });
    return code;
  };

  ASSERT_EQ(CallFrom(guesser, port, "/api/v1/pair/start", R"({"name":"Guesser"})").status, 200);
  std::string first = code_after(0);
  ASSERT_EQ(first.size(), 6u) << hub.Output();
  std::string wrong = first == "000000" ? "111111" : "000000";
  std::vector<int> statuses(5);
  {
    std::vector<std::jthread> guesses;
    for (int i = 0; i < 5; ++i) {
      guesses.emplace_back([&, i] {
        statuses[i] = CallFrom(guesser, port, "/api/v1/pair", Json{{"code", wrong}}.dump()).status;
      });
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(5, 401));
  Answer cooling = CallFrom(guesser, port, "/api/v1/pair/start", "");
  EXPECT_EQ(cooling.status, 429);
  EXPECT_EQ(cooling.json()["error"], "too many wrong codes; try again in a minute");

  size_t before = hub.Output().size();
  ASSERT_EQ(CallFrom(phone, port, "/api/v1/pair/start", R"({"name":"Phone"})").status, 200);
  std::string second = code_after(before);
  ASSERT_EQ(second.size(), 6u) << hub.Output();
  Answer paired =
      CallFrom(phone, port, "/api/v1/pair", Json{{"code", second}, {"name", "Phone"}}.dump());
  EXPECT_EQ(paired.status, 200) << paired.body;
  EXPECT_EQ(paired.json()["token"].get<std::string>().size(), 43u);
}

}  // namespace
}  // namespace tx
