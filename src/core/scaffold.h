// The pieces every driver instance has, in one place: the gate on its hub
// calls, the stop source and context of its requests and waits, the group
// of its short tasks (the first poll, re-polls, timers) and, for a driver
// that keeps a connection, the thread of its connection loop. Close ends
// them in one order: hub calls dropped, stop requested, the driver's own
// wake-up (closing its connections), tasks and loop joined.
//
// A polled driver publishes its record and starts its first poll with
// StartPolled; a connected one publishes its record and starts its
// connection loop with StartLooped.
//
// Thread safety: every method may be called from any thread, Close from
// several at once (each returns once everything has ended); Close never
// from one of the short tasks, and from the loop's own thread it detaches
// the loop instead of waiting for it.
#ifndef TX_CORE_SCAFFOLD_H_
#define TX_CORE_SCAFFOLD_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"
#include "core/gated_sink.h"
#include "core/model.h"
#include "core/sink.h"

namespace tx::core {

class Scaffold {
 public:
  // Hub calls go to `sink` for the stored device `id`; the context's
  // waits use `clock`, which must outlive the scaffold.
  Scaffold(std::unique_ptr<Sink> sink, std::string id, Clock* clock);
  // Closes.
  ~Scaffold();
  Scaffold(const Scaffold&) = delete;
  Scaffold& operator=(const Scaffold&) = delete;

  // The instance's hub calls, dropped once closed.
  GatedSink& hub() { return hub_; }
  const std::string& id() const { return hub_.id(); }
  bool closed() const { return hub_.closed(); }

  // Every request's and wait's context; done once Close begins.
  const Context& ctx() const { return ctx_; }
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Publishes `d` and runs `first_poll` on a short task.
  void StartPolled(Device d, std::function<void()> first_poll);
  // Runs `body` on a short task with the task's stop token; false (nothing
  // runs) once closed.
  bool Spawn(std::function<void(std::stop_token)> body);
  // The group the short tasks run in, for helpers that start tasks in a
  // group (SpawnKicks).
  TaskGroup& tasks() { return tasks_; }
  // Publishes `d` and starts `loop` on the instance's long-lived thread
  // with stop_token(); at most once.
  void StartLooped(Device d, std::function<void(std::stop_token)> loop);

  // Drops later hub calls, requests the stop, runs `wake` (which closes the
  // driver's connections and wakes its own waits), then joins the short
  // tasks and the loop. Idempotent: a second Close runs no `wake`, and
  // returns once the first has joined everything.
  void Close(const std::function<void()>& wake = {});

 private:
  GatedSink hub_;
  std::stop_source stop_;
  const Context ctx_;
  std::once_flag closing_;
  TaskGroup tasks_;

  std::mutex mu_;
  std::condition_variable joined_cv_;
  std::jthread loop_;        // guarded by mu_
  std::thread::id loop_id_;  // guarded by mu_
  bool joining_ = false;     // a Close joins the tasks and loop; guarded by mu_
  bool joined_ = false;      // and has; guarded by mu_
};

}  // namespace tx::core

#endif  // TX_CORE_SCAFFOLD_H_
