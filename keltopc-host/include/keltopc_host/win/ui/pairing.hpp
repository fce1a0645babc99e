// The "Pair New Device" window: the host's name, the pairing link as a QR code, the code in
// large type, a countdown to the pairing window's end, and "Copy link" and "Cancel". Made on
// the first show(), refreshed in place by later ones, destroyed when the user cancels (button,
// Escape, close box), when the countdown runs out, or by close_without_cancel(). The cancel
// callback runs at most once per shown window and never after close_without_cancel(). Belongs
// to the UI thread; the callbacks run on it and should only queue work.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "keltopc_host_core/platform.hpp"

namespace keltopc_host::win::ui::pairing {

using keltopc_host_core::platform::PairingView;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr wchar_t kClassName[] = L"KeltoPCPairingWindow";
inline constexpr int kCopyId = 1101;
inline constexpr int kCancelId = 1102;
inline constexpr UINT_PTR kTimerId = 1;

struct Shared;

class PairingWindow {
 public:
  // `clock` tells the time for the countdown (the steady clock when empty).
  PairingWindow(std::function<void(std::string)> copy, std::function<void()> cancel,
                Clock clock = {});
  // Destroys the window, if any, without reporting a cancellation.
  ~PairingWindow();
  PairingWindow(const PairingWindow&) = delete;
  PairingWindow& operator=(const PairingWindow&) = delete;

  // Opens the window for `view`, or refreshes and raises the open one.
  [[nodiscard]] std::expected<void, std::string> show(PairingView view);
  // Destroys the window, if any, without reporting a cancellation.
  void close_without_cancel();
  // The window, or null; for IsDialogMessageW in the message loop.
  [[nodiscard]] HWND window() const;

 private:
  std::shared_ptr<Shared> shared_;
};

LRESULT CALLBACK wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace keltopc_host::win::ui::pairing
