// The hub program started from tests: on a free loopback port with a data
// folder of its own, its standard output and error kept in a file there.
// Ending it (SIGKILL) fails the test when that output holds a sanitizer's
// report.
//
// Thread safety: a HubProgram belongs to the test's thread.
#ifndef TX_TESTING_PROGRAM_HUB_PROGRAM_H_
#define TX_TESTING_PROGRAM_HUB_PROGRAM_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/test_client.h"
#include "base/json.h"
#include "testing/eventually.h"

namespace tx::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, outside the range the
// kernel gives outgoing connections. Thread-safe.
int FreeLoopbackPort();

// A TCP connection to ip:port from `from` ("" for any source), or -1.
// `rcvbuf` > 0 sets a small receive buffer first. Thread-safe.
int Connect(const std::string& ip, int port, const std::string& from = "", int rcvbuf = 0);
// Whether the peer has closed `fd` (a read gives end of file or an error);
// data that comes first is read and dropped.
bool PeerClosed(int fd);
// Raises this process's descriptor limit to its hard limit (a program
// started afterwards inherits it).
void MoreDescriptors();

class HubProgram {
 public:
  // Starts `program` with "-data", "-listen=127.0.0.1:PORT", "-open=false"
  // and `extra` flags, in this process's environment.
  explicit HubProgram(const std::string& program, std::vector<std::string> extra = {});
  // The same on the given loopback port.
  HubProgram(const std::string& program, std::vector<std::string> extra, int port);
  ~HubProgram();
  HubProgram(const HubProgram&) = delete;
  HubProgram& operator=(const HubProgram&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }

  // Ends the program and starts it again on the same data folder and port.
  void Restart();
  // Waits (up to 20 s, in real time) for the program to end by itself;
  // returns its exit status, or -1 when it did not end normally in time.
  int Wait();

  // Everything the program wrote to its standard output and error so far.
  std::string Output() const;
  // Waits until GET /api/v1/info answers 200; a failure shows the output.
  ::testing::AssertionResult Up() const;
  // One request as the owner (from 127.0.0.1 with "Host: localhost:PORT").
  api::testclient::Answer Call(const std::string& method, const std::string& target,
                               const std::string& body = "") const;
  // The device record `id` of GET /api/v1/devices, or an empty object.
  Json DeviceRecord(const std::string& id) const;
  // The program's thread count now (0 when it is not running).
  int Threads() const;
  // Whether the program runs a network search now (one per driver thread
  // for a while), as GET /api/v1/devices reports it.
  bool Searching() const;
  // The thread count taken while no network search runs, or 0 when one ran
  // before or after the count.
  int ThreadsOutsideSearch() const;
  // A memory figure of the program's /proc status in KiB ("VmHWM" for its
  // peak resident memory, "VmRSS"), or -1 when it cannot be read.
  long StatusKiB(const std::string& key) const;
  // The text of a file in the data folder ("" when it cannot be read).
  std::string DataFile(const std::string& name) const;

 private:
  void Spawn();
  void End();

  std::string program_;
  std::string dir_;
  int port_ = 0;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace tx::testing

#endif  // TX_TESTING_PROGRAM_HUB_PROGRAM_H_
