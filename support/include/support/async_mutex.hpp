// A mutex for coroutines: lock() suspends instead of blocking and yields a guard that unlocks
// when destroyed. Waiters get the lock strictly in arrival order (an unlock hands it straight to
// the oldest waiter, so nobody can barge in). Safe from any thread. A cancelled lock() takes
// nothing and throws system_error(operation_aborted), as Asio's operations do; a lock already
// handed to a waiter that is cancelled at the same moment reaches it as a guard.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "support/detail/wait_list.hpp"

namespace support {

namespace detail {
class AsyncMutexState;
}

// Ownership of an AsyncMutex. Move-only; an empty guard (moved from) owns nothing.
class AsyncMutexGuard {
 public:
  AsyncMutexGuard() = default;
  AsyncMutexGuard(AsyncMutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  AsyncMutexGuard& operator=(AsyncMutexGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncMutexGuard() { unlock(); }

  [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }

  // Releases early; the destructor then does nothing.
  inline void unlock();

 private:
  friend class detail::AsyncMutexState;
  explicit AsyncMutexGuard(std::shared_ptr<detail::AsyncMutexState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::AsyncMutexState> state_;
};

namespace detail {

class AsyncMutexState : public std::enable_shared_from_this<AsyncMutexState> {
 public:
  template <typename Handler>
  void start_lock(Handler handler) {
    std::unique_lock lock(mutex_);
    if (shut_down_) {
      lock.unlock();
      Parked<AsyncMutexGuard>(std::move(handler)).cancel(AsyncMutexGuard());
      return;
    }
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      Parked<AsyncMutexGuard>(std::move(handler)).complete({}, AsyncMutexGuard(shared_from_this()));
      return;
    }
    waiters_.park(std::move(handler), 0, [weak = weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_lock(id);
      }
    });
  }

  void unlock() {
    std::unique_lock lock(mutex_);
    auto next = waiters_.pop_front();
    if (!next) {
      locked_ = false;
      return;
    }
    lock.unlock();
    // Still locked: ownership passes to the oldest waiter.
    next->parked.complete({}, AsyncMutexGuard(shared_from_this()));
  }

  void shut_down() {
    std::unique_lock lock(mutex_);
    shut_down_ = true;
    auto waiters = waiters_.take_all();
    lock.unlock();
    for (auto& w : waiters) {
      w.parked.cancel(AsyncMutexGuard());
    }
  }

 private:
  void cancel_lock(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = waiters_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(AsyncMutexGuard());
    }
  }

  std::mutex mutex_;
  bool locked_ = false;
  bool shut_down_ = false;
  WaitList<int, AsyncMutexGuard> waiters_;
};

}  // namespace detail

void AsyncMutexGuard::unlock() {
  if (auto state = std::move(state_)) {
    state->unlock();
  }
}

// Destroying the mutex fails its waiters with operation_aborted; guards still held stay valid.
class AsyncMutex {
 public:
  AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}
  ~AsyncMutex() { state_->shut_down(); }

  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  [[nodiscard]] boost::asio::awaitable<AsyncMutexGuard> lock() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, AsyncMutexGuard)>(
        [state = state_](auto handler) { state->start_lock(std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

}  // namespace support
