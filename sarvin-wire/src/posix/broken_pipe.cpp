#include "../broken_pipe.hpp"

#include <csignal>
#include <mutex>

namespace sarvin_wire::detail {

void ignore_broken_pipe() {
  // Asio sends on sockets with MSG_NOSIGNAL, but writes to pipes (a child process's standard
  // input) do not; one process-wide setting covers every path.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// At process start, before any thread exists that could write to a closed pipe or socket.
// Every program that can open a connection links this file: the transports call the function
// above, which keeps it in the link.
[[maybe_unused]] const bool kIgnoredAtStart = (ignore_broken_pipe(), true);

}  // namespace

}  // namespace sarvin_wire::detail
