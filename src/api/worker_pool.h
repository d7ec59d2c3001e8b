// The threads that run the HTTP server's handlers, in three lanes so that
// no kind of request can take the workers that another kind needs:
//
// - kGeneral: every request not named below (device commands, listings,
//   stream openings); up to `general` threads.
// - kOwner: requests from the hub's own computer and from connections that
//   proved a pairing (paired apps). They run on a general worker when one
//   is free, else on a small reserve of their own, so the hub's screen and
//   the household's phones always find a worker however busy the network
//   keeps the general lane.
// - kOutside: requests that wait on services outside the home (music, title
//   look-up, update check); up to `outside` threads, never more, so a hung
//   service holds only those.
//
// Threads are started as tasks need them and kept until Close. A task
// waiting for its lane's worker may be withdrawn (the server answers it
// itself when it waited too long); one that a free or newly started worker
// is about to take is not waiting, however busy the computer.
//
// Thread safety: Run and Withdraw from any thread; Close once, from outside
// the pool. No task runs under the pool's lock.
#ifndef TX_API_WORKER_POOL_H_
#define TX_API_WORKER_POOL_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tx::api {

// Threads of each lane at most.
struct WorkerLimits {
  int general = 32;  // threads of the general lane
  int owner = 8;     // the loopback reserve, besides the general lane
  int outside = 8;   // threads for requests that wait on outside services
};

class WorkerPool {
 public:
  enum class Lane { kGeneral = 0, kOwner = 1, kOutside = 2 };

  explicit WorkerPool(WorkerLimits limits = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues fn on `lane` (kOwner: on the general lane when it has a free
  // worker). Returns a ticket for Withdraw; 0 once the pool is closed (fn
  // is then dropped without running).
  uint64_t Run(Lane lane, std::function<void()> fn);
  // Takes back a task that waits because every worker of its lane is busy.
  // True when it was withdrawn: it never runs (it is dropped here, outside
  // the lock). False once it started or a free worker is about to take it.
  bool Withdraw(uint64_t ticket);
  // Drops the waiting tasks and waits for the running ones.
  void Close();
  // The threads of `lane` free to take a task now, starting ones included.
  int Idle(Lane lane);

 private:
  struct Task {
    uint64_t ticket;
    std::function<void()> fn;
  };
  struct LaneState {
    int max = 0;
    int idle = 0;  // threads waiting for a task, or started and not yet waiting
    std::deque<Task> tasks;
    std::vector<std::thread> threads;
  };

  // Whether `l` would start a queued task at once (a free or a new thread).
  static bool FreeLocked(const LaneState& l);
  void Loop(LaneState* lane);

  std::mutex mu_;
  std::condition_variable wake_[3];
  LaneState lanes_[3];        // guarded by mu_, by Lane
  uint64_t next_ticket_ = 1;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace tx::api

#endif  // TX_API_WORKER_POOL_H_
