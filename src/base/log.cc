/*
 * Keeps one process-wide logger behind a mutex. Line stamps each message with the local time and
 * writes it to the open file, or to standard error while no file is open, keeping a bounded copy
 * of those early lines. Init opens the file, closes any earlier one and writes the held copy
 * first. Flush and SetTestSink act on the same state under the same lock.
 */
#include "base/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/fs.h"

namespace tx::log {

namespace {

// How much of what is logged before the file opens is held for it.
constexpr size_t kMaxHeld = 64 * 1024;

struct Logger {
  std::mutex mu;
  FILE* file = nullptr;  // null: standard error
  std::string held;      // lines logged while file was null (at most kMaxHeld)
  std::function<void(std::string_view)> sink;
};

Logger& Get() {
  // Allocated and never freed, so code that logs from the destructors of other statics still finds
  // the logger alive.
  static Logger* logger = new Logger();  // lives past static destruction
  return *logger;
}

}  // namespace

Status Init(const std::string& path) {
  FILE* f = fs::OpenStream(path, "w");
  if (f == nullptr) {
    return Fail(Error(fmt::format("open {}: {}", path, std::strerror(errno))));
  }
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.file != nullptr) std::fclose(l.file);
  l.file = f;
  if (!l.held.empty()) {
    std::fwrite(l.held.data(), 1, l.held.size(), f);
    std::fflush(f);
    l.held.clear();
    // Freeing the buffer here is final: with a file open, Line never appends to held again, so a
    // later Init has nothing held to write.
    l.held.shrink_to_fit();
  }
  return {};
}

void Line(std::string_view message) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  FILE* out = l.file != nullptr ? l.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  if (l.file != nullptr) {
    std::fflush(out);
  } else if (l.held.size() + line.size() <= kMaxHeld) {
    l.held += line;
  }
  // The sink gets the bare message and runs while mu is held, so calling Line from it would lock
  // the same mutex again.
  if (l.sink) l.sink(message);
}

void Flush() {
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.file != nullptr) std::fflush(l.file);
}

void SetTestSink(std::function<void(std::string_view)> sink) {
  Logger& l = Get();
  std::lock_guard<std::mutex> lock(l.mu);
  l.sink = std::move(sink);
}

}  // namespace tx::log
