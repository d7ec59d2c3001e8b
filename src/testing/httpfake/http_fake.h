// The HTTP side shared by the fake device peers that speak HTTP (Roku,
// Kodi): a cpp-httplib server on a loopback address that logs every request
// as it arrived (method, raw target, headers, body), can hold every answer
// ("slow") until told otherwise, and hands each request to the fake's own
// handler. Also the small loop of the fakes' command-line tools.
//
// Thread safety: every method may be called from any thread while the
// server runs.
#ifndef TX_TESTING_HTTPFAKE_HTTP_FAKE_H_
#define TX_TESTING_HTTPFAKE_HTTP_FAKE_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/wait_limit.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tx::testing {

// One request as the fake received it.
struct HttpSeen {
  std::string method;
  std::string target;  // raw, as sent: "/keypress/Lit_%25C3%25A9"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (any case), or "".
  std::string Header(std::string_view name) const;
  // "POST /jsonrpc" and the headers and body on lines of their own.
  std::string Text() const;
};

class HttpFake {
 public:
  // Answers one request; `seen` is what was logged for it.
  using Handler =
      std::function<void(const HttpSeen& seen, const httplib::Request&, httplib::Response&)>;

  // Listens on `addr` (a 127.x address, or with `own_namespace` any address,
  // for a test that gave it to a network namespace of its own) and `port`
  // (0: any free one) and serves GET, POST and PUT of every path through
  // `handler`. `on_request`, when set, sees every request once it is logged.
  static Result<std::unique_ptr<HttpFake>> Start(std::string addr, int port, Handler handler,
                                                 std::function<void(const HttpSeen&)> on_request,
                                                 bool own_namespace = false);
  ~HttpFake();

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

  // Every request so far, oldest first.
  std::vector<HttpSeen> Requests() const;
  // Waits in real time (bounded) until at least n requests arrived.
  bool AwaitRequests(size_t n, Duration limit = kEventuallyLimit) const;
  // While slow, every answer is held until slow is turned off or the fake
  // stops (then the handler answers as usual).
  void SetSlow(bool slow);
  // Every answer waits this long first (0: none), after any slow hold.
  void SetReplyDelay(Duration delay);
  // Requests held right now.
  int Held() const;
  // Waits until at least n requests are held.
  bool AwaitHeld(int n, Duration limit = kEventuallyLimit) const;

  // Releases the held requests and stops listening; called by the destructor.
  void Stop();

 private:
  HttpFake(std::string addr, Handler handler, std::function<void(const HttpSeen&)> on_request);
  void Serve(const httplib::Request& req, httplib::Response& res);

  const std::string addr_;
  const Handler handler_;
  const std::function<void(const HttpSeen&)> on_request_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::jthread listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpSeen> seen_;  // guarded by mu_
  bool slow_ = false;           // guarded by mu_
  Duration delay_{};            // guarded by mu_
  bool stopping_ = false;       // guarded by mu_
  int held_ = 0;                // guarded by mu_
};

// The loop of a fake's command-line tool: prints `banner`, then hands each
// line of standard input to `apply` and prints its answer; once the input
// ends, waits for SIGINT or SIGTERM. Returns the exit status.
// The fake tools' input line "delay MS": calls set with the delay the text
// ms gives and returns the line to log ("delay 300", or how to write it).
std::string ApplyDelayLine(const std::string& ms, const std::function<void(Duration)>& set);

int RunFakeTool(const std::string& banner, const std::function<std::string(std::string)>& apply);

// A log line's time of day with milliseconds, "07:17:33.012".
std::string Stamp();

// A JSON list of empty objects, "[{},{}]", `bytes` long (blanks before the
// closing bracket fill it up; never shorter than "[{}]"): the text that
// costs a JSON reader the most per byte. The fakes answer with it to show
// the hub's bounds.
std::string EmptyObjects(size_t bytes);

// "-addr A -port N" style flags of the tools (also with "--"). Returns false
// for an unknown flag; `extra` handles the tool's own flags (returns the
// number of arguments it took, 0 for not its own).
bool ParseToolFlags(int argc, char** argv, std::string* addr, int* port,
                    const std::function<int(std::string_view flag, const char* value)>& extra);

}  // namespace tx::testing

#endif  // TX_TESTING_HTTPFAKE_HTTP_FAKE_H_
