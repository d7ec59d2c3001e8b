#include "api/worker_pool.h"

#include <utility>

namespace tx::api {

WorkerPool::WorkerPool(WorkerLimits limits) {
  lanes_[static_cast<int>(Lane::kGeneral)].max = limits.general;
  lanes_[static_cast<int>(Lane::kOwner)].max = limits.owner;
  lanes_[static_cast<int>(Lane::kOutside)].max = limits.outside;
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::FreeLocked(const LaneState& l) {
  return static_cast<size_t>(l.idle) > l.tasks.size() ||
         l.threads.size() < static_cast<size_t>(l.max);
}

uint64_t WorkerPool::Run(Lane lane, std::function<void()> fn) {
  int index = static_cast<int>(lane);
  bool wake = false;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return 0;
    if (lane == Lane::kOwner && FreeLocked(lanes_[static_cast<int>(Lane::kGeneral)])) {
      index = static_cast<int>(Lane::kGeneral);
    }
    LaneState& l = lanes_[index];
    ticket = next_ticket_++;
    l.tasks.push_back(Task{ticket, std::move(fn)});
    if (static_cast<size_t>(l.idle) >= l.tasks.size()) {
      wake = true;
    } else if (l.threads.size() < static_cast<size_t>(l.max)) {
      // A starting thread counts as idle: the task is its own already.
      ++l.idle;
      l.threads.emplace_back([this, &l] { Loop(&l); });
    }
  }
  // Outside the lock, so the woken worker does not wait for it at once.
  if (wake) wake_[index].notify_one();
  return ticket;
}

bool WorkerPool::Withdraw(uint64_t ticket) {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (LaneState& l : lanes_) {
      for (auto it = l.tasks.begin(); it != l.tasks.end(); ++it) {
        if (it->ticket != ticket) continue;
        // A task that an idle or starting worker is about to take is not
        // waiting for a worker, however slowly the thread gets to it.
        if (it - l.tasks.begin() < l.idle) return false;
        dropped = std::move(it->fn);
        l.tasks.erase(it);
        break;
      }
      if (dropped) break;
    }
  }
  return static_cast<bool>(dropped);
}

void WorkerPool::Close() {
  std::vector<std::thread> threads;
  std::deque<Task> dropped[3];
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (int i = 0; i < 3; ++i) {
      dropped[i].swap(lanes_[i].tasks);
      for (std::thread& t : lanes_[i].threads) threads.push_back(std::move(t));
      lanes_[i].threads.clear();
    }
  }
  for (std::condition_variable& w : wake_) w.notify_all();
  for (std::thread& t : threads) t.join();
}

int WorkerPool::Idle(Lane lane) {
  std::lock_guard<std::mutex> lock(mu_);
  return lanes_[static_cast<int>(lane)].idle;
}

void WorkerPool::Loop(LaneState* lane) {
  std::condition_variable& wake = wake_[lane - lanes_];
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    // Counted idle from here (by Run, for a new thread) until a task is taken.
    wake.wait(lock, [&] { return closed_ || !lane->tasks.empty(); });
    --lane->idle;
    if (closed_) return;
    std::function<void()> fn = std::move(lane->tasks.front().fn);
    lane->tasks.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;  // its captures go before the next wait
    lock.lock();
    ++lane->idle;
  }
}

}  // namespace tx::api
