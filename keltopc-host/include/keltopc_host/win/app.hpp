// The executable's entry and the tray application around the host core: the command line and
// the early ends (a line on the parent's standard error, a message box), the message loop with
// the tray menu over what the start made (win/start), the message window's procedure, and the
// one shutdown of Quit and of the end of the Windows session. Runs on the main thread; other
// threads only queue events for it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace keltopc_host::win::app {

// Wakes the message loop to drain the event queue; carries nothing.
inline constexpr UINT kWakeMessage = WM_APP + 1;
inline constexpr wchar_t kMutexName[] = L"Local\\KeltoPCHostSingleton";
inline constexpr wchar_t kWindowClass[] = L"KeltoPCHostAppWindow";
inline constexpr wchar_t kCaption[] = L"Kelto PC";

// The message window's handle as every thread reads it; 0 once the window is going away.
using WindowCell = std::atomic<std::uintptr_t>;

// Posts the wake message to the window in `cell`, if there is one; a failed post is ignored.
void post_wake(const WindowCell& cell);

// MessageBoxW without an owner, captioned "Kelto PC", in front.
void message_box(std::string_view text, UINT flags);
// The text and a line end on an inherited standard error, else on the parent's console, else
// (when asked) in an error box.
void report_cli(std::string_view text, bool box_if_no_console);

// Seconds east of UTC in force at `unix_seconds` by the system's time zone and its
// daylight-saving rules for that moment; the offset in force now for a moment the system cannot
// convert, and 0 when not even that can be read.
[[nodiscard]] std::int64_t windows_utc_offset(std::int64_t unix_seconds);

// The window procedure of the message window.
LRESULT CALLBACK app_wndproc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The whole run; returns the process's exit code.
[[nodiscard]] int run();

}  // namespace keltopc_host::win::app
