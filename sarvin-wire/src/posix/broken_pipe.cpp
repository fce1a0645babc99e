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

}  // namespace sarvin_wire::detail
