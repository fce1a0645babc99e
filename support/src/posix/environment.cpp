/*
 * Looks up an environment variable and the running program's path, giving nullopt when the lookup
 * fails.
 */
#include "support/environment.hpp"

#include <cstdlib>
#include <system_error>

#include "support/utf8.hpp"

namespace support {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  // To the caller, a value that is not valid UTF-8 looks like an unset variable.
  if (value == nullptr || !utf8::is_valid(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::filesystem::path> running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::nullopt;
  }
  return path;
}

}  // namespace support
