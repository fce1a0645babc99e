#include "testing/hold.hpp"

#include <condition_variable>
#include <utility>

namespace testing {

struct HoldState {
  std::mutex mutex;
  // One per holding period, present while held. A call that finds it gone after a wake-up
  // passes one wake-up on, so a call that looked at the switch just before the release and
  // began waiting just after it still gets through.
  std::shared_ptr<support::Notify> gate;
  std::condition_variable released;  // for calls blocked on a plain thread
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
};

Hold::Call::Call(std::shared_ptr<HoldState> state) : state_(std::move(state)) {}

Hold::Call::Call(Call&& other) noexcept : state_(std::move(other.state_)) {}

Hold::Call::~Call() {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    --state_->in_flight;
  }
}

Hold::Hold() : state_(std::make_shared<HoldState>()) {}

void Hold::hold() {
  std::lock_guard lock(state_->mutex);
  if (!state_->gate) {
    state_->gate = std::make_shared<support::Notify>();
  }
}

void Hold::release() {
  std::shared_ptr<support::Notify> gate;
  {
    std::lock_guard lock(state_->mutex);
    gate = std::exchange(state_->gate, nullptr);
  }
  if (gate) {
    state_->released.notify_all();
    gate->notify_all();
    gate->notify_one();
  }
}

Hold::Call Hold::pass_blocking() {
  std::unique_lock lock(state_->mutex);
  ++state_->in_flight;
  Call call(state_);
  if (auto gate = state_->gate) {
    ++state_->waiting;
    state_->released.wait(lock, [&] { return state_->gate != gate; });
    --state_->waiting;
  }
  return call;
}

std::size_t Hold::in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->in_flight;
}

std::size_t Hold::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

boost::asio::awaitable<Hold::Call> Hold::pass() {
  std::shared_ptr<support::Notify> gate;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->in_flight;
    gate = state_->gate;
    if (gate) {
      ++state_->waiting;
    }
  }
  Call call(state_);
  if (!gate) {
    co_return call;
  }
  struct Waiting {
    ~Waiting() {
      std::lock_guard lock(state->mutex);
      --state->waiting;
    }
    HoldState* state;
  } waiting{state_.get()};
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->gate != gate) {
        break;
      }
    }
    co_await gate->notified();  // a cancelled call ends here
  }
  gate->notify_one();
  co_return call;
}

}  // namespace testing
