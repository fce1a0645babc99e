#include "keltopc_host/win/ui/dpi.hpp"

#include <shellscalingapi.h>

#include <utility>

#include "support/win/text.hpp"

namespace keltopc_host::win::ui::dpi {

namespace {

std::uint32_t or_base(std::uint32_t dpi) {
  return dpi == 0 ? logic::layout::kBaseDpi : dpi;
}

}  // namespace

std::optional<Font> Font::message(std::uint32_t dpi, int percent, bool bold) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0,
                                  or_base(dpi))) {
    return std::nullopt;
  }
  LOGFONTW font = metrics.lfMessageFont;
  font.lfHeight = static_cast<LONG>(static_cast<long long>(font.lfHeight) * percent / 100);
  if (bold) {
    font.lfWeight = FW_BOLD;
  }
  HFONT handle = CreateFontIndirectW(&font);
  if (handle == nullptr) {
    return std::nullopt;
  }
  return Font(handle);
}

Font::~Font() {
  if (font_ != nullptr) {
    DeleteObject(font_);
  }
}

Font& Font::operator=(Font&& other) noexcept {
  if (this != &other) {
    if (font_ != nullptr) {
      DeleteObject(font_);
    }
    font_ = std::exchange(other.font_, nullptr);
  }
  return *this;
}

Placement Placement::under_cursor() {
  Placement placement;
  POINT cursor{};
  HMONITOR monitor = nullptr;
  if (GetCursorPos(&cursor)) {
    monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
  }
  if (monitor == nullptr) {
    monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  }
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  if (monitor != nullptr &&
      SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) {
    placement.dpi = or_base(dpi_x);
  }
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) {
    placement.work = {info.rcWork.left, info.rcWork.top, info.rcWork.right - info.rcWork.left,
                      info.rcWork.bottom - info.rcWork.top};
  }
  return placement;
}

SIZE outer_size(std::int32_t width, std::int32_t height, DWORD style, DWORD ex_style,
                std::uint32_t dpi) {
  RECT rect{0, 0, width, height};
  if (!AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, or_base(dpi))) {
    return {width, height};
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

Rect centered(const Placement& placement, std::int32_t width, std::int32_t height, DWORD style,
              DWORD ex_style) {
  const SIZE outer = outer_size(width, height, style, ex_style, placement.dpi);
  return logic::layout::centered(placement.work, outer.cx, outer.cy);
}

std::uint32_t window_dpi(HWND window) {
  return or_base(GetDpiForWindow(window));
}

void apply_dpi_change(HWND window, const RECT* suggested, std::int32_t width, std::int32_t height,
                      DWORD style, DWORD ex_style, std::uint32_t dpi) {
  if (suggested == nullptr) {
    return;
  }
  const SIZE outer = outer_size(width, height, style, ex_style, dpi);
  SetWindowPos(window, nullptr, suggested->left, suggested->top, outer.cx, outer.cy,
               SWP_NOACTIVATE | SWP_NOZORDER);
}

void place(HWND control, const Rect& rect) {
  if (control != nullptr) {
    MoveWindow(control, rect.x, rect.y, rect.width, rect.height, TRUE);
  }
}

void set_font(std::initializer_list<HWND> controls, HFONT font) {
  for (HWND control : controls) {
    if (control != nullptr) {
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
  }
}

void set_text(HWND control, std::string_view text) {
  if (control != nullptr) {
    SetWindowTextW(control, support::win::wide(text).c_str());
  }
}

bool register_window_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = name;
  return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace keltopc_host::win::ui::dpi
