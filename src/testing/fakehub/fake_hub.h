// A fake running hub for the single-instance and install code: an HTTP
// server on a loopback address whose GET /api/v1/info reports a chosen
// version and whose POST /api/v1/hub/quit is obeyed (answered, then the
// port is let go) or ignored (answered, and it keeps serving). Every request
// is logged.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_TESTING_FAKEHUB_FAKE_HUB_H_
#define TX_TESTING_FAKEHUB_FAKE_HUB_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/httpfake/http_fake.h"
#include "testing/wait_limit.h"

namespace tx::testing {

class FakeHub {
 public:
  // Listens on `addr` (a 127.x address) at `port` (0: any free one) and
  // reports `version`; a quit request is obeyed when `obey_quit`.
  // `on_request`, when set, sees "GET /api/v1/info" for each request.
  static Result<std::unique_ptr<FakeHub>> Start(
      const std::string& addr, int port, std::string version, bool obey_quit = true,
      std::function<void(const std::string& request)> on_request = nullptr);
  ~FakeHub();

  int port() const { return http_->port(); }

  void SetVersion(std::string version);
  void SetObeyQuit(bool obey);
  // "GET /api/v1/info" for every request so far, oldest first.
  std::vector<std::string> Requests() const;
  // Whether it obeyed a quit request; it lets go of its port right after.
  bool Quit() const;
  // Waits (bounded, in real time) until the port has been let go.
  bool AwaitPortFree(Duration limit = kEventuallyLimit) const;

  // One line of the command-line tool: "version V", "quit obey|ignore",
  // "log". Returns what to print.
  std::string Apply(const std::string& line);

 private:
  FakeHub(std::string version, bool obey_quit);
  void Answer(const HttpSeen& seen, httplib::Response& res);

  std::unique_ptr<HttpFake> http_;  // set once by Start, under mu_
  std::jthread quitting_;           // lets go of the port once a quit is answered

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string version_;   // guarded by mu_
  bool obey_quit_;        // guarded by mu_
  bool quit_ = false;     // guarded by mu_
  bool let_go_ = false;   // guarded by mu_
  bool closing_ = false;  // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_FAKEHUB_FAKE_HUB_H_
