#pragma once
// The wait before the next stream after a failed one.
#include <cstdint>

namespace velto::controller {

struct BackoffStep {
  std::uint32_t delay_units;  // in back-off units (1 s by default)
  std::uint32_t counter;      // the attempt counter to keep (reset or unchanged)
};

// `counter`: failures waited for since the last reset; `lived_long`: the attempt that just
// failed started at least the reset time (10 s) ago. Quick failures wait 1, 2, 4, 8, 16, 16,
// ... units; a long-lived one resets the counter and waits 1. The caller adds 1 to the counter
// after the wait.
BackoffStep backoff_step(std::uint32_t counter, bool lived_long);

}  // namespace velto::controller
