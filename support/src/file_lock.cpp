#include "support/file_lock.hpp"

#include <string>
#include <utility>

namespace support {

std::filesystem::path FileLock::lock_file(const std::filesystem::path& target) {
  std::filesystem::path path = target;
  path += u8".lock";
  return path;
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace support
