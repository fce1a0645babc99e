// What the file lock asks of the platform: a lock file opened for locking, a lock taken at once
// or waited for in the kernel, and a lock released with its file closed. One implementation
// each in posix/files.cpp and win/files.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "support/files.hpp"

namespace support::detail {

// The lock file at `path`, created for the owner alone when missing, as a descriptor or HANDLE.
[[nodiscard]] std::expected<std::intptr_t, FileError> open_lock_file(
    const std::filesystem::path& path);

// The one-byte ranges of the lock file that are locked: the lock itself, and the place in line
// of the one writer that waits for it. Locks on ranges of one file taken through two opens
// exclude each other, in one process as in two.
enum class Range : std::uint8_t { Lock = 0, Line = 1 };

// Takes the range exclusively if no one holds it: true when taken, false when another holds it.
[[nodiscard]] std::expected<bool, FileError> try_lock(std::intptr_t file, Range range);

// Waits in the kernel, without a limit, until the range is taken exclusively.
[[nodiscard]] std::expected<void, FileError> wait_for_lock(std::intptr_t file, Range range);

// Releases the range, taken through `file`.
void unlock(std::intptr_t file, Range range);

// Closes the lock file, releasing every range still taken through it.
void close_lock_file(std::intptr_t file);

}  // namespace support::detail
