#include "controller/detail/backoff.hpp"

#include <algorithm>

namespace velto::controller {

BackoffStep backoff_step(std::uint32_t counter, bool lived_long) {
  if (lived_long) return {1, 0};
  if (counter == 0) return {1, 0};
  return {std::uint32_t{1} << std::min<std::uint32_t>(counter, 4), counter};
}

}  // namespace velto::controller
