// One-to-many fan-out with a fixed capacity. Every receiver gets every value sent after it
// subscribed, in order; one that falls more than `capacity` values behind gets Lagged with the
// number it missed and resumes at the oldest value still kept. Once every sender is gone and a
// receiver has drained what is kept, it gets Closed. Safe from any thread; values are copied to
// each receiver (share big payloads through std::shared_ptr<const X>). A cancelled receive loses
// nothing and throws system_error(operation_aborted), as Asio's operations do.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "support/detail/wait_list.hpp"
#include "support/fatal.hpp"

namespace support {

struct BroadcastError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t skipped = 0;  // values this receiver missed, when lagged
};

namespace detail {

struct BroadcastCursor {
  std::uint64_t next;  // sequence number of the next value this receiver wants
};

template <typename T>
class BroadcastState : public std::enable_shared_from_this<BroadcastState<T>> {
 public:
  using Result = std::expected<T, BroadcastError>;

  explicit BroadcastState(std::size_t capacity) : ring_(capacity) {}

  std::size_t send(const T& value) {
    std::unique_lock lock(mutex_);
    if (receivers_ == 0) {
      return 0;  // nobody subscribed can ever see it
    }
    const std::uint64_t seq = next_seq_++;
    ring_[seq % ring_.size()] = value;
    auto waiting = waiting_.take_all();
    for (auto& w : waiting) {
      w.payload->next = seq + 1;  // a waiting receiver was caught up
    }
    const std::size_t reached = receivers_;
    lock.unlock();
    for (auto& w : waiting) {
      w.parked.complete({}, Result(std::in_place, value));
    }
    return reached;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::unique_lock lock(mutex_);
    if (--senders_ != 0) {
      return;
    }
    auto waiting = waiting_.take_all();
    lock.unlock();
    for (auto& w : waiting) {
      w.parked.complete({}, closed());
    }
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(mutex_);
    return receivers_;
  }

  std::unique_ptr<BroadcastCursor> subscribe() {
    std::lock_guard lock(mutex_);
    ++receivers_;
    return std::make_unique<BroadcastCursor>(BroadcastCursor{next_seq_});
  }

  void unsubscribe(BroadcastCursor* cursor) {
    std::unique_lock lock(mutex_);
    --receivers_;
    auto waiting = waiting_.take_first([cursor](const auto& e) { return e.payload == cursor; });
    lock.unlock();
    if (waiting) {
      waiting->parked.cancel(closed());
    }
  }

  template <typename Handler>
  void start_receive(Handler handler, BroadcastCursor* cursor) {
    std::unique_lock lock(mutex_);
    const std::uint64_t oldest = next_seq_ > ring_.size() ? next_seq_ - ring_.size() : 0;
    std::optional<Result> ready;
    if (cursor->next < oldest) {
      ready.emplace(std::unexpect,
                    BroadcastError{BroadcastError::Kind::lagged, oldest - cursor->next});
      cursor->next = oldest;
    } else if (cursor->next < next_seq_) {
      ready.emplace(std::in_place, *ring_[cursor->next % ring_.size()]);
      ++cursor->next;
    } else if (senders_ == 0) {
      ready.emplace(closed());
    }
    if (ready) {
      lock.unlock();
      Parked<Result>(std::move(handler)).complete({}, std::move(*ready));
      return;
    }
    if (waiting_.contains([cursor](const auto& e) { return e.payload == cursor; })) {
      fatal("broadcast receiver awaited by two coroutines at once");
    }
    waiting_.park(std::move(handler), cursor, [weak = this->weak_from_this()](auto id) {
      if (auto self = weak.lock()) {
        self->cancel_receive(id);
      }
    });
  }

 private:
  static Result closed() {
    return Result(std::unexpect, BroadcastError{BroadcastError::Kind::closed});
  }

  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto entry = waiting_.take(id);
    lock.unlock();
    if (entry) {
      entry->parked.cancel(closed());
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::optional<T>> ring_;  // value `seq` lives at seq % capacity
  std::uint64_t next_seq_ = 0;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 0;
  WaitList<BroadcastCursor*, Result> waiting_;  // receivers that are caught up
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

// The sending side. Copies share one broadcast; it closes when the last copy is destroyed.
template <typename T>
class BroadcastSender {
 public:
  // `capacity` is how many recent values are kept for slow receivers; at least 1.
  explicit BroadcastSender(std::size_t capacity)
      : state_(capacity == 0 ? nullptr : std::make_shared<detail::BroadcastState<T>>(capacity)) {
    if (!state_) {
      fatal("broadcast capacity must be at least 1");
    }
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      state_->add_sender();
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (state_) {
      state_->drop_sender();
    }
  }

  // Delivers `value` to every current receiver; returns how many there are (0: dropped).
  std::size_t send(const T& value) { return state_->send(value); }

  // How many receivers exist right now; one may come or go as soon as this returns.
  [[nodiscard]] std::size_t receiver_count() const { return state_->receiver_count(); }

  // A receiver that gets the values sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged when values were missed, or Closed. One receive at a time.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, BroadcastError>> receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code,
                                            std::expected<T, BroadcastError>)>(
        [state = state_, cursor = cursor_.get()](auto handler) {
          state->start_receive(std::move(handler), cursor);
        },
        boost::asio::use_awaitable);
  }

 private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)), cursor_(state_->subscribe()) {}

  void release() {
    if (state_) {
      state_->unsubscribe(cursor_.get());
      state_.reset();
      cursor_.reset();
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  // On the heap so that a parked receive keeps a stable pointer to it while this object moves.
  std::unique_ptr<detail::BroadcastCursor> cursor_;
};

}  // namespace support
