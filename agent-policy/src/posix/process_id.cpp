/*
 * Reads the id from POSIX getpid, which cannot fail, so nothing is checked.
 */
#include "../process_id.hpp"

#include <unistd.h>

namespace agent_policy::detail {

std::uint64_t process_id() {
  return static_cast<std::uint64_t>(::getpid());
}

}  // namespace agent_policy::detail
