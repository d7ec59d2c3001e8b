// Cancellation contexts: a stop signal plus an optional deadline.
//
// A Context is a cheap handle to shared state. Children made with
// WithTimeout, WithDeadline or WithCancel end when their parent ends, when
// their own deadline passes, or when Cancel is called on them. Blocking work
// checks Done() between steps and waits through Wait/Sleep, which wake on
// cancellation and at the deadline.
//
// Thread safety: every method may be called from any thread.
#ifndef TX_BASE_CONTEXT_H_
#define TX_BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "base/error.h"

namespace tx {

class Context {
 public:
  // A context that never ends, on the real clock.
  Context();
  // A context that ends when `stop` is requested (a task's stop token).
  explicit Context(std::stop_token stop, Clock* clock = &Clock::Real());
  // A context that never ends, on the given clock.
  static Context Background(Clock* clock);

  // A child that also ends `d` from now.
  Context WithTimeout(Duration d) const;
  // A child that also ends at `deadline` (a steady time of this clock).
  Context WithDeadline(SteadyTime deadline) const;
  // A child that ends when Cancel is called on it (or on its parent).
  Context WithCancel() const;

  // Ends this context and its children. Harmless on a background context.
  void Cancel() const;

  // True once cancelled, or once the deadline passed.
  bool Done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded".
  // Only meaningful when Done().
  Error Err() const;

  // Fires on cancellation (not at the deadline; waits handle that).
  std::stop_token stop_token() const;
  // The deadline, when one is set.
  std::optional<SteadyTime> deadline() const;
  // Time left before the deadline (a very long time when none is set).
  Duration Remaining() const;
  Clock& clock() const;

  // Waits until `until`, the context's end or a kick. Returns kStop when the
  // context was cancelled or its deadline came before `until`.
  Wake WaitUntil(SteadyTime until, Kick* kick = nullptr) const;
  // Returns true when the whole duration passed, false when the context ended.
  bool Sleep(Duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> MakeChild(std::optional<SteadyTime> deadline) const;

  std::shared_ptr<State> state_;
};

// The error values returned by Context::Err.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace tx

#endif  // TX_BASE_CONTEXT_H_
