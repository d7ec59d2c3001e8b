/*
 * Each Context holds a shared State with a clock, a stop token and an optional deadline. A child
 * copies the parent's deadline or takes an earlier one. Its own stop source fires on Cancel or
 * through a callback on the parent's token. Done and Err check the token first and then compare
 * the clock with the deadline. WaitUntil hands the earlier of the deadline and the caller's time
 * to the clock's wait.
 */
#include "base/context.h"

#include <algorithm>

namespace tx {

struct Context::State {
  Clock* clock = &Clock::Real();
  std::stop_source source;  // requested by Cancel and by the parent's end
  std::stop_token token;    // what Done and the waits watch
  std::optional<SteadyTime> deadline;
  // Forwards the parent's stop to `source`; destroyed with the state.
  std::optional<std::stop_callback<std::function<void()>>> link;
  std::shared_ptr<State> parent;  // keeps the parent's deadline reachable
};

const Error& ErrCanceled() {
  static const Error* e = new Error(Error::Sentinel("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(Error::Sentinel("context deadline exceeded"));
  return *e;
}

Context::Context() : Context(std::stop_token(), &Clock::Real()) {}

Context::Context(std::stop_token stop, Clock* clock) : state_(std::make_shared<State>()) {
  state_->clock = clock;
  state_->token = std::move(stop);
}

Context Context::Background(Clock* clock) { return Context(std::stop_token(), clock); }

std::shared_ptr<Context::State> Context::MakeChild(std::optional<SteadyTime> deadline) const {
  auto child = std::make_shared<State>();
  child->clock = state_->clock;
  child->token = child->source.get_token();
  child->deadline = state_->deadline;
  // The earlier deadline wins: with a parent ending at 10s, a request for 20s leaves the child at
  // 10s.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  child->parent = state_;
  // A token with no stop state can never fire, so no callback is registered. If the parent has
  // already stopped, the callback runs at once and the child starts stopped.
  if (state_->token.stop_possible()) {
    // The callback holds a copy of the stop source, not the State, so it never keeps alive the
    // State that owns it.
    std::stop_source src = child->source;
    child->link.emplace(state_->token, std::function<void()>([src]() mutable {
                          src.request_stop();
                        }));
  }
  return child;
}

Context Context::WithTimeout(Duration d) const {
  return Context(MakeChild(state_->clock->Now() + d));
}

Context Context::WithDeadline(SteadyTime deadline) const { return Context(MakeChild(deadline)); }

Context Context::WithCancel() const { return Context(MakeChild(std::nullopt)); }

// Only a child's token comes from its own source. A context made by a constructor watches the
// token it was given, so this request reaches neither that context nor its children.
void Context::Cancel() const { state_->source.request_stop(); }

bool Context::Done() const {
  if (state_->token.stop_requested()) return true;
  return state_->deadline && state_->clock->Now() >= *state_->deadline;
}

Error Context::Err() const {
  // Cancellation is checked first, so a context that is both cancelled and past its deadline
  // reports canceled.
  if (state_->token.stop_requested()) return ErrCanceled();
  return ErrDeadlineExceeded();
}

std::stop_token Context::stop_token() const { return state_->token; }

std::optional<SteadyTime> Context::deadline() const { return state_->deadline; }

Duration Context::Remaining() const {
  if (!state_->deadline) return std::chrono::hours(24 * 365);
  return std::max(Duration::zero(), *state_->deadline - state_->clock->Now());
}

Clock& Context::clock() const { return *state_->clock; }

Wake Context::WaitUntil(SteadyTime until, Kick* kick) const {
  bool deadline_first = state_->deadline && *state_->deadline < until;
  SteadyTime end = deadline_first ? *state_->deadline : until;
  Wake why = state_->clock->WaitUntil(end, state_->token, kick);
  // With a deadline at 5s and until at 10s, the clock waits to 5s and its kTime is reported as
  // kStop. When the two times are equal, kTime stays.
  if (why == Wake::kTime && deadline_first) return Wake::kStop;
  return why;
}

bool Context::Sleep(Duration d) const {
  return WaitUntil(state_->clock->Now() + d) == Wake::kTime;
}

}  // namespace tx
