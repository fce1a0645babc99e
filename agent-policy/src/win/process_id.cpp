#include "../process_id.hpp"

#include <windows.h>

namespace agent_policy::detail {

std::uint64_t process_id() {
  return ::GetCurrentProcessId();
}

}  // namespace agent_policy::detail
