// The host's asynchronous runtime: one multi-threaded io_context with its own threads, which the
// host core, the agent host and the tray's tasks run on from start-up to Quit. Shutting it down
// lets what is still running finish (a session's teardown, a task's last step) before the
// context is stopped; work past the limit is cut off, and threads that never return are let go
// with the runtime, which is then never destroyed under them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace keltopc_host::logic::runtime {

// The last part of a shutdown's limit, left for the threads of a stopped runtime to return
// from the handlers they are in.
inline constexpr std::chrono::milliseconds kStopGrace{200};

class Runtime {
 public:
  // Starts `threads` threads; throws std::system_error when one cannot be started.
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  [[nodiscard]] boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Lets the runtime run out of work, then stops it, within `limit` in all, of which `grace`
  // (at most all of it) is left for the stopped threads to return. True when every thread ended
  // (and was joined); false when some are still inside a handler at the limit, in which case
  // they are let go and the runtime must never be destroyed.
  [[nodiscard]] bool shut_down(std::chrono::milliseconds limit,
                               std::chrono::milliseconds grace = kStopGrace);

 private:
  [[nodiscard]] bool wait_for_threads(std::chrono::milliseconds limit);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable exited_changed_;
  std::size_t exited_ = 0;
};

// Shuts `runtime` down within `limit` and releases it; one whose threads did not end is leaked
// rather than destroyed under them.
void shut_down(std::unique_ptr<Runtime>& runtime, std::chrono::milliseconds limit);

}  // namespace keltopc_host::logic::runtime
