/*
 * Puts the lock's name in quotes into a message about a poisoned lock or a foreign release, for
 * fatal().
 */
#include "support/named_lock.hpp"

#include <string>

#include "support/fatal.hpp"

namespace support::detail {

void fatal_lock_poisoned(std::string_view name) {
  fatal("lock \"" + std::string(name) + "\" poisoned");
}

void fatal_lock_foreign_release(std::string_view name) {
  fatal("lock \"" + std::string(name) + "\" released on a thread that did not take it");
}

}  // namespace support::detail
