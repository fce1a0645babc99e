// An operation started on its own that one waiter follows and may stop: the answer an agent
// waits for, a model call on another pool, one exchange under a time limit. The rule: the
// operation is a Task, so it is stopped only through the task's own abort, posted to its strand
// and skipped once it has ended, never by a cancellation slot bound to a spawned coroutine.
// stop() is therefore safe from any thread at any moment (before the operation has started,
// while it is suspended, as it ends); a stopped operation ends at its next suspension point, or
// whenever it likes if it ignores cancellation. Its end wakes the waiter on the waiter's own
// executor. The waiter picks one of two waits:
//   - finish: ends when the operation has ended. Cancelling this wait stops the operation, and
//     the wait still ends only once the operation has, so the operation may borrow from the
//     waiter.
//   - join: ends when the operation has ended, or at once when this wait is cancelled. The
//     operation then goes on until it ends or stop() ends it, so it must own what it uses.
// Then take() hands over the operation's value or rethrows its exception, with its type. A
// coroutine that is cancelled already throws at its next co_await without waiting: one that
// lends the operation something starts it with start_unless_cancelled, which starts nothing then.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "support/detail/outcome.hpp"
#include "support/fatal.hpp"
#include "support/task.hpp"

namespace support {

namespace detail {

// spawn() on the strand that `executor` wraps, when it wraps one of the strands this code makes,
// so that the operation takes turns with its starter rather than on a strand of its own on top.
template <typename T>
Task<T> spawn_on_strand_of(const boost::asio::any_io_executor& executor, std::string name,
                           boost::asio::awaitable<T> body) {
  namespace asio = boost::asio;
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return spawn(*strand, std::move(name), std::move(body));
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return spawn(*strand, std::move(name), std::move(body));
  }
  if (const auto* strand = executor.target<asio::strand<asio::thread_pool::executor_type>>()) {
    return spawn(*strand, std::move(name), std::move(body));
  }
  return spawn(executor, std::move(name), std::move(body));
}

}  // namespace detail

template <typename T>
class Stoppable {
  static_assert(!std::is_void_v<T>, "a stoppable operation hands over a value");

 public:
  // Starts `operation` at once on `executor` when that is a strand (also one held by an
  // any_io_executor), else on a new strand of it. `name` appears in diagnostics.
  [[nodiscard]] static Stoppable start(const boost::asio::any_io_executor& executor,
                                       std::string name, boost::asio::awaitable<T> operation) {
    return Stoppable(detail::spawn_on_strand_of(executor, std::move(name),
                                                detail::capture(std::move(operation))));
  }

  // start(), from the coroutine that is to wait: when that coroutine is cancelled already, it
  // would throw at its next co_await without waiting for the operation, so nothing starts and
  // this throws system_error(operation_aborted).
  [[nodiscard]] static boost::asio::awaitable<Stoppable> start_unless_cancelled(
      boost::asio::any_io_executor executor, std::string name,
      boost::asio::awaitable<T> operation) {
    const auto caller = co_await boost::asio::this_coro::cancellation_state;
    if (caller.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return start(executor, std::move(name), std::move(operation));
  }

  Stoppable(Stoppable&&) noexcept = default;
  Stoppable& operator=(Stoppable&&) noexcept = default;
  // Dropping the handle leaves the operation running; stop() it first if it should end.
  ~Stoppable() = default;

  // From any thread, at any moment; idempotent; nothing once the operation has ended.
  void stop() const { task_.abort(); }
  // A copyable handle that stops the operation, for a timer or a registry.
  [[nodiscard]] AbortHandle stop_handle() const { return task_.abort_handle(); }
  [[nodiscard]] bool ended() const { return task_.is_finished(); }

  // The finish wait (see above). Completes with no error. The handler runs on its associated
  // executor, else on `executor` (a parallel group's branch handler has none of its own).
  template <typename Token>
  auto async_finish(const boost::asio::any_io_executor& executor, Token&& token) {
    return watch(executor, std::forward<Token>(token), true);
  }
  // The same from a coroutine, on its own executor.
  [[nodiscard]] boost::asio::awaitable<void> finish() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
        [state = task_.state_](auto handler) { state->start_watch(std::move(handler), true); },
        boost::asio::use_awaitable);
  }

  // The join wait (see above): no error at the end, operation_aborted when cancelled first.
  template <typename Token>
  auto async_join(const boost::asio::any_io_executor& executor, Token&& token) {
    return watch(executor, std::forward<Token>(token), false);
  }

  // Once ended(): the operation's value, its exception rethrown, or nothing when stop() was
  // called before it ended (whatever it produced then) or the result was taken already.
  [[nodiscard]] std::optional<T> take() {
    if (!task_.is_finished()) {
      fatal("a stoppable operation's result was taken before it ended");
    }
    auto ended = task_.wait();
    if (!ended) {
      return std::nullopt;
    }
    return std::optional<T>(ended->take());
  }

 private:
  explicit Stoppable(Task<detail::Outcome<T>> task) : task_(std::move(task)) {}

  template <typename Token>
  auto watch(const boost::asio::any_io_executor& executor, Token&& token, bool stop_on_cancel) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = task_.state_, executor, stop_on_cancel](auto handler) {
          auto target = boost::asio::get_associated_executor(handler, executor);
          state->start_watch(boost::asio::bind_executor(target, std::move(handler)),
                             stop_on_cancel);
        },
        token);
  }

  Task<detail::Outcome<T>> task_;
};

}  // namespace support
