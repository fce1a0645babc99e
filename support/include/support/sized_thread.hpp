// Threads whose stack size is chosen by the code that starts them rather than inherited: on
// Windows a thread's stack is what the executable's header says (set when it was linked), on
// Linux the process's stack limit, and neither knows what the thread will run. Also where the
// calling thread's stack lies, for tests that measure what code takes of it. A SizedThread is
// owned by one thread; its body runs on the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace support {

class SizedThread {
 public:
  // Starts `body` on a new thread whose stack holds `stack_bytes`, rounded up to what the system
  // gives (its page or allocation granularity and its smallest stack; Wine gives at least 1 MiB).
  // Throws std::system_error when the thread cannot be started. An exception that leaves `body`
  // ends the process, as one that leaves a std::thread's does.
  SizedThread(std::size_t stack_bytes, std::function<void()> body);
  SizedThread(SizedThread&& other) noexcept;
  SizedThread& operator=(SizedThread&&) = delete;
  // Joins a thread that was neither joined nor detached.
  ~SizedThread();

  // Waits for the body to end.
  void join();
  // Lets the thread run on alone; it ends with its body.
  void detach();

 private:
  std::uintptr_t native_ = 0;  // the thread's handle on Windows, its pthread_t elsewhere
  bool joinable_ = false;
};

// The addresses of the calling thread's stack: its low end and one past its highest byte. On
// Windows the low end is the reserve's, whose last pages are guard pages that no code may use.
struct StackExtent {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;

  [[nodiscard]] std::size_t size() const { return high - low; }
};
[[nodiscard]] StackExtent this_thread_stack();

}  // namespace support
