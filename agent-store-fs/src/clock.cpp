/*
 * Wraps the system clock in a callable and floors time points to seconds: 1.9 s gives 1, -0.5 s
 * gives 0.
 */
#include "agent_store_fs/clock.hpp"

namespace agent_store_fs {

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point time) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace agent_store_fs
