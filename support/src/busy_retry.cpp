#include "support/detail/busy_retry.hpp"

#include <string>

#include "support/utf8.hpp"

namespace support::detail {

std::uint32_t retry_while_busy(const std::filesystem::path& target, BusyPorts& ports,
                               const std::function<std::uint32_t()>& attempt) {
  for (int tries = 1;; ++tries) {
    const std::uint32_t error = attempt();
    const bool busy = error == kErrorSharingViolation || error == kErrorAccessDenied ||
                      error == kErrorLockViolation;
    // A folder in the way answers access denied too, and goes on doing so.
    if (!busy || tries >= kBusyAttempts || ports.is_folder(target)) {
      return error;
    }
    ports.pause();
  }
}

FileError file_error(std::uint32_t error, std::u16string_view system_text) {
  while (!system_text.empty() && (system_text.back() == u'\r' || system_text.back() == u'\n' ||
                                  system_text.back() == u' ')) {
    system_text.remove_suffix(1);
  }
  auto text = utf8::from_utf16(system_text);
  return file_error(error, text ? std::optional<std::string>(std::move(*text)) : std::nullopt);
}

FileError file_error(std::uint32_t error, std::optional<std::string> system_text) {
  const bool missing = error == kErrorFileNotFound || error == kErrorPathNotFound;
  const bool taken = error == kErrorFileExists || error == kErrorAlreadyExists;
  if (!system_text || system_text->empty()) {
    system_text = "system error " + std::to_string(error);
  }
  const auto kind = missing ? FileError::Kind::NotFound
                    : taken ? FileError::Kind::Exists
                            : FileError::Kind::Io;
  return FileError{kind, std::move(*system_text)};
}

}  // namespace support::detail
