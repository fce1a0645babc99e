#include "keltopc_host/win/displays.hpp"

#include <windows.h>
#include <shellscalingapi.h>

#include <fmt/format.h>

#include <string>

#include "keltopc_host/logic/windows_filter.hpp"
#include "keltopc_host/win/error.hpp"
#include "support/utf8.hpp"

namespace keltopc_host::win::displays {
namespace {

constexpr float kBaseDpi = 96.0F;

// The device name up to its first NUL, with unpaired surrogates replaced by U+FFFD.
std::string device_name(const WCHAR (&units)[CCHDEVICENAME]) {
  std::u16string text;
  for (std::size_t i = 0; i < CCHDEVICENAME && units[i] != 0; ++i) {
    text.push_back(static_cast<char16_t>(units[i]));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      ++i;
    } else if (high || low) {
      text[i] = u'\uFFFD';
    }
  }
  return support::utf8::from_utf16(text).value_or(std::string());
}

// GetDpiForMonitor lives in shcore.dll, which an old system may lack: looked up once.
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
GetDpiForMonitorFn dpi_for_monitor() {
  static const auto fn = [] {
    HMODULE shcore = ::LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shcore == nullptr ? nullptr
                             : reinterpret_cast<GetDpiForMonitorFn>(
                                   reinterpret_cast<void*>(::GetProcAddress(shcore, "GetDpiForMonitor")));
  }();
  return fn;
}

BOOL CALLBACK add_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& out = *reinterpret_cast<std::vector<DisplayInfo>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(monitor, &info)) {
    return TRUE;
  }
  DisplayInfo display;
  display.name = device_name(info.szDevice);
  display.id = logic::windows_filter::display_id(display.name);
  display.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  const RECT& r = info.rcMonitor;
  display.x = r.left;
  display.y = r.top;
  display.width = r.right > r.left ? static_cast<std::uint32_t>(r.right - r.left) : 0;
  display.height = r.bottom > r.top ? static_cast<std::uint32_t>(r.bottom - r.top) : 0;
  UINT dpi_x = static_cast<UINT>(kBaseDpi);
  UINT dpi_y = dpi_x;
  if (auto fn = dpi_for_monitor(); fn == nullptr || FAILED(fn(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    dpi_x = static_cast<UINT>(kBaseDpi);
  }
  display.scale = static_cast<float>(dpi_x) / kBaseDpi;
  out.push_back(std::move(display));
  return TRUE;
}

struct Search {
  std::string_view name;
  HMONITOR found = nullptr;
};

BOOL CALLBACK match_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& search = *reinterpret_cast<Search*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!::GetMonitorInfoW(monitor, &info)) {
    return TRUE;
  }
  if (device_name(info.szDevice) == search.name) {
    search.found = monitor;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

std::expected<std::vector<DisplayInfo>, HostError> list() {
  std::vector<DisplayInfo> out;
  if (!::EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&out))) {
    return std::unexpected(
        HostError::failed(fmt::format("EnumDisplayMonitors failed: {}", last_error_text())));
  }
  if (out.empty()) {
    return std::unexpected(HostError::not_found("no displays"));
  }
  return out;
}

std::expected<std::uintptr_t, HostError> find_hmonitor_by_device_name(std::string_view name) {
  Search search{name};
  // Stopping early makes EnumDisplayMonitors report failure; only the match counts.
  ::EnumDisplayMonitors(nullptr, nullptr, match_monitor, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) {
    return std::unexpected(
        HostError::not_found(fmt::format("no monitor currently named {}", name)));
  }
  return reinterpret_cast<std::uintptr_t>(search.found);
}

}  // namespace keltopc_host::win::displays
