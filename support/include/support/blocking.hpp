// Calls that block their thread (a platform call that waits for its own worker, a file write)
// run on a small process-wide pool, so that the runtime's threads keep serving connections
// while they wait. The awaiting coroutine resumes on its own executor afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace support {

// The pool; its threads start on first use and end with the process.
[[nodiscard]] boost::asio::thread_pool& blocking_pool();

// Runs `work` on the pool and completes with its result. An exception from `work` propagates
// to the awaiting coroutine. Cancelling the awaiting coroutine does not stop `work`.
template <typename F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F work) {
  using R = std::invoke_result_t<F>;
  // The bodies are named rather than temporaries inside the co_await: GCC 12 destroys a
  // temporary with non-trivial members there twice.
  if constexpr (std::is_void_v<R>) {
    auto body = [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      work();
      co_return;
    };
    co_await boost::asio::co_spawn(blocking_pool(), std::move(body), boost::asio::use_awaitable);
  } else {
    // co_spawn wants a default-constructible result.
    auto body = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(work());
    };
    std::optional<R> result =
        co_await boost::asio::co_spawn(blocking_pool(), std::move(body), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace support
