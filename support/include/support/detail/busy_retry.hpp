// How the Windows file code reads the system's errors, kept free of Windows so that it is
// tested everywhere: which errors mean that another handle holds the file for a moment (a
// reader of the target, a replaced file still being deleted) and are waited out, and which
// FileError each error becomes. support/src/win/files.cpp supplies the system calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <functional>
#include <string_view>

#include "support/files.hpp"

namespace support::detail {

// The Windows error codes told apart here (winerror.h).
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorSharingViolation = 32;
inline constexpr std::uint32_t kErrorLockViolation = 33;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

// A busy file is tried this often, with this pause between tries: about ten seconds at most. A
// reader that opens the file again and again leaves a replacing rename few moments, fewer still
// on a loaded machine, where two seconds were seen to pass without one.
inline constexpr int kBusyAttempts = 1000;
inline constexpr std::chrono::milliseconds kBusyPause{10};

class BusyPorts {
 public:
  virtual ~BusyPorts() = default;

  // Whether `path` names a folder now.
  [[nodiscard]] virtual bool is_folder(const std::filesystem::path& path) = 0;
  // Waits kBusyPause.
  virtual void pause() = 0;
};

// Runs `attempt`, which returns kErrorSuccess or the system's error for `target`, again after a
// pause while the error says the file is busy (a sharing, lock or access violation, unless a
// folder stands at `target`: that refusal lasts), at most kBusyAttempts times. Returns the
// last attempt's result.
[[nodiscard]] std::uint32_t retry_while_busy(const std::filesystem::path& target, BusyPorts& ports,
                                             const std::function<std::uint32_t()>& attempt);

// The FileError of system error `error` whose text (FormatMessageW's) is `system_text`:
// NotFound for a missing file or folder, Exists for a name already taken, Io otherwise. The text
// loses its trailing line break and spaces; "system error <n>" stands in when none is left or it is
// not valid UTF-16.
[[nodiscard]] FileError file_error(std::uint32_t error, std::u16string_view system_text);
// The same with the system's text already in UTF-8 and trimmed; none when the system has none.
[[nodiscard]] FileError file_error(std::uint32_t error, std::optional<std::string> system_text);

}  // namespace support::detail
