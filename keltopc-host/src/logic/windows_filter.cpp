#include "keltopc_host/logic/windows_filter.hpp"

namespace keltopc_host::logic::windows_filter {

std::uint32_t display_id(std::string_view device_name) {
  constexpr std::uint32_t kOffsetBasis = 0x811C9DC5;
  constexpr std::uint32_t kPrime = 0x01000193;
  std::uint32_t hash = kOffsetBasis;
  for (const char c : device_name) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kPrime;
  }
  return hash == 0 ? 1 : hash;
}

}  // namespace keltopc_host::logic::windows_filter
