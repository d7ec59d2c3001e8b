// Fake title services for tests: the film search and the series search,
// each a small HTTP server on a loopback address that answers with fixture
// JSON.
//
// A service answers the query it is sent ("term" for films, "q" for series)
// with, in this order of preference: a body given with SetAnswer for that
// query, the file "<itunes|tvmaze>-<query slug>.json" of its data folder
// (the slug is the lower-case query with every run of other characters than
// letters and digits made one "-"), or an empty answer. Modes make it fail:
// down (nothing listens any more), error (status 500), garbage (status 200
// with text that is not JSON) and slow (the answer is held until the mode
// changes or the service stops).
//
// Thread safety: every method may be called from any thread while the
// service runs.
#ifndef TX_TESTING_LOOKUP_FAKE_LOOKUP_H_
#define TX_TESTING_LOOKUP_FAKE_LOOKUP_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tx::testing {

// The folder of the fixture answers kept with this fake.
std::string LookupTestdata();

class FakeTitleService {
 public:
  enum class Kind {
    kFilms,   // answers GET /search like the iTunes Search service
    kSeries,  // answers GET /search/shows like TVmaze
  };
  enum class Mode { kOk, kDown, kError, kGarbage, kSlow };

  // One request as the service saw it.
  struct Request {
    std::string path;
    std::string query;  // the raw query text after "?"
    std::map<std::string, std::string> params;
    std::string user_agent;
  };

  // Starts a service on `host` (a 127.x address) and `port` (0 for any free
  // one), answering from the files in `data_dir`. Fails when the address
  // cannot be bound.
  static Result<std::unique_ptr<FakeTitleService>> Start(Kind kind, std::string host = "127.0.0.1",
                                                         int port = 0,
                                                         std::string data_dir = LookupTestdata());
  ~FakeTitleService();

  // The search address the hub uses, such as "http://127.0.0.1:4711/search".
  std::string Address() const;

  // Changes how the service answers from now on. Leaving kSlow releases the
  // held requests, which then answer in the new mode. kDown stops the
  // listener for good.
  void SetMode(Mode mode);
  // Answers `query` (compared ignoring ASCII case) with `body`.
  void SetAnswer(std::string query, std::string body);

  // The requests received so far, oldest first.
  std::vector<Request> Requests() const;
  // The number of requests held by the slow mode right now.
  int Held() const;

 private:
  FakeTitleService(Kind kind, std::string host, std::string data_dir);
  void Handle(const httplib::Request& req, httplib::Response& res);
  void StopListening();

  const Kind kind_;
  const std::string host_;
  const std::string data_dir_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::jthread listener_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kOk;                       // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  int held_ = 0;                                // guarded by mu_
  std::map<std::string, std::string> answers_;  // by lower-case query; guarded by mu_
  std::vector<Request> requests_;               // guarded by mu_
};

// Both services, ready to point the hub at.
struct FakeLookup {
  std::unique_ptr<FakeTitleService> films;
  std::unique_ptr<FakeTitleService> series;

  // Starts both on `host` with any free ports.
  static Result<FakeLookup> Start(std::string host = "127.0.0.1",
                                  std::string data_dir = LookupTestdata());
  // Sets "TX_LOOKUP_ITUNES" and "TX_LOOKUP_TVMAZE" to the two addresses.
  // Call it while no other thread reads the environment.
  void ExportEnv() const;
};

}  // namespace tx::testing

#endif  // TX_TESTING_LOOKUP_FAKE_LOOKUP_H_
