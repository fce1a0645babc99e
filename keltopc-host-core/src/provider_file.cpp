/*
 * Gives every caller the same mutex, created thread-safely on first use.
 */
#include "keltopc_host_core/provider_file.hpp"

namespace keltopc_host_core::provider_file {

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace keltopc_host_core::provider_file
