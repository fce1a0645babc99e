#include "support/sized_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>

namespace {

// The most the system adds to a stack's size: rounding to Windows' 64 KiB allocation granularity,
// or glibc's guard page and alignment.
constexpr std::size_t kRounding = 64 << 10;

#if defined(_WIN32)
// Wine gives no thread less than this; Windows gives what is asked.
constexpr std::size_t kSmallestStack = 1 << 20;
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer enlarges a stack to hold its per-thread state, which glibc takes from its top.
constexpr std::size_t kSmallestStack = 1 << 20;
#else
constexpr std::size_t kSmallestStack = 0;
#endif

TEST(SizedThread, RunsItsBodyOnAStackOfTheSizeAsked) {
  for (const std::size_t asked : {std::size_t{256} << 10, std::size_t{16} << 20}) {
    support::StackExtent stack;
    std::thread::id body_thread;
    support::SizedThread thread(asked, [&] {
      body_thread = std::this_thread::get_id();
      stack = support::this_thread_stack();
    });
    thread.join();
    EXPECT_NE(body_thread, std::this_thread::get_id());
    // glibc takes the thread's own record and its thread-local storage from the top of the
    // stack, a few KiB.
    EXPECT_GE(stack.size(), asked - kRounding) << asked;
    EXPECT_LE(stack.size(), std::max(asked, kSmallestStack) + kRounding) << asked;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    EXPECT_FALSE(here >= stack.low && here < stack.high) << "the body ran on the caller's stack";
  }
}

TEST(SizedThread, ADetachedThreadRunsToItsEnd) {
  std::promise<int> done;
  std::future<int> result = done.get_future();
  support::SizedThread thread(1 << 20, [&done] { done.set_value(7); });
  thread.detach();
  EXPECT_EQ(result.get(), 7);
}

TEST(SizedThread, IsJoinedWhenDestroyedAndMayBeMoved) {
  bool ran = false;
  {
    support::SizedThread thread(1 << 20, [&ran] { ran = true; });
    support::SizedThread moved(std::move(thread));
    thread.join();  // nothing: the thread went with the move
  }
  EXPECT_TRUE(ran);
}

TEST(SizedThread, KnowsTheCallingThreadsStack) {
  const support::StackExtent stack = support::this_thread_stack();
  // A frame's address, not a local's: AddressSanitizer may keep locals off the stack.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  EXPECT_GT(here, stack.low);
  EXPECT_LT(here, stack.high);
}

}  // namespace
