// Starts the real tarnixhub as a child process with its own data folder,
// waits for its port, reads its resident memory and stops it.
//
// Thread safety: a HubProcess is used by one thread; Kill may also be
// called from a watchdog thread.
#ifndef TX_BENCH_HUB_PROCESS_H_
#define TX_BENCH_HUB_PROCESS_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/error.h"
#include "bench/client.h"

namespace tx::bench {

struct StartTimes {
  std::chrono::nanoseconds accepting{};  // start to the first accepted connection
  std::chrono::nanoseconds answering{};  // start to the first answer of GET /api/v1/info
};

class HubProcess {
 public:
  HubProcess(std::string binary, std::string data_dir, std::string addr, int port)
      : binary_(std::move(binary)), data_(std::move(data_dir)), addr_(addr), port_(port) {}
  ~HubProcess() { Stop(); }
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;

  // Starts the process and waits (up to `limit`) until it answers.
  Result<StartTimes> Start(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL after a few seconds; waits for the process.
  void Stop();
  // SIGKILL without waiting (for a watchdog).
  void Kill();

  pid_t pid() const { return pid_; }
  bool Running();
  // A number of /proc/PID/status: kB for "VmRSS", "VmHWM", "RssAnon" and
  // "RssFile", a count for "Threads"; -1 when unknown.
  long StatusKB(const std::string& field) const;
  // The CPU time the process has used so far (user and system, all its
  // threads, in clock ticks of 10 ms or less); -1 when unknown.
  std::chrono::nanoseconds CpuTime() const;
  // The last lines of the process's standard output and error.
  std::string Tail(size_t bytes = 2000) const;

 private:
  std::string binary_, data_, addr_;
  int port_;
  std::atomic<pid_t> pid_{-1};
};

}  // namespace tx::bench

#endif  // TX_BENCH_HUB_PROCESS_H_
