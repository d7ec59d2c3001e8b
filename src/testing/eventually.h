// Waiting in tests for a condition that another thread or process brings
// about: a value on its way, a peer that comes up, a task that ends.
//
// Thread safety: thread-safe; the condition is called from the waiting
// thread only.
#ifndef TX_TESTING_EVENTUALLY_H_
#define TX_TESTING_EVENTUALLY_H_

#include <chrono>
#include <functional>
#include <source_location>
#include <string_view>

#include <gtest/gtest.h>

#include "testing/wait_limit.h"

namespace tx::testing {

// Calls `done` (at once, then every few milliseconds, in real time) until it
// holds, and succeeds then. When `limit` passes first it fails with a message
// naming `what` (or, when empty, the file and line of the call) and the time
// waited, which ASSERT_TRUE and EXPECT_TRUE print.
::testing::AssertionResult Eventually(const std::function<bool()>& done, std::string_view what = {},
                                      std::chrono::milliseconds limit = kEventuallyLimit,
                                      std::source_location where = std::source_location::current());

// As above, with a limit of its own: for a wait whose end the test does not
// require (a state that may already have come and gone).
::testing::AssertionResult Eventually(const std::function<bool()>& done,
                                      std::chrono::milliseconds limit,
                                      std::source_location where = std::source_location::current());

}  // namespace tx::testing

#endif  // TX_TESTING_EVENTUALLY_H_
