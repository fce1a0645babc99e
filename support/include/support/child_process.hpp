// Child processes with piped standard input and output. A program is found along PATH (never in
// the current folder, never through a shell), gets the host's environment less the variables
// the caller names, the null device as standard error and no other inherited handle, and runs
// in a process group (Windows: a job object) of its own, so that ending it ends whatever it
// started. Every child is reaped: by wait() or terminate(), else by the destructor, which ends
// the group first. A Child is used from one coroutine at a time; its pipes are Asio objects on
// the executor it was started on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace support::process {

struct Command {
  // A bare name is looked up along PATH; a name with a folder in it is used as it stands.
  std::string program;
  std::vector<std::string> args;
  // Variables of the host's environment the child does not get.
  std::vector<std::string> unset_env;
  // Where the child starts; none: the host's current folder.
  std::optional<std::filesystem::path> working_dir;
};

// How a child ended: its exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  std::optional<std::uint32_t> code;
  std::optional<int> signal;

  [[nodiscard]] bool success() const { return code == 0u; }
  // "exit code: 1" ("exit code: 0xc0000005" when the highest bit is set), "signal: 9".
  [[nodiscard]] std::string text() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The error text the operating system gives for `error`, in UTF-8.
[[nodiscard]] std::string error_text(const std::error_code& error);

// The program a bare name stands for along PATH: the first entry holding an executable file of
// that name (Windows: with one of `extensions` appended, in their order). Relative entries and
// empty ones (the current folder) are skipped.
[[nodiscard]] std::optional<std::filesystem::path> find_program(
    std::string_view name, const std::vector<std::string>& extensions = {});

// Makes the process ignore SIGPIPE where the platform has it, so that writing to a closed pipe
// or socket fails with an error instead of ending the process. Idempotent and thread-safe; it
// already runs while the process starts.
void ignore_broken_pipe();

class Child {
 public:
  // Starts the program. A program that cannot be found fails with no_such_file_or_directory.
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, std::error_code> start(
      const boost::asio::any_io_executor& executor, const Command& command);

  // Ends the group and reaps the child if that has not happened yet.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's standard input and output. Either may be moved out (to a reader task).
  [[nodiscard]] boost::asio::writable_pipe& stdin_pipe();
  [[nodiscard]] boost::asio::readable_pipe& stdout_pipe();
  void close_stdin();

  // The process id, for diagnostics and tests.
  [[nodiscard]] std::int64_t id() const;

  // Waits for the child to end, then ends what it left running in its group and reaps it.
  // Cancellable; a cancelled wait leaves the child running.
  [[nodiscard]] boost::asio::awaitable<ExitStatus> wait();

  // Closes standard input, gives the child `grace` to end by itself, then ends its group and
  // reaps it. Also after the child has been waited for, which it then just returns.
  [[nodiscard]] boost::asio::awaitable<ExitStatus> terminate(
      std::chrono::steady_clock::duration grace);

  // Ends the group at once and reaps the child, blocking until the kernel has ended it.
  ExitStatus kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace support::process
