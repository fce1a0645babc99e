#include "support/environment.hpp"

#include <cstdlib>

#include "support/utf8.hpp"

namespace support {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace support
