#include "keltopc_host/logic/runtime.hpp"

#include <algorithm>

namespace keltopc_host::logic::runtime {

Runtime::Runtime(unsigned threads) : work_(io_.get_executor()) {
  try {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++exited_;
        exited_changed_.notify_all();
      });
    }
  } catch (...) {
    // The threads started so far run nothing yet: stopped, they return at once.
    io_.stop();
    for (auto& thread : threads_) {
      thread.join();
    }
    throw;
  }
}

Runtime::~Runtime() {
  for (auto& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

bool Runtime::wait_for_threads(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return exited_changed_.wait_for(lock, limit, [&] { return exited_ == threads_.size(); });
}

bool Runtime::shut_down(std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
  grace = std::min(limit, grace);
  work_.reset();
  // Without the guard the threads return once nothing is left to run: whatever other threads
  // still hand to the context (a session's last frames, a task's end) is run, not dropped.
  bool ended = wait_for_threads(limit - grace);
  if (!ended) {
    io_.stop();
    ended = wait_for_threads(grace);
  }
  for (auto& thread : threads_) {
    if (!thread.joinable()) {
      continue;
    }
    if (ended) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  return ended;
}

void shut_down(std::unique_ptr<Runtime>& runtime, std::chrono::milliseconds limit) {
  if (runtime && !runtime->shut_down(limit)) {
    (void)runtime.release();
  }
  runtime.reset();
}

}  // namespace keltopc_host::logic::runtime
