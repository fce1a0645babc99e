/*
 * Reads an environment variable as UTF-8 and finds the path of the running program. Both functions
 * offer Windows a buffer of a guessed size and try again with a larger one until the text fits.
 */
#include "support/environment.hpp"

#include <windows.h>

#include <string>

#include "support/utf8.hpp"

namespace support {

std::optional<std::string> environment_variable(const char* name) {
  std::wstring wide_name;
  for (const char* c = name; *c != '\0'; ++c) {
    // The cast through unsigned char keeps a byte above 0x7F from being sign-extended.
    wide_name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  }
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return std::nullopt;
      }
      value.clear();  // set, and empty
      break;
    }
    // On success the length leaves out the terminator: 63 characters fit the first buffer of 64,
    // while 64 characters return 65 and go round again.
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);  // the size needed, terminator included
  }
  auto utf8 = utf8::from_utf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(value.data()), value.size()));
  // A value that is not valid UTF-16 is reported like an unset one.
  if (!utf8) {
    return std::nullopt;
  }
  return std::move(*utf8);
}

std::optional<std::filesystem::path> running_program() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return std::nullopt;
    }
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // the name was cut to the buffer's size
  }
}

}  // namespace support
