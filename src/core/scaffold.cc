// A driver instance's gate, stop, tasks and loop. See scaffold.h.
#include "core/scaffold.h"

#include <utility>

namespace tx::core {

Scaffold::Scaffold(std::unique_ptr<Sink> sink, std::string id, Clock* clock)
    : hub_(std::move(sink), std::move(id)), ctx_(stop_.get_token(), clock) {}

Scaffold::~Scaffold() { Close(); }

void Scaffold::StartPolled(Device d, std::function<void()> first_poll) {
  hub_.Publish(std::move(d));
  tasks_.Spawn([poll = std::move(first_poll)](std::stop_token) { poll(); });
}

bool Scaffold::Spawn(std::function<void(std::stop_token)> body) {
  return tasks_.Spawn(std::move(body));
}

void Scaffold::StartLooped(Device d, std::function<void(std::stop_token)> loop) {
  hub_.Publish(std::move(d));
  std::lock_guard lock(mu_);
  // The loop stops with the instance's own stop, which Close requests first.
  loop_ = std::jthread([body = std::move(loop), stop = stop_.get_token()] { body(stop); });
  loop_id_ = loop_.get_id();
}

void Scaffold::Close(const std::function<void()>& wake) {
  std::call_once(closing_, [&] {
    hub_.Close();
    stop_.request_stop();
    if (wake) wake();
  });
  std::jthread loop;
  {
    std::unique_lock lock(mu_);
    if (std::this_thread::get_id() == loop_id_) {
      // The loop closes its own instance: it ends when it returns here, and
      // no thread may wait for it (the instance may go with this call).
      if (loop_.joinable()) loop_.detach();
      lock.unlock();
      tasks_.Close();
      return;
    }
    if (joining_) {
      joined_cv_.wait(lock, [&] { return joined_; });
      return;
    }
    joining_ = true;
    loop = std::move(loop_);
  }
  tasks_.Close();
  if (loop.joinable()) loop.join();
  {
    std::lock_guard lock(mu_);
    joined_ = true;
  }
  joined_cv_.notify_all();
}

}  // namespace tx::core
