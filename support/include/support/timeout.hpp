// Time limits for coroutine operations. with_timeout() runs an operation against a timer; on
// expiry the operation is cancelled and the caller gets TimedOut. A result the operation
// produced, even in the same instant the timer fired, is returned, never dropped. Call it from a
// coroutine on a strand (every Task is): the operation and the timer complete there, which is
// what makes cancelling one from the other safe.
//
// with_timeout() returns only once the operation has: the limit holds only for an operation
// that honours per-operation cancellation and completes promptly once cancelled (socket reads
// and writes, timers, this library's channels and tasks). Anything else (a resolve, which
// ignores cancellation in this Asio version; work on another thread) goes through
// run_with_timeout(), which runs it as a task of its own and leaves it behind at the limit.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "support/detail/outcome.hpp"
#include "support/task.hpp"

namespace support {

struct TimedOut {};

namespace detail {

// co_spawn needs a default-constructible result; optional<T> is one for every T.
template <typename T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

inline bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace detail

// The operation's result, or TimedOut when `limit` passed first. An exception from the operation
// propagates, except the cancellation caused by the expiry itself; cancelling the caller cancels
// both and throws operation_aborted. An operation that completes normally despite being
// cancelled (one that turns cancellation into an ordinary result) has that result returned.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, TimedOut>> with_timeout(
    std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  if constexpr (std::is_void_v<T>) {
    auto results = co_await asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, std::move(operation), asio::deferred),
                       timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, error, timer_error] = results;
    (void)order;
    if (!error) {
      co_return std::expected<void, TimedOut>();
    }
    if (!timer_error && detail::is_cancellation(error)) {
      co_return std::unexpected(TimedOut{});
    }
    std::rethrow_exception(error);
  } else {
    auto results =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::as_optional(std::move(operation)), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, error, value, timer_error] = results;
    (void)order;
    if (!error) {
      co_return std::expected<T, TimedOut>(std::in_place, std::move(*value));
    }
    if (!timer_error && detail::is_cancellation(error)) {
      co_return std::unexpected(TimedOut{});
    }
    std::rethrow_exception(error);
  }
}

// `operation` as a task of its own on a new strand of the caller's executor, raced against
// `limit`: at the limit the task is aborted and left to end by itself, and the caller gets
// TimedOut whether or not the operation honours cancellation. The operation therefore has to own
// everything it uses (nothing from the caller's frame). Its exceptions propagate; cancelling the
// caller aborts the task and throws operation_aborted.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, TimedOut>> run_with_timeout(
    std::chrono::steady_clock::duration limit, std::string name,
    boost::asio::awaitable<T> operation) {
  namespace asio = boost::asio;
  auto task = spawn(co_await asio::this_coro::executor, std::move(name),
                    detail::capture(std::move(operation)));
  std::optional<std::expected<TaskResult<detail::Outcome<T>>, TimedOut>> joined;
  try {
    joined.emplace(co_await with_timeout(limit, task.join()));
  } catch (...) {
    task.abort();
    throw;
  }
  if (!*joined) {
    task.abort();
    co_return std::unexpected(TimedOut{});
  }
  auto& ended = **joined;
  if (!ended) {
    // Only a runtime going away ends the task without an outcome.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    ended->take();
    co_return std::expected<void, TimedOut>();
  } else {
    co_return std::expected<T, TimedOut>(std::in_place, ended->take());
  }
}

}  // namespace support
