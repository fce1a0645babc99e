#include "support/win/handle.hpp"

#include <windows.h>

#include <utility>

namespace support::win {

namespace {

UniqueHandle::Native owned(UniqueHandle::Native handle) {
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

UniqueHandle::UniqueHandle(Native handle) : handle_(owned(handle)) {}

UniqueHandle::UniqueHandle(UniqueHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

UniqueHandle::~UniqueHandle() {
  (void)close();
}

UniqueHandle::Native UniqueHandle::release() {
  return std::exchange(handle_, nullptr);
}

void UniqueHandle::reset(Native handle) {
  (void)close();
  handle_ = owned(handle);
}

std::uint32_t UniqueHandle::close() {
  const Native handle = release();
  if (handle != nullptr && !::CloseHandle(handle)) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

}  // namespace support::win
