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

}  // namespace tx

#endif  // TX_BASE_TASKS_H_
