/*
 * Fakes one title search service over HTTP for tests. Start binds an httplib server on a loopback
 * host, routes the kind's search path to Handle and runs the listener on its own thread. Handle
 * records each request and then, under mu_, lets mode_ decide the answer: slow holds the request
 * on cv_, down and error give status 500, and garbage gives text that is not JSON. Otherwise the
 * body comes from SetAnswer, then from a fixture file named by the query slug, then an empty
 * result. SetMode and the destructor notify cv_ so held handlers check again, and kDown and
 * destruction stop the server for good.
 */
#include "testing/lookup/fake_lookup.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "base/fs.h"
#include "base/strings.h"
#include "testing/wait_limit.h"

#ifndef TX_LOOKUP_TESTDATA
#error "TX_LOOKUP_TESTDATA must name the fixture folder"
#endif

namespace tx::testing {
namespace {

// Written with its parameter, as the real services do; that also keeps the
// server from compressing the fixtures.
constexpr char kJsonType[] = "application/json; charset=utf-8";

// "Dune: Part Two" gives "dune-part-two".
std::string Slug(std::string_view query) {
  // gap marks a run of dropped characters after kept text. A dash is written only before the next
  // kept character, so leading and trailing runs leave none and any inner run gives one dash: "
  // A.B  " gives "a-b", and an empty query gives "".
  std::string slug;
  bool gap = false;
  for (char c : AsciiLower(TrimSpace(query))) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = !slug.empty();
      continue;
    }
    if (gap) slug.push_back('-');
    gap = false;
    slug.push_back(c);
  }
  return slug;
}

}  // namespace

std::string LookupTestdata() { return TX_LOOKUP_TESTDATA; }

FakeTitleService::FakeTitleService(Kind kind, std::string host, std::string data_dir)
    : kind_(kind),
      host_(std::move(host)),
      data_dir_(std::move(data_dir)),
      server_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<FakeTitleService>> FakeTitleService::Start(Kind kind, std::string host,
                                                                  int port, std::string data_dir) {
  if (!StartsWith(host, "127.")) return Fail(Errorf("{} is not a loopback address", host));
  std::unique_ptr<FakeTitleService> s(
      new FakeTitleService(kind, std::move(host), std::move(data_dir)));
  s->server_->set_keep_alive_max_count(1);
  s->server_->Get(kind == Kind::kFilms ? "/search" : "/search/shows",
                  [svc = s.get()](const httplib::Request& req, httplib::Response& res) {
                    svc->Handle(req, res);
                  });
  if (port == 0) {
    // With port 0 the server picks a free port and returns it, or a value of zero or less when
    // binding fails.
    s->port_ = s->server_->bind_to_any_port(s->host_);
    if (s->port_ <= 0) return Fail(Errorf("can't listen on {}", s->host_));
  } else {
    if (!s->server_->bind_to_port(s->host_, port)) {
      return Fail(Errorf("can't listen on {}:{}", s->host_, port));
    }
    s->port_ = port;
  }
  httplib::Server* server = s->server_.get();
  s->listener_ = std::jthread([server] { server->listen_after_bind(); });
  // Stopping works only once the server runs; connections already queue.
  auto limit = std::chrono::steady_clock::now() + kEventuallyLimit;
  while (!server->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return s;
}

FakeTitleService::~FakeTitleService() {
  {
    // stopping_ is set and notified before the server stops, so no handler is left waiting on cv_
    // while the server stops and the listener is joined.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  StopListening();
}

void FakeTitleService::StopListening() {
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeTitleService::Address() const {
  return fmt::format("http://{}:{}{}", host_, port_,
                     kind_ == Kind::kFilms ? "/search" : "/search/shows");
}

void FakeTitleService::SetMode(Mode mode) {
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
  }
  cv_.notify_all();
  // The listener is never restarted, so later modes cannot bring the service back.
  if (mode == Mode::kDown) StopListening();
}

void FakeTitleService::SetAnswer(std::string query, std::string body) {
  std::lock_guard lock(mu_);
  // Handle lowers the query the same way, and a repeated query replaces the earlier body.
  answers_[AsciiLower(query)] = std::move(body);
}

std::vector<FakeTitleService::Request> FakeTitleService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int FakeTitleService::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void FakeTitleService::Handle(const httplib::Request& req, httplib::Response& res) {
  Request seen;
  seen.path = req.path;
  size_t mark = req.target.find('?');
  if (mark != std::string::npos) seen.query = req.target.substr(mark + 1);
  for (const auto& [key, value] : req.params) seen.params[key] = value;
  seen.user_agent = req.get_header_value("User-Agent");
  // A missing parameter gives an empty query, whose slug is "", so the fixture looked up is
  // "itunes-.json" or "tvmaze-.json".
  std::string query = seen.params[kind_ == Kind::kFilms ? "term" : "q"];

  std::unique_lock lock(mu_);
  requests_.push_back(seen);
  if (mode_ == Mode::kSlow) {
    held_++;
    // held_ stays counted while the request waits, so Held() shows it; after waking, the mode in
    // force at that moment chooses the answer.
    cv_.wait(lock, [this] { return stopping_ || mode_ != Mode::kSlow; });
    held_--;
  }
  if (stopping_ || mode_ == Mode::kDown || mode_ == Mode::kError) {
    res.status = 500;
    res.set_content("{\"error\":\"the service is unwell\"}", kJsonType);
    return;
  }
  if (mode_ == Mode::kGarbage) {
    res.set_content("<html>not JSON", kJsonType);
    return;
  }
  std::string body;
  if (auto it = answers_.find(AsciiLower(query)); it != answers_.end()) {
    body = it->second;
  } else {
    // The lock is dropped before reading the file; only const members are used after this point.
    lock.unlock();
    std::string name =
        fmt::format("{}-{}.json", kind_ == Kind::kFilms ? "itunes" : "tvmaze", Slug(query));
    Result<std::string> file = fs::ReadFile(fs::Join(data_dir_, name));
    if (file) {
      body = std::move(*file);
    } else {
      body = kind_ == Kind::kFilms ? "{\"resultCount\":0,\"results\":[]}\n" : "[]\n";
    }
  }
  res.set_content(body, kJsonType);
}

Result<FakeLookup> FakeLookup::Start(std::string host, std::string data_dir) {
  FakeLookup fake;
  auto films = FakeTitleService::Start(FakeTitleService::Kind::kFilms, host, 0, data_dir);
  if (!films) return Fail(films.error());
  auto series = FakeTitleService::Start(FakeTitleService::Kind::kSeries, host, 0, data_dir);
  if (!series) return Fail(series.error());
  fake.films = std::move(*films);
  fake.series = std::move(*series);
  return fake;
}

void FakeLookup::ExportEnv() const {
  setenv("TX_LOOKUP_ITUNES", films->Address().c_str(), 1);
  setenv("TX_LOOKUP_TVMAZE", series->Address().c_str(), 1);
}

}  // namespace tx::testing
