// A Windows kernel object handle owned alone (Windows builds only): closed when its owner goes.
// The system gives failures as null or as INVALID_HANDLE_VALUE depending on the call; both
// mean "no handle" here. Move-only; one thread at a time.
#pragma once

#include <cstdint>

namespace support::win {

class UniqueHandle {
 public:
  // HANDLE, without the system's headers.
  using Native = void*;

  UniqueHandle() = default;
  explicit UniqueHandle(Native handle);
  UniqueHandle(UniqueHandle&& other) noexcept;
  UniqueHandle& operator=(UniqueHandle&& other) noexcept;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle();

  // Null when there is none.
  [[nodiscard]] Native get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Gives the handle up without closing it; null when there was none.
  [[nodiscard]] Native release();
  // Closes the handle held, if any, and holds `handle` instead.
  void reset(Native handle = nullptr);
  // Closes the handle now: the system's error of closing it, or 0 (ERROR_SUCCESS), also when
  // there was none.
  std::uint32_t close();

 private:
  Native handle_ = nullptr;
};

}  // namespace support::win
