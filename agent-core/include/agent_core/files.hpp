// Where a run's configuration files live, and what happens to one of the agent's files that
// cannot be used: the agent home is the task folder's parent, found the same way by every
// reader; a file that cannot be read as what it should be is renamed beside itself before
// anything replaces it, so that nothing the owner could still recover is lost. Safe from any
// thread; callers of keep_aside hold the file's writer lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent_core::files {

// The folder of the configuration files of runs whose task folder is `store_dir`: its parent,
// after a trailing separator is dropped ("home/tasks/" names the folder "home/tasks", so its
// home is "home"). None when the task folder has no parent ("tasks", "tasks/", a root).
[[nodiscard]] std::optional<std::filesystem::path> agent_home(
    const std::filesystem::path& store_dir);

// Renames the file at `path`, which cannot be used because of `reason`, to
// "<name>.bad-<now>" beside it ("<name>.bad-<now>.<n>" when that name is taken) and says so
// in one line on standard error. The new path, or the system's error text when the rename
// failed (the file then stays where it was).
[[nodiscard]] std::expected<std::filesystem::path, std::string> keep_aside(
    const std::filesystem::path& path, std::string_view reason, std::uint64_t now);

}  // namespace agent_core::files
