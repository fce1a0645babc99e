#include "keltopc_host/win/launch.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <vector>

#include "keltopc_host/win/error.hpp"

namespace keltopc_host::win::launch {

namespace {

// The running program's full path as the system spells it, however long.
std::expected<std::wstring, std::string> program_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return std::unexpected(last_error_text());
    }
    if (length < buffer.size()) {
      return std::wstring(buffer.data(), length);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::expected<void, std::string> set_launch_at_login(bool enabled) {
  std::wstring data;
  if (enabled) {
    auto path = program_path();
    if (!path) {
      return std::unexpected(fmt::format("could not find this program's path: {}", path.error()));
    }
    data = L"\"" + *path + L"\"";
  }
  HKEY key = nullptr;
  const LSTATUS opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key,
                                           nullptr);
  if (opened != ERROR_SUCCESS) {
    return std::unexpected(fmt::format("could not open the Run key: {}", opened));
  }
  std::expected<void, std::string> result;
  if (enabled) {
    const auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    const LSTATUS written = ::RegSetValueExW(key, kRunValue, 0, REG_SZ,
                                             reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    if (written != ERROR_SUCCESS) {
      result = std::unexpected(fmt::format("could not write the Run value: {}", written));
    }
  } else {
    const LSTATUS removed = ::RegDeleteValueW(key, kRunValue);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
      result = std::unexpected(fmt::format("could not remove the Run value: {}", removed));
    }
  }
  (void)::RegCloseKey(key);
  return result;
}

bool check_launch_at_login() {
  DWORD size = 0;
  const LSTATUS found = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ,
                                       nullptr, nullptr, &size);
  if (found != ERROR_SUCCESS) {
    return false;
  }
  (void)set_launch_at_login(true);
  return true;
}

}  // namespace keltopc_host::win::launch
