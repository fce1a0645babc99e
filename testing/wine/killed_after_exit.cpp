// A program whose Unix process is still there after its Windows side has ended, as a slow exit
// on a busy machine leaves it, so that Wine's server kills it from outside:
//
//   kelto_killed_after_exit.exe <name>
//
// It starts a second copy of itself (`kelto_killed_after_exit.exe <name> <handle>`), which
// holds a handle to the first, and waits. Its test finds the first copy by its command line,
// stops its process (SIGSTOP) and then creates the file `go` in the current folder; the second
// copy then ends the first with exit code 7. The stopped process cannot leave by itself, so
// Wine's server kills it. Run with other arguments, it prints its command line and ends with 2.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr UINT kExitCode = 7;

// The second copy: ends the first once the test has stopped it.
int end_first(HANDLE first) {
  for (int waited = 0; ::GetFileAttributesW(L"go") == INVALID_FILE_ATTRIBUTES; ++waited) {
    if (waited == 60'000) {
      return 3;
    }
    ::Sleep(10);
  }
  return ::TerminateProcess(first, kExitCode) != 0 ? 0 : 4;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3) {
    return end_first(reinterpret_cast<HANDLE>(std::wcstoull(argv[2], nullptr, 10)));
  }
  if (argc != 2) {
    // The command line as it came, for the test of what reaches a program.
    std::printf("command line: %ls\nusage: kelto_killed_after_exit.exe <name>\n",
                ::GetCommandLineW());
    return 2;
  }
  HANDLE self = nullptr;
  wchar_t program[MAX_PATH];
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                        PROCESS_TERMINATE, TRUE, 0) == 0 ||
      ::GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) {
    return 5;
  }
  std::wstring command = L"\"" + std::wstring(program) + L"\" \"" + argv[1] + L"\" " +
                         std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION ender{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &ender) == 0) {
    return 5;
  }
  ::CloseHandle(ender.hThread);
  ::CloseHandle(ender.hProcess);
  std::printf("waiting to be ended\n");
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
