// The checks that every platform's write_atomically shares.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "support/files.hpp"

namespace support::files_common {

// The temporary file beside `target` named `temp_name` (UTF-8), or InvalidArgument when the
// name is not a bare file name distinct from the target's.
[[nodiscard]] std::expected<std::filesystem::path, FileError> temp_path(
    const std::filesystem::path& target, std::string_view temp_name);

// The folder holding `target`: its parent, or "." for a bare name.
[[nodiscard]] std::filesystem::path folder_of(const std::filesystem::path& target);

}  // namespace support::files_common
