// A target for input and screen tests: a borderless window over the whole primary screen (or
// over the rectangle "x y width height" that its command line names) that paints the grid of
// pattern.hpp and writes one line to standard output for each input message it receives, in the
// window's own coordinates; asked to print itself, it draws the same grid. It prints
// "ready {hwnd} {screen width} {screen height}" once it is shown and has the focus, and ends on
// WM_CLOSE, when its standard input closes, or after a minute as a safeguard.
//
// Lines: "move x y", "down|up left|right|middle x y", "wheel delta", "hwheel delta",
// "key down|up vk scan extended", "char U+XXXX", "syskey down|up vk scan extended", and
// "any key down|up vk injected" for every key of the desktop, whichever window has the focus (a
// low-level keyboard hook; injected is 1 for a key that a program sent).
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "paint_grid.hpp"

namespace {

namespace tw = keltopc_host::test_window;

constexpr UINT_PTR kSafeguardTimer = 1;
constexpr UINT kSafeguardMs = 60000;

void say(const char* format, auto... args) {
  std::printf(format, args...);
  std::printf("\n");
  std::fflush(stdout);
}

void paint(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(window, &ps);
  tw::paint_grid(window, dc);
  ::EndPaint(window, &ps);
}

void key(const char* kind, WPARAM wparam, LPARAM lparam, bool down) {
  const unsigned scan = (static_cast<unsigned>(lparam) >> 16) & 0xFF;
  const unsigned extended = (static_cast<unsigned>(lparam) >> 24) & 1;
  say("%s %s %u %u %u", kind, down ? "down" : "up", static_cast<unsigned>(wparam), scan, extended);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  const int x = static_cast<short>(LOWORD(lparam));
  const int y = static_cast<short>(HIWORD(lparam));
  switch (message) {
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_PRINTCLIENT:  // PrintWindow asks for the picture this way
      tw::paint_grid(window, reinterpret_cast<HDC>(wparam));
      return 0;
    case WM_MOUSEMOVE:
      say("move %d %d", x, y);
      return 0;
    case WM_LBUTTONDOWN:
      say("down left %d %d", x, y);
      return 0;
    case WM_LBUTTONUP:
      say("up left %d %d", x, y);
      return 0;
    case WM_RBUTTONDOWN:
      say("down right %d %d", x, y);
      return 0;
    case WM_RBUTTONUP:
      say("up right %d %d", x, y);
      return 0;
    case WM_MBUTTONDOWN:
      say("down middle %d %d", x, y);
      return 0;
    case WM_MBUTTONUP:
      say("up middle %d %d", x, y);
      return 0;
    case WM_MOUSEWHEEL:
      say("wheel %d", static_cast<int>(GET_WHEEL_DELTA_WPARAM(wparam)));
      return 0;
    case WM_MOUSEHWHEEL:
      say("hwheel %d", static_cast<int>(GET_WHEEL_DELTA_WPARAM(wparam)));
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
      key("key", wparam, lparam, message == WM_KEYDOWN);
      return 0;
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      key("syskey", wparam, lparam, message == WM_SYSKEYDOWN);
      return 0;
    case WM_CHAR:
      say("char U+%04X", static_cast<unsigned>(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == kSafeguardTimer) {
        ::DestroyWindow(window);
      }
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

// Sees every key of the desktop before it goes to the window with the focus: a key that went down
// here may come up while another window has the focus.
LRESULT CALLBACK keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto& event = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    const bool down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
    say("any key %s %lu %u", down ? "down" : "up", event.vkCode,
        (event.flags & LLKHF_INJECTED) != 0 ? 1U : 0U);
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// Ends the program when the test that started it goes away without closing the window.
DWORD WINAPI watch_stdin(void* window) {
  char buffer[64];
  DWORD read = 0;
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  while (::ReadFile(in, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
  }
  ::PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.lpszClassName = L"KeltoPCTestWindow";
  if (::RegisterClassW(&window_class) == 0) {
    say("error RegisterClassW %lu", ::GetLastError());
    return 1;
  }
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  RECT place{0, 0, width, height};
  if (argc == 5) {
    place = {std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[1]) + std::atoi(argv[3]),
             std::atoi(argv[2]) + std::atoi(argv[4])};
  }
  HWND window =
      ::CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"Kelto PC test window",
                        WS_POPUP | WS_VISIBLE, place.left, place.top, place.right - place.left,
                        place.bottom - place.top, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    say("error CreateWindowExW %lu", ::GetLastError());
    return 1;
  }
  // Called on this thread, from its message loop.
  HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, instance, 0);
  if (hook == nullptr) {
    say("error SetWindowsHookExW %lu", ::GetLastError());
    return 1;
  }
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  ::UpdateWindow(window);
  ::SetTimer(window, kSafeguardTimer, kSafeguardMs, nullptr);
  if (HANDLE watcher = ::CreateThread(nullptr, 0, watch_stdin, window, 0, nullptr)) {
    ::CloseHandle(watcher);
  }
  say("ready %llu %d %d", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)),
      width, height);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::UnhookWindowsHookEx(hook);
  return 0;
}
