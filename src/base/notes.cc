// The note ring. See notes.h.
#include "base/notes.h"

#include <ctime>

#include <fmt/format.h>

namespace tx {

void NoteRing::Add(const std::string& text) {
  // The time comes from clock_, not the system clock, and the line is formatted before the lock is
  // taken, so the lock covers only the deque.
  std::time_t t = std::chrono::system_clock::to_time_t(clock_.WallNow());
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02} {}", tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  std::lock_guard lock(mu_);
  notes_.push_back(std::move(line));
  while (notes_.size() > kMax) notes_.pop_front();
}

std::string NoteRing::Lines() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& n : notes_) out += n + '\n';
  return out;
}

}  // namespace tx
