// The shared HTTP side of the fake peers. See http_fake.h.
#include "testing/httpfake/http_fake.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>

#include <fmt/format.h>
#include <httplib.h>

#include "base/strings.h"
#include "testing/wait_limit.h"

namespace tx::testing {

// This is a linear scan with a case-insensitive compare. When a header repeats, only its first
// value is returned.
std::string HttpSeen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string HttpSeen::Text() const {
  std::string out = method + " " + target;
  for (const auto& [k, v] : headers) out += "\n  " + k + ": " + v;
  if (!body.empty()) out += "\n  " + body;
  return out;
}

HttpFake::HttpFake(std::string addr, Handler handler,
                   std::function<void(const HttpSeen&)> on_request)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      on_request_(std::move(on_request)),
      server_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<HttpFake>> HttpFake::Start(std::string addr, int port, Handler handler,
                                                  std::function<void(const HttpSeen&)> on_request,
                                                  bool own_namespace) {
  // The loopback check is only a textual prefix test on the address string.
  if (!own_namespace && !StartsWith(addr, "127.")) {
    return Fail(Errorf("{} is not a loopback address", addr));
  }
  // Uses plain new because the constructor is private to Start.
  std::unique_ptr<HttpFake> f(
      new HttpFake(std::move(addr), std::move(handler), std::move(on_request)));
  // Captures a raw pointer to the fake. The destructor calls Stop, which stops the server and
  // joins the listener thread before the members go away.
  auto serve = [raw = f.get()](const httplib::Request& req, httplib::Response& res) {
    raw->Serve(req, res);
  };
  f->server_->Get(".*", serve);
  f->server_->Post(".*", serve);
  f->server_->Put(".*", serve);
  // As a real server does, so that the connections it closed (left waiting
  // in the kernel) do not keep a program from taking the port after it.
  auto listen_fd = std::make_shared<socket_t>(INVALID_SOCKET);
  // Keeps the last socket the library hands to this callback, so its backlog can be raised once
  // binding is done.
  f->server_->set_socket_options([listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    *listen_fd = sock;
  });
  if (port == 0) {
    // With port 0 the library picks the port and returns it; a value of 0 or less means binding
    // failed.
    f->port_ = f->server_->bind_to_any_port(f->addr_);
    if (f->port_ <= 0) return Fail(Errorf("can't listen on {}", f->addr_));
  } else {
    if (!f->server_->bind_to_port(f->addr_, port)) {
      return Fail(Errorf("can't listen on {}:{}", f->addr_, port));
    }
    f->port_ = port;
  }
  // A real server's queue of connections not yet taken, not the library's
  // five: on a busy machine a burst of quick dials never finds it full
  // (a full queue leaves a dial unanswered).
  if (*listen_fd != INVALID_SOCKET) ::listen(*listen_fd, SOMAXCONN);
  httplib::Server* server = f->server_.get();
  // The listener thread runs the library's accept loop on the socket already bound above.
  f->listener_ = std::jthread([server] { server->listen_after_bind(); });
  // Stopping works only once the server runs; connections already queue.
  auto limit = std::chrono::steady_clock::now() + kEventuallyLimit;
  // Polls every millisecond, bounded by kEventuallyLimit. The fake is returned even if the server
  // has not yet reported running.
  while (!server->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f;
}

HttpFake::~HttpFake() { Stop(); }

// stopping_ is set under the lock before notifying, so a request held in Serve sees it and goes on
// to answer.
void HttpFake::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

// Steps run in a fixed order: log, on_request_, slow hold, reply delay, then the handler. A test
// can therefore see a request before its answer is released.
void HttpFake::Serve(const httplib::Request& req, httplib::Response& res) {
  HttpSeen seen;
  seen.method = req.method;
  seen.target = req.target;
  for (const auto& [k, v] : req.headers) {
    // The server's own notes about the connection are not headers.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    seen.headers.emplace_back(k, v);
  }
  seen.body = req.body;
  {
    std::unique_lock lock(mu_);
    seen_.push_back(seen);
    // Wakes AwaitRequests callers.
    cv_.notify_all();
  }
  // Runs outside mu_, so the callback may itself call Requests or other locked methods.
  if (on_request_) on_request_(seen);
  {
    std::unique_lock lock(mu_);
    if (slow_) {
      // held_ counts requests waiting here, which Held and AwaitHeld report. The notify lets
      // AwaitHeld see the increment.
      held_++;
      cv_.notify_all();
      cv_.wait(lock, [this] { return stopping_ || !slow_; });
      held_--;
    }
    // The delay ends early only when the fake stops; the request is answered either way.
    if (delay_ > Duration::zero()) cv_.wait_for(lock, delay_, [this] { return stopping_; });
  }
  // Runs without mu_, so a handler may take its own lock and call back into the fake.
  handler_(seen, req, res);
}

std::vector<HttpSeen> HttpFake::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool HttpFake::AwaitRequests(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

void HttpFake::SetSlow(bool slow) {
  {
    std::lock_guard lock(mu_);
    slow_ = slow;
  }
  cv_.notify_all();
}

void HttpFake::SetReplyDelay(Duration delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

int HttpFake::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool HttpFake::AwaitHeld(int n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

std::string Stamp() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  // tv_nsec / 1000000 is always 0 to 999, so it fits the three-digit field.
  return fmt::format("{:02}:{:02}:{:02}.{:03}", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000);
}

std::string ApplyDelayLine(const std::string& ms, const std::function<void(Duration)>& set) {
  int n = -1;
  auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), n);
  // The whole text must be digits. "300ms" and "" fail the end or error test, and "-5" parses but
  // fails n < 0.
  if (ec != std::errc() || end != ms.data() + ms.size() || n < 0) return "delay MS (0 or more)";
  set(std::chrono::milliseconds(n));
  return "delay " + std::to_string(n);
}

std::string EmptyObjects(size_t bytes) {
  std::string text = "[{}";
  text.reserve(std::max<size_t>(bytes, 4));
  while (text.size() + 4 <= bytes) text += ",{}";
  // For bytes 8: after "[{},{}" (6 characters), 8 > 7 adds one blank before "]". For bytes below 4
  // nothing is added, and the result is "[{}]".
  text.append(bytes > text.size() + 1 ? bytes - text.size() - 1 : 0, ' ');
  return text + "]";
}

int RunFakeTool(const std::string& banner, const std::function<std::string(std::string)>& apply) {
  // The signals are taken by sigwait below, never by another thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the input thread starts, so that thread inherits the mask and sigwait alone
  // receives the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  fmt::print("{} {}\n", Stamp(), banner);
  std::fflush(stdout);
  std::jthread input([&apply] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (TrimSpace(line).empty()) continue;
      fmt::print("{} {}\n", Stamp(), apply(std::string(TrimSpace(line))));
      std::fflush(stdout);
    }
  });
  int sig = 0;
  // Waits here even after standard input ends; only SIGINT or SIGTERM leads on to the exit.
  sigwait(&set, &sig);
  std::fflush(stdout);
  // _Exit skips destructors, so the jthread is never joined.
  std::_Exit(0);  // the input thread may still sit in a read
}

bool ParseToolFlags(int argc, char** argv, std::string* addr, int* port,
                    const std::function<int(std::string_view flag, const char* value)>& extra) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "--addr" is reduced to "-addr", so both spellings compare the same below.
    if (StartsWith(a, "--")) a.remove_prefix(1);
    // value is null for the last argument, so a trailing -addr or -port falls through to extra.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "-addr" && value) {
      *addr = value;
      ++i;
    } else if (a == "-port" && value) {
      *port = std::atoi(value);
      ++i;
    } else if (int took = extra(a, value); took > 0) {
      // took counts the flag itself, so taking one value means took is 2 and i moves one past the
      // value.
      i += took - 1;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace tx::testing
