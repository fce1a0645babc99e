// What the bridge needs of the operating system beyond child processes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "support/bytes.hpp"

namespace agent_llm_claude_code::detail {

// What the program's name may be followed by along PATH, in order of preference.
[[nodiscard]] std::vector<std::string> program_extensions();

// Creates the file (it must not exist), readable and writable by its owner only, and writes
// `bytes`. The error is the system's text.
[[nodiscard]] std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                              support::ByteView bytes);

[[nodiscard]] std::int64_t process_id();

}  // namespace agent_llm_claude_code::detail
