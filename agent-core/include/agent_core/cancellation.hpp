// A run's cancellation: one flag plus the wake-up of everyone waiting for it. The run handle
// sets it, the step loop reads it before every step and tool use, and the approval gate and the
// cancellable model client wait on it next to their own work. Shared by all of them (hold it
// through a shared_ptr); every operation is safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "support/detail/wait_list.hpp"

namespace agent_core::agent {

namespace detail {

class CancellationState : public std::enable_shared_from_this<CancellationState> {
 public:
  void cancel();
  void shut_down();
  [[nodiscard]] bool is_cancelled() const noexcept {
    return cancelled_.load(std::memory_order_acquire);
  }

  template <typename Handler>
  void start_wait(Handler handler) {
    std::unique_lock lock(mutex_);
    // Checked under the lock that cancel() takes to wake waiters, so a cancel landing now is
    // either seen here or finds this waiter parked.
    if (cancelled_.load(std::memory_order_relaxed) || shut_down_) {
      const boost::system::error_code ec =
          shut_down_ && !cancelled_.load(std::memory_order_relaxed)
              ? boost::asio::error::operation_aborted
              : boost::system::error_code{};
      lock.unlock();
      support::detail::Parked<>(std::move(handler)).complete(ec);
      return;
    }
    waiters_.park(std::move(handler), 0, [weak = weak_from_this()](std::uint64_t id) {
      if (auto self = weak.lock()) {
        self->cancel_wait(id);
      }
    });
  }

 private:
  void cancel_wait(std::uint64_t id);

  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  bool shut_down_ = false;
  support::detail::WaitList<int> waiters_;
};

}  // namespace detail

class Cancellation {
 public:
  Cancellation() : state_(std::make_shared<detail::CancellationState>()) {}
  // Waits still pending end with operation_aborted.
  ~Cancellation() { state_->shut_down(); }

  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Cancels the run and wakes every waiter. Idempotent.
  void cancel() { state_->cancel(); }

  [[nodiscard]] bool is_cancelled() const noexcept { return state_->is_cancelled(); }

  // Completes with no error once the run is cancelled, at once when it already is; a wait whose
  // own cancellation slot fires ends with operation_aborted. The handler runs on its associated
  // executor, else on `executor` (as with an I/O object's operations), never inline.
  template <typename Token>
  auto async_wait(const boost::asio::any_io_executor& executor, Token&& token) const {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, executor](auto handler) {
          auto target = boost::asio::get_associated_executor(handler, executor);
          state->start_wait(boost::asio::bind_executor(target, std::move(handler)));
        },
        token);
  }

  // The same from a coroutine, on the coroutine's executor; a cancelled coroutine gets
  // system_error(operation_aborted).
  [[nodiscard]] boost::asio::awaitable<void> wait() const {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
        [state = state_](auto handler) { state->start_wait(std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace agent_core::agent
