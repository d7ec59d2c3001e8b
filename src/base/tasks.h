// A group of short tasks that ends together: each task is a std::jthread
// whose stop token is requested when the group closes; finished tasks are
// joined as new ones start, and Close joins the rest.
//
// Thread safety: Spawn and Close may be called from any thread, but never
// Close from one of the group's own tasks.
#ifndef TX_BASE_TASKS_H_
#define TX_BASE_TASKS_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"

namespace tx {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread with the task's stop token. Returns false
  // and runs nothing once the group is closed.
  bool Spawn(std::function<void(std::stop_token)> body);

  // Refuses new tasks, requests every task to stop and joins them all.
  void Close();

  // Tasks started and not yet joined (finished ones included).
  size_t Size() const;

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  bool closed_ = false;    // guarded by mu_
  std::list<Task> tasks_;  // guarded by mu_
};

// Clears a flag under its mutex when it goes out of scope, so that a run
// which set the flag clears it again on every way out.
class ClearOnExit {
 public:
  ClearOnExit(std::mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ~ClearOnExit() {
    std::lock_guard<std::mutex> lock(mu_);
    flag_ = false;
  }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  std::mutex& mu_;
  bool& flag_;
};

// Starts a task in `group` that notifies `kick` `times` times, each after a
// pause of `gap` on `clock`; it ends early when the group closes.
void SpawnKicks(TaskGroup& group, Clock& clock, Kick& kick, int times, Duration gap);

// Requests `t` to stop and joins it; from `t`'s own thread (an instance
// closed by its own task) it is detached instead. Nothing happens to a
// thread that is not joinable.
void StopAndJoin(std::jthread& t);

}  // namespace tx

#endif  // TX_BASE_TASKS_H_
