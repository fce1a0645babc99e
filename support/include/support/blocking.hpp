// Calls that block their thread (a platform call that waits for its own worker, a file write)
// run on a small process-wide pool, so that the runtime's threads keep serving connections
// while they wait. The awaiting coroutine resumes on its own executor afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>
#include <utility>

#include "support/detail/outcome.hpp"
#include "support/task.hpp"

namespace support {

// The pool; its threads start on first use and end with the process.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool and completes with its result. An exception from `work` propagates
// to the awaiting coroutine. Cancelling the awaiting coroutine ends only its wait (with
// operation_aborted): `work` runs to its end regardless, so it must own what it uses, never
// refer to the awaiting coroutine's locals.
template <typename F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  // A task of its own rather than co_spawn's completion: co_spawn would forward the awaiting
  // coroutine's cancellation to the pool's executor through a raw pointer, which an abort
  // landing as the work ends can use after it is freed. The task's handle is the only way in.
  auto task = spawn(blocking_pool().get_executor(), "blocking work",
                    detail::capture_call(std::move(work)));
  auto joined = co_await task.join();
  if (!joined) {
    // The pool never drops work: only a runtime going away ends the wait this way.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return joined->take();
}

}  // namespace support
