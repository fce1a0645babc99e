// What the pairing and settings windows share to follow the monitor's DPI: the system's
// message font at a given DPI and size, the monitor under the pointer with its DPI and work
// area, outer window sizes for a client size, and small helpers for controls. Failures fall
// back to workable defaults rather than errors. Belongs to the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "keltopc_host/logic/layout.hpp"

namespace keltopc_host::win::ui::dpi {

using logic::layout::Rect;

// A font object, deleted when the Font goes.
class Font {
 public:
  // The message-box font of the non-client metrics at `dpi` (96 when 0), its height scaled by
  // `percent` (truncated), bold when asked; nothing when either call fails.
  [[nodiscard]] static std::optional<Font> message(std::uint32_t dpi, int percent, bool bold);

  ~Font();
  Font(Font&& other) noexcept : font_(other.font_) { other.font_ = nullptr; }
  Font& operator=(Font&& other) noexcept;
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  [[nodiscard]] HFONT handle() const { return font_; }

 private:
  explicit Font(HFONT font) : font_(font) {}
  HFONT font_ = nullptr;
};

// A monitor's effective DPI and work area.
struct Placement {
  std::uint32_t dpi = logic::layout::kBaseDpi;
  Rect work{0, 0, 1024, 768};

  // The monitor under the pointer (the primary one when none): 96 DPI when unknown, a work
  // area of 0, 0, 1024, 768 when it cannot be read.
  [[nodiscard]] static Placement under_cursor();
};

// The outer width and height of a window of this style whose client area is `width` x
// `height` at `dpi` (no menu); the client size itself when the system cannot say.
[[nodiscard]] SIZE outer_size(std::int32_t width, std::int32_t height, DWORD style, DWORD ex_style,
                              std::uint32_t dpi);
// The outer rectangle for that client size, centred in the placement's work area.
[[nodiscard]] Rect centered(const Placement& placement, std::int32_t width, std::int32_t height,
                            DWORD style, DWORD ex_style);
// GetDpiForWindow, 96 when it answers 0.
[[nodiscard]] std::uint32_t window_dpi(HWND window);
// After WM_DPICHANGED: moves the window to the suggested rectangle's corner with the outer
// size of the client size at the new DPI. Nothing without a suggestion.
void apply_dpi_change(HWND window, const RECT* suggested, std::int32_t width, std::int32_t height,
                      DWORD style, DWORD ex_style, std::uint32_t dpi);

// UTF-8 as UTF-16 with its terminating zero (ill-formed bytes become U+FFFD).
[[nodiscard]] std::wstring wide(std::string_view text);
// Moves and repaints a control; nothing for a null handle, failures ignored.
void place(HWND control, const Rect& rect);
// WM_SETFONT with redraw to every control that exists.
void set_font(std::initializer_list<HWND> controls, HFONT font);

}  // namespace keltopc_host::win::ui::dpi
