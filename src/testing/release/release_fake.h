// A fake product web site for the hub's update routes: a cpp-httplib TLS
// server on a loopback address whose certificate is signed by a CA made for
// this run (its PEM file is what "SSL_CERT_FILE" should name). It serves,
// under "/app/", the release record "version.json", the Windows program
// "downloads/TarnixHub.exe" and the phone app's package
// "downloads/Tarnix-android.apk", each of a chosen size and first bytes,
// and logs every request.
//
// Each file can be served, answered 404, held until released ("slow"), cut
// short after half its bytes, or redirected to an http address.
//
// Thread safety: every method may be called from any thread while it runs.
#ifndef TX_TESTING_RELEASE_RELEASE_FAKE_H_
#define TX_TESTING_RELEASE_RELEASE_FAKE_H_

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "testing/wait_limit.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace tx::testing {

// The files of the site.
enum class SiteFile { kRecord, kProgram, kPackage };

// How a file is answered.
enum class FileMode {
  kServe,
  kNotFound,  // 404 Not Found
  kSlow,      // held until SetMode moves it on or the fake stops
  kCut,       // Content-Length of the whole file, then the connection closes halfway
  kRedirect,  // 302 to the same path on an http address
};

// What the site publishes.
struct Published {
  std::string version = "2.0.0";
  std::string released = "2030-01-02";
  std::string notes = "Faster.";
  // The record's "sha256": "auto" for the program's own hash, "" for none,
  // anything else as written.
  std::string sha256 = "auto";
  size_t program_size = 5 << 20;
  std::string program_start = "MZ";
  size_t package_size = 200 << 10;
  std::string package_start = "PK";
  // Sent as the record instead of the above when not empty.
  std::string raw_record;
  // Served as the program instead of the size and start above when not
  // empty.
  std::string program_bytes;
};

class ReleaseFake {
 public:
  // Listens on `addr` (a 127.x address) at `port` (0: any free one); the
  // CA's PEM file is written into `dir`.
  static Result<std::unique_ptr<ReleaseFake>> Start(const std::string& addr, const std::string& dir,
                                                    int port = 0);
  ~ReleaseFake();

  // "https://ADDR:PORT/app/", the value for "TX_UPDATE_SITE".
  std::string Base() const;
  const std::string& CAFile() const { return ca_file_; }

  void Publish(Published p);
  void SetMode(SiteFile file, FileMode mode);
  // The bytes served as the program and the package right now.
  std::string Program() const;
  std::string Package() const;
  // "GET /app/version.json?h=1.2.0" for every request so far, oldest first.
  std::vector<std::string> Requests() const;
  // Requests of a path (without query) so far.
  size_t Count(const std::string& path) const;
  // Waits (bounded, in real time) until `n` requests are held by kSlow.
  bool AwaitHeld(int n, Duration limit = kEventuallyLimit) const;

  // One line of the command-line tool: "version V", "sha256 auto|none|HEX",
  // "program SIZE [START]", "program-file PATH" (serve that file's bytes),
  // "package SIZE [START]",
  // "mode record|program|package serve|404|slow|cut|redirect", "log".
  // Returns what to print.
  std::string Apply(const std::string& line);

  void Stop();

 private:
  ReleaseFake() = default;
  void Serve(const httplib::Request& req, httplib::Response& res);
  // The program's bytes; mu_ held.
  std::string ProgramLocked() const;

  std::string addr_;
  int port_ = 0;
  std::string ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::jthread listener_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Published pub_;                  // guarded by mu_
  FileMode modes_[3] = {};         // guarded by mu_
  std::vector<std::string> seen_;  // guarded by mu_
  int held_ = 0;                   // guarded by mu_
  bool stopping_ = false;          // guarded by mu_
};

}  // namespace tx::testing

#endif  // TX_TESTING_RELEASE_RELEASE_FAKE_H_
