// Wakes waiting coroutines. notify_one() wakes the oldest waiter or, when nobody waits, keeps
// one permit for the next notified(); notify_all() wakes everyone waiting now and keeps nothing.
// Safe from any thread. A cancelled notified() consumes nothing and throws
// system_error(operation_aborted), as Asio's operations do; a wake-up already given to a waiter
// is delivered even if the waiter is cancelled at the same moment.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>

#include "support/detail/wait_list.hpp"

namespace support {

namespace detail {

class NotifyState : public std::enable_shared_from_this<NotifyState> {
 public:
  void notify_one() {
    std::unique_lock lock(mutex_);
    auto waiter = waiters_.pop_front();
    if (!waiter) {
      permit_ = true;
      return;
    }
    lock.unlock();
    waiter->parked.complete({});
  }

  void notify_all() { wake_all({}); }

  // Fails everyone still waiting; later waits fail at once.
  void shut_down() {
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
    }
    wake_all(boost::asio::error::operation_aborted);
  }

  template <typename Handler>
  void start_wait(Handler handler) {
    std::unique_lock lock(mutex_);
    if (permit_ || shut_down_) {
      boost::system::error_code ec;
      if (shut_down_) {
        ec = boost::asio::error::operation_aborted;
      }
      permit_ = false;
      lock.unlock();
      Parked<>(std::move(handler)).complete(ec);
      return;
    }
    waiters_.park(std::move(handler), 0, [weak = weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_wait(id);
      }
    });
  }

 private:
  void wake_all(boost::system::error_code ec) {
    std::unique_lock lock(mutex_);
    auto waiters = waiters_.take_all();
    lock.unlock();
    for (auto& w : waiters) {
      w.parked.complete(ec);
    }
  }

  void cancel_wait(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = waiters_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel();
    }
  }

  std::mutex mutex_;
  bool permit_ = false;
  bool shut_down_ = false;
  WaitList<int> waiters_;
};

}  // namespace detail

// Destroying a Notify fails its waiters with operation_aborted.
class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}
  ~Notify() { state_->shut_down(); }

  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() { state_->notify_one(); }
  void notify_all() { state_->notify_all(); }

  // Completes at the next notification, or at once when a permit is kept (using it up).
  [[nodiscard]] boost::asio::awaitable<void> notified() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code)>(
        [state = state_](auto handler) { state->start_wait(std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace support
