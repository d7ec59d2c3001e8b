// The process logger: one writer for the whole process, one line per event,
// each led by the local date and time ("2026/12/16 07:17:33 ").
//
// Until Init succeeds, lines go to standard error, and the first 64 KiB of
// them are also held and written into the file first once Init succeeds, so
// what start-up logged before the log opened is not lost. Never log request
// targets, codes, secrets or Authorization headers.
// Thread safety: every function may be called from any thread; lines never
// interleave.
#ifndef TX_BASE_LOG_H_
#define TX_BASE_LOG_H_

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tx::log {

// Starts writing to the file at `path`, emptied first, beginning with the
// lines held from before. When it cannot be opened, lines keep going to
// standard error (and are still held) and the error is returned.
Status Init(const std::string& path);

// Writes one line (a trailing newline is added).
void Line(std::string_view message);

// Flushes what has been written to the file.
void Flush();

// Sends every line (without its time and newline) to `sink` as well; tests
// use it to see what was logged. Pass nullptr to stop.
void SetTestSink(std::function<void(std::string_view)> sink);

}  // namespace tx::log

namespace tx {

// Formats with fmt syntax and logs one line: Logf("network changed: {}", s).
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  log::Line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tx

#endif  // TX_BASE_LOG_H_
