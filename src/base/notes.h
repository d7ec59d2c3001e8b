// The last notes a device connection made, for its debug page: each note
// is stamped with the local time of day ("21:07:45 text") and only the
// newest 30 are kept.
//
// Thread safety: every method may be called from any thread; the ring's
// lock is a leaf (nothing is called while it is held).
#ifndef TX_BASE_NOTES_H_
#define TX_BASE_NOTES_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "base/clock.h"

namespace tx {

class NoteRing {
 public:
  static constexpr size_t kMax = 30;

  explicit NoteRing(Clock& clock) : clock_(clock) {}

  // Appends "HH:MM:SS text" with the clock's local time; drops the oldest
  // beyond kMax.
  void Add(const std::string& text);
  // The notes, oldest first, each followed by a line break ("" for none).
  std::string Lines() const;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::deque<std::string> notes_;  // guarded by mu_
};

}  // namespace tx

#endif  // TX_BASE_NOTES_H_
