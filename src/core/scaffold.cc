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
  loop_ = std::jthread(std::move(loop));
}

void Scaffold::Close(const std::function<void()>& wake) {
  std::call_once(closing_, [&] {
    hub_.Close();
    stop_.request_stop();
    if (wake) wake();
  });
  tasks_.Close();
  StopAndJoin(loop_);
}

}  // namespace tx::core
