// One value from one sender to one receiver. The receiver waits for the value or learns that
// the sender was dropped without sending; the sender learns whether the receiver was gone.
// Both ends may live on different threads. A cancelled receive keeps the value for a later one
// and throws system_error(operation_aborted), as Asio's own operations do under use_awaitable.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/detail/wait_list.hpp"
#include "support/fatal.hpp"

namespace support {

enum class OneshotError { sender_dropped, receiver_dropped };

namespace detail {

template <typename T>
class OneshotState : public std::enable_shared_from_this<OneshotState<T>> {
 public:
  using Result = std::expected<T, OneshotError>;

  std::expected<void, OneshotError> send(T value) {
    std::unique_lock lock(mutex_);
    sender_alive_ = false;
    if (!receiver_alive_) {
      return std::unexpected(OneshotError::receiver_dropped);
    }
    if (auto waiter = waiter_.pop_front()) {
      lock.unlock();
      waiter->parked.complete({}, Result(std::in_place, std::move(value)));
      return {};
    }
    value_.emplace(std::move(value));
    return {};
  }

  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (!sender_alive_) {
      return;
    }
    sender_alive_ = false;
    auto waiter = waiter_.pop_front();
    lock.unlock();
    if (waiter) {
      waiter->parked.complete({}, Result(std::unexpect, OneshotError::sender_dropped));
    }
  }

  void drop_receiver() {
    std::unique_lock lock(mutex_);
    receiver_alive_ = false;
    [[maybe_unused]] auto value = std::exchange(value_, std::nullopt);  // dropped unlocked
    auto waiter = waiter_.pop_front();
    lock.unlock();
    if (waiter) {
      waiter->parked.cancel(Result(std::unexpect, OneshotError::sender_dropped));
    }
  }

  template <typename Handler>
  void start_receive(Handler handler) {
    std::unique_lock lock(mutex_);
    if (value_) {
      Result result(std::in_place, std::move(*value_));
      value_.reset();
      lock.unlock();
      Parked<Result>(std::move(handler)).complete({}, std::move(result));
      return;
    }
    if (!sender_alive_) {
      lock.unlock();
      Parked<Result>(std::move(handler))
          .complete({}, Result(std::unexpect, OneshotError::sender_dropped));
      return;
    }
    if (!waiter_.empty()) {
      fatal("oneshot receiver awaited by two coroutines at once");
    }
    waiter_.park(std::move(handler), 0, [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_receive(id);
      }
    });
  }

 private:
  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = waiter_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(Result(std::unexpect, OneshotError::sender_dropped));
    }
  }

  std::mutex mutex_;
  std::optional<T> value_;
  bool sender_alive_ = true;
  bool receiver_alive_ = true;
  WaitList<int, Result> waiter_;  // at most one entry
};

}  // namespace detail

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands `value` to the receiver. Fails with receiver_dropped when nobody can receive it
  // (including from a moved-from sender); the value is then dropped.
  std::expected<void, OneshotError> send(T value) && {
    auto state = std::move(state_);
    if (!state) {
      return std::unexpected(OneshotError::receiver_dropped);
    }
    return state->send(std::move(value));
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (auto state = std::move(state_)) {
      state->drop_sender();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or sender_dropped when the sender went away without sending (also after the
  // value was already received once). One receive at a time.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, OneshotError>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code,
                                            std::expected<T, OneshotError>)>(
        [state = state_](auto handler) { state->start_receive(std::move(handler)); },
        boost::asio::use_awaitable);
  }

 private:
  template <typename U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  void release() {
    if (auto state = std::move(state_)) {
      state->drop_receiver();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace support
