// The wait between passes.
#include "common/bgworker/wait.hpp"

#include <algorithm>

namespace ovra {

// Raises a negative interval to zero before the cap applies: 90 s capped at 60000 gives 60000 ms,
// uncapped 1.9 ms gives 1.
std::chrono::milliseconds effective_wait(std::chrono::nanoseconds interval, std::int32_t cap_ms) {
  std::chrono::nanoseconds wait = std::max(interval, std::chrono::nanoseconds::zero());
  if (cap_ms > 0) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(cap_ms));
  return std::chrono::duration_cast<std::chrono::milliseconds>(wait);
}

}  // namespace ovra
