// Keeping an agent file that cannot be used out of the way of the write that replaces it: the
// file is renamed beside itself, so that nothing the user could still recover is lost. Safe
// from any thread; callers hold the file's writer lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace agent_store_fs {

// Renames the file at `path`, which cannot be used because of `reason`, to
// "<name>.bad-<now>" beside it ("<name>.bad-<now>.<n>" when that name is taken) and says so
// in one line on standard error. The new path, or the system's error text when the rename
// failed (the file then stays where it was).
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(
    const std::filesystem::path& path, std::string_view reason, std::uint64_t now);

}  // namespace agent_store_fs
