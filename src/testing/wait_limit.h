// How long test support waits for a condition by default.
//
// Thread safety: a constant.
#ifndef TX_TESTING_WAIT_LIMIT_H_
#define TX_TESTING_WAIT_LIMIT_H_

#include <chrono>

namespace tx::testing {

// Far longer than any awaited condition takes on a loaded machine, so that
// only a hang reaches it: Eventually's limit, and the default limit of the
// fakes' own waits.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::minutes(1);

}  // namespace tx::testing

#endif  // TX_TESTING_WAIT_LIMIT_H_
