// Waiting in tests for a condition; see eventually.h.
#include "testing/eventually.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace tx::testing {

::testing::AssertionResult Eventually(const std::function<bool()>& done, std::string_view what,
                                      std::chrono::milliseconds limit, std::source_location where) {
  using std::chrono::milliseconds;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + limit;
  // Short pauses at first, so that a condition that is nearly there costs
  // the test little; longer ones later, so that a slow one costs the
  // machine little.
  milliseconds pause(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      if (done()) break;
      std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
      std::string awaited =
          what.empty() ? fmt::format("the condition at {}:{}", where.file_name(), where.line())
                       : std::string(what);
      return ::testing::AssertionFailure()
             << fmt::format("waited {:.1f} s for {}, which never came", waited.count(), awaited);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, milliseconds(10));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Eventually(const std::function<bool()>& done,
                                      std::chrono::milliseconds limit, std::source_location where) {
  return Eventually(done, {}, limit, where);
}

}  // namespace tx::testing
