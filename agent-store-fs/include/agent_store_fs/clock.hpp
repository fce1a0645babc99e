// The wall clock the file stores stamp records and facts with, injected so that tests choose
// the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace agent_store_fs {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system's clock.
[[nodiscard]] Clock system_clock();

// Whole seconds since 1970-01-01 UTC, 0 for a time before that.
[[nodiscard]] std::uint64_t unix_seconds(std::chrono::system_clock::time_point time);

}  // namespace agent_store_fs
