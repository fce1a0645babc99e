// Holds Wine's desktop open until the Wine server ends it:
//
//   keltopc_desktop_hold.exe    (prints "holding <desktop>" once it holds it)
//
// Wine's server closes a desktop one second after the last program using it, apart from the
// desktop's own process, has gone: the desktop loses its name and its process is told to quit. A
// program that starts at that moment can die before it runs (its starter then reports error 1359,
// ERROR_INTERNAL_ERROR), and a program that needs windows afterwards waits for a new desktop
// process. Programs come and go one after another (a test run's, the run command's check and then
// its host), so between two of them the desktop can close at any time; while this program runs,
// it is not closed. scripts/wine-desktop.sh starts it before its check when KELTO_DESKTOP_HOLD
// names it.
#include <windows.h>

#include <cstdio>

int main() {
  // A thread that uses the desktop counts as its user from then on.
  if (::GetDesktopWindow() == nullptr) {
    std::fprintf(stderr, "desktop hold: no desktop (error %lu)\n",
                 static_cast<unsigned long>(::GetLastError()));
    return 1;
  }
  wchar_t name[256] = L"?";
  DWORD length = 0;
  ::GetUserObjectInformationW(::GetThreadDesktop(::GetCurrentThreadId()), UOI_NAME, name,
                              sizeof name - sizeof(wchar_t), &length);
  std::printf("holding %ls\n", name);
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
