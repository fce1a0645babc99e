// A second thread that a race test keeps for all its rounds. Starting and ending a thread costs
// milliseconds on a busy machine and tens of them under Wine, more than the round it serves, and
// its start lands the first moment of the other side wherever the scheduler puts it; this thread
// is started once, and in each round race() lets both sides go within a fraction of a
// microsecond of each other. Between rounds it sleeps; it spins only from the moment a round is
// handed to it until that round's side starts. One test thread drives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace testing {

// Waits `span` on the clock without giving up the processor: on a busy machine a yield or a
// sleep can cost a whole time slice, where a race needs microseconds.
inline void spin_for(std::chrono::nanoseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// A delay for round `round` of a race, from 1 ns up in `steps` doublings (by default to about a
// millisecond): every moment of a window that lasts microseconds on a quiet machine and a
// millisecond under load or Wine is hit by some of the rounds, with no tuning to the machine.
[[nodiscard]] inline std::chrono::nanoseconds race_delay(int round, int steps = 21) {
  return std::chrono::nanoseconds(std::int64_t{1} << (round % steps));
}

class SecondThread {
 public:
  SecondThread() : thread_([this] { serve(); }) {}
  ~SecondThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;

  // Runs `there` on this thread and `here` on the calling one, both let go at the same moment,
  // and returns once both have ended.
  template <typename Here>
  void race(std::function<void()> there, Here&& here) {
    std::unique_lock lock(mutex_);
    job_ = std::move(there);
    go_.store(false, std::memory_order_relaxed);
    state_ = State::Handed;
    changed_.notify_all();
    changed_.wait(lock, [this] { return state_ == State::Spinning; });
    lock.unlock();
    // Whatever `here` does, the other side has ended before this returns: it may use what the
    // caller's round holds.
    struct Joined {
      SecondThread& self;
      ~Joined() {
        std::unique_lock lock(self.mutex_);
        self.changed_.wait(lock, [this] { return self.state_ == State::Idle; });
      }
    } joined{*this};
    go_.store(true, std::memory_order_release);
    std::forward<Here>(here)();
  }

 private:
  enum class State : std::uint8_t { Idle, Handed, Spinning };

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || state_ == State::Handed; });
      if (state_ != State::Handed) {
        return;
      }
      std::function<void()> job = std::move(job_);
      state_ = State::Spinning;
      lock.unlock();
      changed_.notify_all();
      while (!go_.load(std::memory_order_acquire)) {
      }
      job();
      lock.lock();
      state_ = State::Idle;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Idle;
  bool stopping_ = false;
  std::function<void()> job_;
  std::atomic<bool> go_{false};
  std::thread thread_;
};

}  // namespace testing
