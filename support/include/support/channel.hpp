// Bounded multi-producer, multi-consumer channel for coroutines. Receivers get every value that
// was sent before close(), in order, and only then the close. A cancelled send or receive loses
// no value: a send either buffered its value or did not, a receive either took one or did not.
// Every member is safe from any thread. A cancelled wait throws system_error(operation_aborted),
// as Asio's own operations do under use_awaitable.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "support/detail/wait_list.hpp"
#include "support/fatal.hpp"

namespace support {

enum class ChannelError { closed };
enum class TrySendError { full, closed };
enum class TryReceiveError { empty, closed };

namespace detail {

template <typename T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  using SendResult = std::expected<void, ChannelError>;
  using ReceiveResult = std::expected<T, ChannelError>;

  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  template <typename Handler>
  void start_send(Handler handler, T value) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      lock.unlock();
      Parked<SendResult>(std::move(handler))
          .complete({}, SendResult(std::unexpect, ChannelError::closed));
      return;
    }
    if (auto receiver = receivers_.pop_front()) {
      lock.unlock();
      receiver->parked.complete({}, ReceiveResult(std::in_place, std::move(value)));
      Parked<SendResult>(std::move(handler)).complete({}, SendResult());
      return;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      lock.unlock();
      Parked<SendResult>(std::move(handler)).complete({}, SendResult());
      return;
    }
    senders_.park(std::move(handler), std::move(value), [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_send(id);
      }
    });
  }

  std::expected<void, TrySendError> try_send(T& value) {
    std::unique_lock lock(mutex_);
    if (closed_) {
      return std::unexpected(TrySendError::closed);
    }
    if (auto receiver = receivers_.pop_front()) {
      lock.unlock();
      receiver->parked.complete({}, ReceiveResult(std::in_place, std::move(value)));
      return {};
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      return {};
    }
    return std::unexpected(TrySendError::full);
  }

  template <typename Handler>
  void start_receive(Handler handler) {
    std::unique_lock lock(mutex_);
    if (auto taken = take_locked()) {
      lock.unlock();
      Parked<ReceiveResult>(std::move(handler))
          .complete({}, ReceiveResult(std::in_place, std::move(taken->value)));
      admit(std::move(taken->admitted));
      return;
    }
    if (closed_) {
      lock.unlock();
      Parked<ReceiveResult>(std::move(handler))
          .complete({}, ReceiveResult(std::unexpect, ChannelError::closed));
      return;
    }
    receivers_.park(std::move(handler), std::monostate{}, [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_receive(id);
      }
    });
  }

  std::expected<T, TryReceiveError> try_receive() {
    std::unique_lock lock(mutex_);
    if (auto taken = take_locked()) {
      lock.unlock();
      admit(std::move(taken->admitted));
      return std::move(taken->value);
    }
    return std::unexpected(closed_ ? TryReceiveError::closed : TryReceiveError::empty);
  }

  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    auto senders = senders_.take_all();
    // Receivers only wait on an empty buffer, so every one of them has seen all values.
    auto receivers = receivers_.take_all();
    lock.unlock();
    for (auto& s : senders) {
      s.parked.complete({}, SendResult(std::unexpect, ChannelError::closed));
    }
    for (auto& r : receivers) {
      r.parked.complete({}, ReceiveResult(std::unexpect, ChannelError::closed));
    }
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  using Senders = WaitList<T, SendResult>;
  using Receivers = WaitList<std::monostate, ReceiveResult>;

  struct Taken {
    T value;
    std::optional<typename Senders::Entry> admitted;  // a waiting sender whose value moved in
  };

  std::optional<Taken> take_locked() {
    if (buffer_.empty()) {
      return std::nullopt;
    }
    std::optional<Taken> taken(Taken{std::move(buffer_.front()), std::nullopt});
    buffer_.pop_front();
    if (auto sender = senders_.pop_front()) {
      buffer_.push_back(std::move(sender->payload));
      taken->admitted = std::move(sender);
    }
    return taken;
  }

  static void admit(std::optional<typename Senders::Entry> sender) {
    if (sender) {
      sender->parked.complete({}, SendResult());
    }
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = senders_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(SendResult(std::unexpect, ChannelError::closed));
    }
  }

  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = receivers_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(ReceiveResult(std::unexpect, ChannelError::closed));
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> buffer_;
  bool closed_ = false;
  Senders senders_;      // waiting for room; only while the buffer is full
  Receivers receivers_;  // waiting for a value; only while the buffer is empty
};

}  // namespace detail

// Destroying the channel closes it. Operations already awaited keep the shared state alive and
// finish normally; the object itself must outlive calls made on it.
template <typename T>
class Channel {
 public:
  // `capacity` values may wait in the channel before send() waits for room; at least 1.
  explicit Channel(std::size_t capacity)
      : state_(std::make_shared<detail::ChannelState<T>>(capacity)) {
    if (capacity == 0) {
      fatal("channel capacity must be at least 1");
    }
  }
  ~Channel() { state_->close(); }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room, then buffers `value` (or hands it to a waiting receiver). Fails only when
  // the channel is closed; the value is then dropped.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, ChannelError>> send(T value) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code,
                                            std::expected<void, ChannelError>)>(
        [state = state_](auto handler, T v) {
          state->start_send(std::move(handler), std::move(v));
        },
        boost::asio::use_awaitable, std::move(value));
  }

  // Sends without waiting. On failure `value` is left as it was.
  [[nodiscard]] std::expected<void, TrySendError> try_send(T&& value) {
    return state_->try_send(value);
  }
  [[nodiscard]] std::expected<void, TrySendError> try_send(const T& value) {
    T copy(value);
    return state_->try_send(copy);
  }

  // The oldest value; ChannelError::closed once the channel is closed and empty.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, ChannelError>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code,
                                            std::expected<T, ChannelError>)>(
        [state = state_](auto handler) { state->start_receive(std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // receive() for any completion token, with the signature
  // void(error_code, std::expected<T, ChannelError>): a receive raced against timers in a
  // parallel group without a coroutine of its own. Cancelled, it completes with
  // operation_aborted and has taken no value. Give the handler the waiting coroutine's executor
  // (bind_executor): without one, as with a bare deferred inside a group, it is resumed through
  // Asio's system executor, on a thread outside the caller's io_context.
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code,
                                                             std::expected<T, ChannelError>)>(
        [state = state_](auto handler) { state->start_receive(std::move(handler)); }, token);
  }

  [[nodiscard]] std::expected<T, TryReceiveError> try_receive() { return state_->try_receive(); }

  // Refuses further sends, fails waiting sends, and lets receivers drain what is buffered.
  // Idempotent.
  void close() { state_->close(); }

  [[nodiscard]] bool is_closed() const { return state_->is_closed(); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace support
