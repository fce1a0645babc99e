// What the pairing and settings windows share: the system's message font at a given DPI and
// size, the monitor under the pointer with its DPI and work area, outer window sizes for a
// client size, small helpers for controls, and the plumbing of a window's shared record (the
// reference the window holds, and its state taken only around reads and writes). Failures fall
// back to workable defaults rather than errors. Belongs to the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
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

// Moves and repaints a control; nothing for a null handle, failures ignored.
void place(HWND control, const Rect& rect);
// WM_SETFONT with redraw to every control that exists.
void set_font(std::initializer_list<HWND> controls, HFONT font);
// SetWindowTextW with the UTF-16 text; nothing for a null handle, failures ignored.
void set_text(HWND control, std::string_view text);
// Registers a top-level window class (arrow cursor, button-face background); true when it
// exists afterwards. Callers keep the answer: a class is registered once per process.
[[nodiscard]] bool register_window_class(const wchar_t* name, WNDPROC procedure);

// A window's state, taken for exclusive use only around reads and writes of its fields: the
// window procedure is entered again from inside calls that send it messages, and such an
// entry finds the state taken and skips its work.
template <typename T>
class Guarded {
 public:
  class Borrow {
   public:
    explicit Borrow(Guarded& guarded) : owner_(guarded.taken_ ? nullptr : &guarded) {
      if (owner_ != nullptr) {
        owner_->taken_ = true;
      }
    }
    ~Borrow() {
      if (owner_ != nullptr) {
        owner_->taken_ = false;
      }
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    explicit operator bool() const { return owner_ != nullptr; }
    T* operator->() const { return &owner_->value_; }
    T& operator*() const { return owner_->value_; }

   private:
    Guarded* owner_;
  };

  // Empty (false) when the state is taken already.
  [[nodiscard]] Borrow borrow() { return Borrow(*this); }

 private:
  T value_{};
  bool taken_ = false;
};

// A window's share of its record (a `Shared` with the member `window`): the creation parameter
// points to the creator's std::shared_ptr, of which the window keeps a copy of its own as its
// user data from WM_NCCREATE until WM_NCDESTROY. The creator owns nothing of the window's,
// whether creation fails before WM_NCCREATE or after it (the system sends WM_NCDESTROY then).
template <typename Shared>
void attach_record(HWND window, LPARAM create_parameters) {
  const auto* create = reinterpret_cast<const CREATESTRUCTW*>(create_parameters);
  const auto* creator = static_cast<const std::shared_ptr<Shared>*>(create->lpCreateParams);
  auto* reference = new std::shared_ptr<Shared>(*creator);
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reference));
  (*reference)->window = window;
}
// The record of a window, null before WM_NCCREATE and after WM_NCDESTROY.
template <typename Shared>
[[nodiscard]] Shared* record_of(HWND window) {
  auto* reference =
      reinterpret_cast<std::shared_ptr<Shared>*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return reference != nullptr ? reference->get() : nullptr;
}
// Takes the window's reference back in WM_NCDESTROY; the record may go with it.
template <typename Shared>
[[nodiscard]] std::unique_ptr<std::shared_ptr<Shared>> detach_record(HWND window) {
  std::unique_ptr<std::shared_ptr<Shared>> reference(
      reinterpret_cast<std::shared_ptr<Shared>*>(GetWindowLongPtrW(window, GWLP_USERDATA)));
  SetWindowLongPtrW(window, GWLP_USERDATA, 0);
  if (reference) {
    (*reference)->window = nullptr;
  }
  return reference;
}

}  // namespace keltopc_host::win::ui::dpi
