// Runs a program under Wine, waits for it, and writes its exit code to a file before ending with
// the same code:
//
//   kelto_exit_witness.exe <program.exe> [arguments...]    (the file: KELTO_EXIT_CODE_FILE)
//
// Wine's server kills a process from outside (SIGKILL) when its Unix side has not gone soon
// after its last Windows thread ended, which on a busy machine happens to a program that
// returned normally; `wine` then ends with 137 whatever the program returned. The exit code the
// program set is kept by the server, and read here through the process handle, so the file holds
// it even when this process or the program is killed on the way out. The program gets the command
// line that `wine` would have given it, and this process's standard handles.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The end of the command line's first argument, which is split without escapes: up to the
// closing quote when it starts with one, otherwise up to the first blank.
const wchar_t* past_program_name(const wchar_t* line) {
  if (*line == L'"') {
    const wchar_t* close = std::wcschr(line + 1, L'"');
    return close == nullptr ? line + std::wcslen(line) : close + 1;
  }
  while (*line != 0 && !blank(*line)) {
    ++line;
  }
  return line;
}

// The end of an argument after the first: a blank outside quotes ends it, and a quote after an
// odd number of backslashes is part of it.
const wchar_t* past_argument(const wchar_t* line) {
  bool quoted = false;
  std::size_t backslashes = 0;
  for (; *line != 0; ++line) {
    if (*line == L'\\') {
      ++backslashes;
      continue;
    }
    if (*line == L'"' && backslashes % 2 == 0) {
      quoted = !quoted;
    } else if (blank(*line) && !quoted) {
      break;
    }
    backslashes = 0;
  }
  return line;
}

const wchar_t* skip_blanks(const wchar_t* line) {
  while (blank(*line)) {
    ++line;
  }
  return line;
}

// A Unix path as Windows names it (Wine's own conversion), or the path unchanged.
std::wstring windows_path(const std::wstring& path) {
  using ToDos = LPWSTR(CDECL*)(LPCSTR);
  const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos == nullptr || path.empty() || path.front() != L'/') {
    return path;
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, nullptr, 0, nullptr,
                                         nullptr);
  std::string unix_path(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, path.c_str(), -1, unix_path.data(), size, nullptr, nullptr);
  LPWSTR dos = to_dos(unix_path.c_str());
  if (dos == nullptr) {
    return path;
  }
  std::wstring result(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  return result;
}

std::wstring unquoted(const wchar_t* begin, const wchar_t* end) {
  std::wstring text;
  for (; begin != end; ++begin) {
    if (*begin != L'"') {
      text += *begin;
    }
  }
  return text;
}

bool write_exit_code(const wchar_t* file, DWORD code) {
  const HANDLE handle = ::CreateFileW(windows_path(file).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%lu\n", static_cast<unsigned long>(code));
  DWORD written = 0;
  const bool ok = ::WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr) != 0 &&
                  written == static_cast<DWORD>(length);
  return ::CloseHandle(handle) != 0 && ok;
}

}  // namespace

int main() {
  wchar_t file[MAX_PATH * 4];
  const DWORD file_length = ::GetEnvironmentVariableW(L"KELTO_EXIT_CODE_FILE", file, MAX_PATH * 4);
  if (file_length == 0 || file_length >= MAX_PATH * 4) {
    std::fprintf(stderr, "exit witness: KELTO_EXIT_CODE_FILE names no file\n");
    return 126;
  }
  // The variable is this run's own; the program does not see it.
  ::SetEnvironmentVariableW(L"KELTO_EXIT_CODE_FILE", nullptr);

  const wchar_t* program = skip_blanks(past_program_name(::GetCommandLineW()));
  const wchar_t* rest = past_argument(program);
  if (program == rest) {
    std::fprintf(stderr, "usage: kelto_exit_witness.exe <program.exe> [arguments...]\n");
    return 126;
  }
  std::wstring command = L"\"" + windows_path(unquoted(program, rest)) + L"\"" + rest;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &started) == 0) {
    std::fprintf(stderr, "exit witness: cannot start %ls (error %lu)\n", command.c_str(),
                 static_cast<unsigned long>(::GetLastError()));
    return 126;
  }
  ::CloseHandle(started.hThread);
  DWORD code = 0;
  if (::WaitForSingleObject(started.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      ::GetExitCodeProcess(started.hProcess, &code) == 0) {
    std::fprintf(stderr, "exit witness: lost the program (error %lu)\n",
                 static_cast<unsigned long>(::GetLastError()));
    return 126;
  }
  if (!write_exit_code(file, code)) {
    std::fprintf(stderr, "exit witness: cannot write the exit code to %ls (error %lu)\n", file,
                 static_cast<unsigned long>(::GetLastError()));
    return 126;
  }
  return static_cast<int>(code);
}
