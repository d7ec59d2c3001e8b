// Keyed one-shot jobs. See timers.h.
#include "drivers/onkyo/timers.h"

#include <algorithm>

namespace tx::onkyo {

void Timers::Set(const std::string& key, Duration after, Job job) {
  {
    std::lock_guard lock(mu_);
    jobs_[key] = Entry{clock_.Now() + after, std::move(job)};
  }
  idle_.notify_all();
  kick_.Notify();
}

void Timers::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::unique_lock lock(mu_);
    if (jobs_.empty()) {
      // No clock wait while idle: nothing is due, and a test's fake clock
      // sees only the waits that have a time.
      idle_.wait(lock, stop, [&] { return !jobs_.empty(); });
      continue;
    }
    auto next = std::min_element(jobs_.begin(), jobs_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    });
    SteadyTime at = next->second.at;
    if (clock_.Now() >= at) {
      Job job = std::move(next->second.job);
      jobs_.erase(next);
      lock.unlock();
      job(stop);
      continue;
    }
    lock.unlock();
    (void)clock_.WaitUntil(at, stop, &kick_);
  }
}

}  // namespace tx::onkyo
