// What the window tests share: a message pump that passes keys through IsDialogMessageW as the
// tray's loop does, the child controls of a window in creation order, their texts, and a QR
// code read back from the screen: the window's X11 picture taken with xwd and decoded by
// zbarimg, both run on the host (Wine starts Unix programs but cannot wait for them, so the
// command leaves a marker file when it is done). Test code; UI thread only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace ui_test {

// Dispatches every queued message; `dialog` (when set) gets the dialog keys.
void pump(HWND dialog = nullptr);
// Posts a key press (down and up) to `control` and pumps it through `dialog`.
void press_key(HWND dialog, HWND control, UINT virtual_key);

[[nodiscard]] std::vector<HWND> children(HWND window);
[[nodiscard]] std::string text_of(HWND window);
void set_text(HWND window, const std::string& text);

// Makes the system fail to create top-level windows of one class on this thread while it
// lives, as a desktop that cannot take windows does: either the creation is refused before
// the window procedure sees anything, or the window is destroyed while it handles WM_CREATE,
// so that the procedure has seen WM_NCCREATE and WM_NCDESTROY when CreateWindowExW returns
// null.
class WindowCreationRefused {
 public:
  enum class When { BeforeTheWindowExists, AfterWmNcCreate };
  WindowCreationRefused(const wchar_t* class_name, When when);
  ~WindowCreationRefused();
  WindowCreationRefused(const WindowCreationRefused&) = delete;
  WindowCreationRefused& operator=(const WindowCreationRefused&) = delete;

  [[nodiscard]] bool installed() const { return hook_ != nullptr; }
  // How many windows of the class were refused.
  [[nodiscard]] int refused() const;

 private:
  HHOOK hook_ = nullptr;
};

// Per-monitor DPI awareness for this process, as the tray sets it at start.
void become_dpi_aware();

// The link in the QR code on the screen inside `window`, or the tools' own output when no code
// was found (never the link of a failed read).
[[nodiscard]] std::optional<std::string> read_qr_on_screen(HWND window, std::string* diagnostics);

}  // namespace ui_test
