// Tells the tray application's message window that the Windows session ends, as Windows does
// at sign-out: WM_QUERYENDSESSION, then WM_ENDSESSION with wParam TRUE. Exit code 0 when the
// window was found and agreed to the end of the session.
#include <windows.h>

int main() {
  HWND window = ::FindWindowW(L"KeltoPCHostAppWindow", nullptr);
  if (window == nullptr) {
    return 3;
  }
  DWORD_PTR answer = 0;
  if (::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) ==
          0 ||
      answer != TRUE) {
    return 4;
  }
  // The process ends inside the window procedure: no answer comes back.
  (void)::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 5000, &answer);
  return 0;
}
