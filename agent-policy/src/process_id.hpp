// The id of this process, for names of temporary files that no other process picks.
#pragma once

#include <cstdint>

namespace agent_policy::detail {

[[nodiscard]] std::uint64_t process_id();

}  // namespace agent_policy::detail
