/*
 * Runs short tasks on their own threads and ends them together. Spawn and Close share tasks_ and
 * closed_ under mu_. Each task sets its own shared done flag when it finishes, and Spawn uses
 * those flags to take finished tasks out and join them. Close marks the group closed, takes every
 * task, and stops and joins them outside the lock.
 */
#include "base/tasks.h"

namespace tx {

bool TaskGroup::Spawn(std::function<void(std::stop_token)> body) {
  std::list<Task> finished;  // joined when this function returns, outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    // The acquire load pairs with the task's release store, so a task seen as done has run its
    // body to the end.
    if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::jthread([body = std::move(body), done](std::stop_token stop) {
                          body(stop);
                          done->store(true, std::memory_order_release);
                        }),
                        done});
  return true;
}

void TaskGroup::Close() {
  std::list<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Stop is requested on every task before any join, so they all wind down at once instead of one
  // after another as each jthread is destroyed.
  for (Task& t : tasks) t.thread.request_stop();
  tasks.clear();  // joins
}

size_t TaskGroup::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

void SpawnKicks(TaskGroup& group, Clock& clock, Kick& kick, int times, Duration gap) {
  group.Spawn([&clock, &kick, times, gap](std::stop_token stop) {
    for (int i = 0; i < times; ++i) {
      if (!clock.SleepFor(gap, stop)) return;
      kick.Notify();
    }
  });
}

void StopAndJoin(std::jthread& t) {
  if (!t.joinable()) return;
  t.request_stop();
  // A thread cannot join itself (std::thread::join throws), so in that case the thread is
  // detached.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace tx
