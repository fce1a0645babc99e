// Checks, before the window tests run, that the desktop can serve them: the desktop window is
// there, a top-level window can be made and shown, and the screen can be copied. Under Wine the
// desktop is drawn by a process of its own (explorer), which can fail to start; every window test
// would then fail on its own, each with a reason that names anything but the desktop.
//
// Prints one line: what worked (the screen's size), or what failed with Windows' error code.
// Exit code 0 when everything worked, 1 otherwise.
#include <windows.h>

#include <cstdio>

namespace {

int failed(const char* what) {
  const DWORD error = ::GetLastError();
  std::printf("desktop check: %s failed (error %lu)\n", what, error);
  return 1;
}

// Handles the window messages that are waiting, so that the window is shown and painted.
void pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

int main() {
  // The desktop window exists only once the desktop's process has started.
  RECT screen{};
  if (!::GetWindowRect(::GetDesktopWindow(), &screen)) {
    return failed("reading the desktop window (is the desktop's process running?)");
  }

  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ::DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"KeltoDesktopCheck";
  if (::RegisterClassW(&window_class) == 0) {
    return failed("RegisterClassW");
  }
  ::SetLastError(0);
  const HWND window =
      ::CreateWindowExW(0, window_class.lpszClassName, L"desktop check", WS_OVERLAPPEDWINDOW, 0, 0,
                        200, 100, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    return failed("CreateWindowExW");
  }
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::UpdateWindow(window);
  pump();
  const bool visible = ::IsWindowVisible(window) != FALSE;

  const HDC screen_dc = ::GetDC(nullptr);
  if (screen_dc == nullptr) {
    return failed("GetDC of the screen");
  }
  const HDC memory_dc = ::CreateCompatibleDC(screen_dc);
  const HBITMAP bitmap = ::CreateCompatibleBitmap(screen_dc, 16, 16);
  if (memory_dc == nullptr || bitmap == nullptr) {
    return failed("making a bitmap of the screen's format");
  }
  const HGDIOBJ old = ::SelectObject(memory_dc, bitmap);
  const bool copied = ::BitBlt(memory_dc, 0, 0, 16, 16, screen_dc, 0, 0, SRCCOPY) != FALSE;
  const DWORD copy_error = ::GetLastError();
  ::SelectObject(memory_dc, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory_dc);
  ::ReleaseDC(nullptr, screen_dc);
  ::DestroyWindow(window);
  pump();

  if (!visible) {
    return failed("showing a window");
  }
  if (!copied) {
    ::SetLastError(copy_error);
    return failed("BitBlt from the screen");
  }
  std::printf("desktop check: a window was made and shown, and the %ldx%ld screen copied\n",
              screen.right - screen.left, screen.bottom - screen.top);
  return 0;
}
