// A program for the child-process tests. The first argument picks what it does:
//   echo         copies standard input to standard output until the end, then exits 0
//   exit N       exits with N
//   args         prints each further argument on a line of its own
//   env NAME     prints the variable's value, or "<unset>"
//   cwd          prints the current folder
//   handles      prints how many descriptors above standard error it holds (POSIX)
//   noise        writes 1 MiB to standard error, then "done" to standard output
//   ignore-eof   reads standard input to its end, then never exits
//   grandchild   starts a copy of itself that never exits, prints its id, and never exits
//   sleep        never exits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void sleep_forever() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void drain_stdin() {
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
}

long start_grandchild(const char* self) {
#ifdef _WIN32
  (void)self;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(path) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return -1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
#else
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "sleep", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
#endif
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-8: the narrow ones are in the ANSI code page.
std::vector<std::string> utf8_arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), size, nullptr, nullptr);
    arg.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
    args.push_back(std::move(arg));
  }
  LocalFree(wide);
  return args;
}
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  const std::vector<std::string> utf8 = utf8_arguments();
#else
  const std::vector<std::string> utf8(argv, argv + argc);
#endif
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
      std::fwrite(buffer, 1, n, stdout);
    }
    return 0;
  }
  if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  }
  if (mode == "args") {
    for (std::size_t i = 2; i < utf8.size(); ++i) {
      std::printf("%s\n", utf8[i].c_str());
    }
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* value = std::getenv(argv[2]);
    std::printf("%s", value != nullptr ? value : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    std::printf("%s", std::filesystem::current_path().string().c_str());
    return 0;
  }
  if (mode == "handles") {
#ifndef _WIN32
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) {
        ++count;
      }
    }
    closedir(dir);
    std::printf("%d", count);
#endif
    return 0;
  }
  if (mode == "noise") {
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 256; ++i) {
      std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::printf("done");
    return 0;
  }
  if (mode == "ignore-eof") {
    drain_stdin();
    sleep_forever();
  }
  if (mode == "grandchild") {
    std::printf("%ld\n", start_grandchild(argv[0]));
    std::fflush(stdout);
    sleep_forever();
  }
  if (mode == "sleep") {
    sleep_forever();
  }
  return 2;
}
