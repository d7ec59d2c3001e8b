// Keyed one-shot jobs run at their due times by one thread, on a Clock. A
// job set again under a key that is still pending replaces it and its time
// starts over, so a burst of the same event runs its follow-up once.
//
// Thread safety: Set may be called from any thread, a job's own included.
// Jobs run one at a time on the thread that calls Run.
#ifndef TX_DRIVERS_ONKYO_TIMERS_H_
#define TX_DRIVERS_ONKYO_TIMERS_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/clock.h"

namespace tx::onkyo {

class Timers {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit Timers(Clock& clock) : clock_(clock) {}

  // Runs `job` `after` from now, replacing a pending job of the same key.
  void Set(const std::string& key, Duration after, Job job);

  // Runs due jobs until `stop` is requested; pending jobs are then dropped.
  void Run(std::stop_token stop);

 private:
  struct Entry {
    SteadyTime at;
    Job job;
  };

  Clock& clock_;
  Kick kick_;  // wakes a timed wait when the earliest job changes
  std::mutex mu_;
  std::condition_variable_any idle_;   // wakes the wait while nothing is pending
  std::map<std::string, Entry> jobs_;  // guarded by mu_
};

}  // namespace tx::onkyo

#endif  // TX_DRIVERS_ONKYO_TIMERS_H_
