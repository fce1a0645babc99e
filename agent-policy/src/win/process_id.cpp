#include <windows.h>

#include "../process_id.hpp"

namespace agent_policy::detail {

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

}  // namespace agent_policy::detail
