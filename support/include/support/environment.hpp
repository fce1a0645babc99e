// The process environment, read as UTF-8 on every platform (on Windows through the wide
// environment, not the ANSI code page), and the running program's own file. Safe from any thread
// as long as nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace support {

// The value of the variable `name` (ASCII), or nothing when it is not set or not valid
// Unicode.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// The absolute path of the running program's file, or nothing when the system cannot say.
[[nodiscard]] std::optional<std::filesystem::path> running_program();

}  // namespace support
