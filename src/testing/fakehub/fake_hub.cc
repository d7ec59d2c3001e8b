/*
 * Serves a fake hub over an HttpFake. Start builds the FakeHub, gives HttpFake a handler that
 * sends every request to Answer, and only then stores the server under mu_. Answer, the setters
 * and the waits share mu_ and cv_. An obeyed quit starts quitting_, which stops the server and
 * then sets let_go_ for AwaitPortFree. The destructor first sets closing_ so no new quit starts,
 * then joins that thread, then drops the server.
 */
#include "testing/fakehub/fake_hub.h"

#include <httplib.h>

#include "base/json.h"
#include "base/strings.h"

namespace tx::testing {

FakeHub::FakeHub(std::string version, bool obey_quit)
    : version_(std::move(version)), obey_quit_(obey_quit) {}

Result<std::unique_ptr<FakeHub>> FakeHub::Start(
    const std::string& addr, int port, std::string version, bool obey_quit,
    std::function<void(const std::string& request)> on_request) {
  std::unique_ptr<FakeHub> hub(new FakeHub(std::move(version), obey_quit));
  auto http = HttpFake::Start(
      addr, port,
      [raw = hub.get()](const HttpSeen& seen, const httplib::Request&, httplib::Response& res) {
        raw->Answer(seen, res);
      },
      on_request
          ? [on_request](const HttpSeen& seen) { on_request(seen.method + " " + seen.target); }
          : std::function<void(const HttpSeen&)>());
  if (!http) return Fail(http.error());
  {
    std::lock_guard lock(hub->mu_);  // its answers already read it
    hub->http_ = std::move(*http);
  }
  return hub;
}

FakeHub::~FakeHub() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;  // no quit starts from here on
  }
  if (quitting_.joinable()) quitting_.join();
  http_.reset();
}

void FakeHub::Answer(const HttpSeen& seen, httplib::Response& res) {
  std::lock_guard lock(mu_);
  // The query is cut off before matching, so "/api/v1/info?x=1" still matches. Every other method
  // or path gets the 404 below.
  std::string path = seen.target.substr(0, seen.target.find('?'));
  if (seen.method == "GET" && path == "/api/v1/info") {
    res.set_content(json::Write(Json{{"name", "Tarnix"}, {"version", version_}}) + "\n",
                    "application/json");
    return;
  }
  if (seen.method == "POST" && path == "/api/v1/hub/quit") {
    res.set_content("{\"ok\":true}\n", "application/json");
    // quit_ lets only the first obeyed request start the thread; later quit requests are answered
    // but change nothing.
    if (obey_quit_ && !quit_ && !closing_) {
      quit_ = true;
      // Stopping waits for this answer to be sent, so it runs elsewhere.
      quitting_ = std::jthread([this, http = http_.get()] {
        http->Stop();
        std::lock_guard lock(mu_);
        let_go_ = true;
        cv_.notify_all();
      });
    }
    return;
  }
  res.status = 404;
  res.set_content("{\"error\":\"not found\"}\n", "application/json");
}

void FakeHub::SetVersion(std::string version) {
  std::lock_guard lock(mu_);
  version_ = std::move(version);
}

void FakeHub::SetObeyQuit(bool obey) {
  std::lock_guard lock(mu_);
  obey_quit_ = obey;
}

std::vector<std::string> FakeHub::Requests() const {
  std::vector<std::string> out;
  for (const HttpSeen& seen : http_->Requests()) out.push_back(seen.method + " " + seen.target);
  return out;
}

bool FakeHub::Quit() const {
  std::lock_guard lock(mu_);
  return quit_;
}

bool FakeHub::AwaitPortFree(Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return let_go_; });
}

std::string FakeHub::Apply(const std::string& line) {
  std::vector<std::string> words = Split(TrimSpace(line), " ");
  // For example, "quit obey" sets obey_quit_ and echoes the line, while "quit maybe" falls through
  // to the usage text.
  if (words.size() == 2 && words[0] == "version") {
    SetVersion(words[1]);
    return "version " + words[1];
  }
  if (words.size() == 2 && words[0] == "quit" && (words[1] == "obey" || words[1] == "ignore")) {
    SetObeyQuit(words[1] == "obey");
    return "quit " + words[1];
  }
  if (words.size() == 1 && words[0] == "log") return Join(Requests(), "\n");
  return "unknown: version V | quit obey|ignore | log";
}

}  // namespace tx::testing
