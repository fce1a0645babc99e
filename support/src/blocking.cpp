#include "support/blocking.hpp"

namespace support {

boost::asio::thread_pool& blocking_pool() {
  // Leaked on purpose: a pool destroyed during static destruction would join threads that
  // may still be finishing work for objects already gone.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

}  // namespace support
