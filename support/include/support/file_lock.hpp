// An exclusive advisory lock shared by processes, held on a lock file beside the file it guards
// ("memory.json" is guarded by "memory.json.lock"). Every writer of the target that takes the
// lock over its read-modify-write excludes every other, in this process or another; readers
// need no lock, as writers replace the target whole. Two locks on one file exclude each other
// even within one process. A held lock is waited for in the kernel and in line, so a holder that
// takes it again at once cannot starve a waiter; the wait is bounded. The lock file stays behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "support/files.hpp"

namespace support {

class FileLock {
 public:
  // Takes the lock for `target`, creating its lock file (for the owner alone) when missing.
  // Waits while another holder has it, at most `max_wait`, then fails with Kind::Busy. The
  // folder must exist (Kind::NotFound otherwise).
  [[nodiscard]] static std::expected<FileLock, FileError> acquire(
      const std::filesystem::path& target, std::chrono::milliseconds max_wait);

  // The lock file of `target`: its path with ".lock" added.
  [[nodiscard]] static std::filesystem::path lock_file(const std::filesystem::path& target);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  // Waits at most `max_wait` for the lock on the open lock file `file`, which it owns, in line
  // already or not.
  [[nodiscard]] static std::expected<FileLock, FileError> wait(std::intptr_t file, bool in_line,
                                                               std::chrono::milliseconds max_wait);
  void release();

  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // a descriptor, or a HANDLE
};

}  // namespace support
