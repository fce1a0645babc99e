// Stands in for the Claude Code program in tests. Environment variables steer it:
//   FAKE_CLAUDE_RECORD  a folder: "argv" (one argument a line), "stdin" (the bytes read), "cwd",
//                       and "image" (whether the screenshot named in the prompt exists, its
//                       permission bits in octal on POSIX, and its size)
//   FAKE_CLAUDE_REPLY   a file whose content is printed as the output (default: a "done" answer)
//   FAKE_CLAUDE_EXIT    the exit code (default 0)
//   FAKE_CLAUDE_MODE    "write-first": 1 MiB of blanks on standard output before reading;
//                       "hang": reads its input, then never exits; "crash": ends by a signal
//                       (POSIX); "version-fail" / "version-hang": for --version;
//                       "flood": records "cwd" (and on POSIX starts a sleeping grandchild whose
//                       id goes to "grandchild"), then writes to standard output without end
//                       and never reads
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

[[noreturn]] void sleep_forever() {
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string image_facts(const std::string& prompt) {
  const std::string before = "Read the image at ";
  const std::string after = " \xe2\x80\x94 that is the CURRENT screen.";
  const auto start = prompt.find(before);
  const auto end = prompt.find(after);
  if (start == std::string::npos || end == std::string::npos) {
    return "no path";
  }
  const std::string path = prompt.substr(start + before.size(), end - start - before.size());
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    return "missing";
  }
  std::ostringstream facts;
#ifndef _WIN32
  struct stat info {};
  ::stat(path.c_str(), &info);
  facts << "mode " << std::oct << (info.st_mode & 0777) << std::dec << " ";
#endif
  facts << "size " << std::filesystem::file_size(path, error);
  return facts.str();
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string mode = env("FAKE_CLAUDE_MODE");
  if (argc == 2 && std::string(argv[1]) == "--version") {
    if (mode == "version-hang") {
      sleep_forever();
    }
    std::printf("2.0.0 (Claude Code)\n");
    return mode == "version-fail" ? 1 : 0;
  }
  if (mode == "flood") {
    const std::string record = env("FAKE_CLAUDE_RECORD");
    write_file(std::filesystem::path(record) / "cwd", std::filesystem::current_path().string());
#ifndef _WIN32
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      sleep_forever();
    }
    write_file(std::filesystem::path(record) / "grandchild", std::to_string(grandchild));
#endif
    const std::string chunk(1 << 20, 'x');
    while (std::fwrite(chunk.data(), 1, chunk.size(), stdout) == chunk.size()) {
    }
    return 0;
  }
  if (mode == "write-first") {
    const std::string blanks(1 << 20, ' ');
    std::fwrite(blanks.data(), 1, blanks.size(), stdout);
    std::fflush(stdout);
  }
  const std::string prompt((std::istreambuf_iterator<char>(std::cin)),
                           std::istreambuf_iterator<char>());
  const std::string record = env("FAKE_CLAUDE_RECORD");
  if (!record.empty()) {
    std::string args;
    for (int i = 1; i < argc; ++i) {
      args += std::string(argv[i]) + "\n";
    }
    write_file(std::filesystem::path(record) / "argv", args);
    write_file(std::filesystem::path(record) / "stdin", prompt);
    write_file(std::filesystem::path(record) / "cwd", std::filesystem::current_path().string());
    write_file(std::filesystem::path(record) / "image", image_facts(prompt));
  }
  if (mode == "hang") {
    sleep_forever();
  }
#ifndef _WIN32
  if (mode == "crash") {
    std::raise(SIGKILL);
  }
#endif
  const std::string reply_file = env("FAKE_CLAUDE_REPLY");
  std::string reply = R"({"type":"result","is_error":false,"result":"{\"done\":\"Opened the file\"}"})";
  if (!reply_file.empty()) {
    std::ifstream in(reply_file, std::ios::binary);
    reply.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  const std::string code = env("FAKE_CLAUDE_EXIT");
  return code.empty() ? 0 : std::atoi(code.c_str());
}
