/*
 * Checks a one-way cancel flag through its coroutine form, wait(), and its callback form,
 * async_wait(). Cancelling completes pending and later waits without an error, while destroying
 * the object, or having the surrounding group stop a wait, ends it with operation_aborted.
 * Coroutines run on the test runtime, and cancels come from the test thread or a short-lived one,
 * so registration and cancellation can meet in different orders.
 */
#include "agent_core/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "testing/runtime.hpp"

namespace {

namespace asio = boost::asio;
using agent_core::agent::Cancellation;
using namespace std::chrono_literals;

TEST(Cancellation, AWaitAfterCancelCompletesAtOnceAndCancelIsIdempotent) {
  testing::Runtime runtime;
  Cancellation cancellation;
  EXPECT_FALSE(cancellation.is_cancelled());
  cancellation.cancel();
  cancellation.cancel();
  EXPECT_TRUE(cancellation.is_cancelled());
  runtime.run([&]() -> asio::awaitable<void> {
    co_await cancellation.wait();
    co_await cancellation.wait();
  }());
}

TEST(Cancellation, CancelFromAnotherThreadWakesEveryWaiter) {
  testing::Runtime runtime;
  Cancellation cancellation;
  constexpr int kWaiters = 16;
  std::atomic<int> parked{0};
  std::vector<std::future<void>> woken;
  for (int i = 0; i < kWaiters; ++i) {
    woken.push_back(asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [&]() -> asio::awaitable<void> {
          // Counted before the wait begins, so reaching 16 proves that each coroutine has started,
          // not that it is registered.
          ++parked;
          co_await cancellation.wait();
        },
        asio::use_future));
  }
  // Every waiter has either parked or is about to; a cancel now must reach all of them.
  while (parked.load() < kWaiters) {
    std::this_thread::yield();
  }
  std::thread([&] { cancellation.cancel(); }).join();
  for (auto& w : woken) {
    // The limit turns a lost wake-up into a failed assertion instead of an endless get().
    ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
    w.get();
  }
}

// A cancel racing a waiter that is registering is never missed: every round ends.
TEST(Cancellation, ACancelLandingWhileAWaitRegistersIsNotMissed) {
  testing::Runtime runtime;
  for (int round = 0; round < 500; ++round) {
    // A new object each round, because a cancelled one stays cancelled and would only repeat the
    // already-cancelled path.
    Cancellation cancellation;
    auto waited = asio::co_spawn(
        asio::make_strand(runtime.executor()),
        [&]() -> asio::awaitable<void> { co_await cancellation.wait(); }, asio::use_future);
    // Nothing orders this thread against the coroutine, so over 500 rounds the cancel may land
    // before, during or after registration.
    std::thread canceller([&] { cancellation.cancel(); });
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "round " << round;
    canceller.join();
    waited.get();
  }
}

// In a parallel group the wait is cancelled by whichever finishes first, and the run is not.
TEST(Cancellation, AWaitCancelledByItsGroupEndsAbortedAndLeavesTheRunAlone) {
  testing::Runtime runtime;
  Cancellation cancellation;
  runtime.run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Expires at once, so the timer finishes first and wait_for_one() then cancels the other
    // operation, the wait.
    asio::steady_timer timer(ex, 0s);
    auto results = co_await asio::experimental::make_parallel_group(
                       cancellation.async_wait(ex, asio::deferred),
                       timer.async_wait(asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& [order, wait_error, timer_error] = results;
    // The order array holds operation indexes by completion: index 1 is the timer, index 0 the
    // wait.
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(wait_error, asio::error::operation_aborted);
    EXPECT_FALSE(timer_error);
  }());
  EXPECT_FALSE(cancellation.is_cancelled());
  // The withdrawn waiter is gone: a later cancel completes later waits only.
  cancellation.cancel();
  runtime.run(cancellation.wait());
}

TEST(Cancellation, CompletesOnTheGivenExecutorNeverInlineAndAbortsWaitsWhenDestroyed) {
  testing::Runtime runtime;
  // Held by pointer so that the test can destroy it while two waits are still pending.
  auto cancellation = std::make_unique<Cancellation>();
  std::promise<boost::system::error_code> first;
  std::promise<boost::system::error_code> second;
  std::atomic<bool> returned{false};
  cancellation->async_wait(runtime.executor(), [&](boost::system::error_code ec) {
    // Set only after both async_wait() calls have returned, so a handler run inside async_wait()
    // would still read false here.
    EXPECT_TRUE(returned.load());
    first.set_value(ec);
  });
  cancellation->async_wait(runtime.executor(),
                           [&](boost::system::error_code ec) { second.set_value(ec); });
  returned = true;
  cancellation.reset();
  for (auto* ended : {&first, &second}) {
    auto f = ended->get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get(), asio::error::operation_aborted);
  }

  // Already cancelled: still through the executor, never on the caller's stack.
  Cancellation cancelled;
  cancelled.cancel();
  std::promise<boost::system::error_code> at_once;
  // A handler run inline would report this same thread id.
  const auto caller = std::this_thread::get_id();
  cancelled.async_wait(runtime.executor(), [&](boost::system::error_code ec) {
    EXPECT_NE(std::this_thread::get_id(), caller);
    at_once.set_value(ec);
  });
  auto f = at_once.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // A cancel is a normal completion with an empty error code, unlike the aborts above.
  EXPECT_FALSE(f.get());
}

}  // namespace
