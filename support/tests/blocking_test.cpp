#include "support/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_pool.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::TaskErrc;
using support_test::Pool;

asio::awaitable<int> doubled(int value) {
  auto work = [value] { return value * 2; };
  co_return co_await support::run_blocking(std::move(work));
}

asio::awaitable<std::string> failing() {
  try {
    co_await support::run_blocking([] { throw std::runtime_error("disk full"); });
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

TEST(RunBlocking, HandsOverTheResultAndTheException) {
  Pool pool;
  EXPECT_EQ(pool.run(doubled(21)), 42);
  EXPECT_EQ(pool.run(failing()), "disk full");
}

asio::awaitable<void> wait_for(std::shared_ptr<std::shared_future<void>> release,
                               std::shared_ptr<std::atomic<int>> finished) {
  // Named: GCC 12 destroys a capturing lambda written as a temporary in a co_await twice.
  auto work = [release, finished] {
    release->wait();
    finished->fetch_add(1);
  };
  co_await support::run_blocking(std::move(work));
}

// Aborting the awaiting task ends its wait at once; the work itself runs to its end.
TEST(RunBlocking, AbortEndsOnlyTheWait) {
  Pool pool;
  std::promise<void> gate;
  auto release = std::make_shared<std::shared_future<void>>(gate.get_future().share());
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto task = support::spawn(pool.executor(), "waiter", wait_for(release, finished));
  task.abort();
  auto result = task.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, TaskErrc::aborted);
  EXPECT_EQ(finished->load(), 0);
  gate.set_value();
  // The work still runs: a second call queues behind nothing and sees it done.
  auto next = support::spawn(pool.executor(), "after", doubled(1));
  EXPECT_EQ(next.wait().value(), 2);
  while (finished->load() == 0) {
    std::this_thread::yield();
  }
}

asio::awaitable<void> short_work(std::shared_ptr<std::atomic<int>> ended) {
  auto work = [ended] { ended->fetch_add(1); };
  co_await support::run_blocking(std::move(work));
}

// Aborts that land just as the work ends, on a pool kept saturated: the abort must never reach
// the pool's side of the wait (the sanitizers see a use after free when it does).
TEST(RunBlocking, AbortsAsTheWorkEndsAreSafe) {
  Pool pool;
  constexpr int kRounds = 200;
  constexpr int kTasks = 16;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<std::atomic<int>>> ended;
    std::vector<support::Task<void>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      ended.push_back(std::make_shared<std::atomic<int>>(0));
      tasks.push_back(support::spawn(pool.executor(), "waiter", short_work(ended.back())));
    }
    for (int i = 0; i < kTasks; ++i) {
      while (ended[i]->load() == 0) {
        std::this_thread::yield();
      }
      tasks[i].abort();
    }
    for (auto& task : tasks) {
      auto result = task.wait();
      EXPECT_TRUE(result.has_value() || result.error().code == TaskErrc::aborted);
    }
  }
}

// Completes only when its timer does: cancelling the caller does not reach it.
asio::awaitable<int> stubborn(std::shared_ptr<asio::steady_timer> timer) {
  (void)co_await timer->async_wait(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return 7;
}

asio::awaitable<std::expected<int, support::TimedOut>> limited(
    std::shared_ptr<asio::steady_timer> timer) {
  co_return co_await support::run_with_timeout(10ms, "stubborn", stubborn(std::move(timer)));
}

asio::awaitable<std::expected<int, support::TimedOut>> limited_quick() {
  co_return co_await support::run_with_timeout(10s, "quick", doubled(4));
}

asio::awaitable<int> failing_operation() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("refused");
}

asio::awaitable<std::string> limited_failing() {
  try {
    (void)co_await support::run_with_timeout(10s, "failing", failing_operation());
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

// The limit holds for an operation that ignores cancellation, which with_timeout would wait for.
TEST(RunWithTimeout, LimitHoldsForAnOperationThatIgnoresCancellation) {
  Pool pool;
  auto timer = std::make_shared<asio::steady_timer>(pool.executor(), 30s);
  const auto limited_result = pool.run(limited(timer));
  EXPECT_FALSE(limited_result.has_value());
  // The operation was left behind, still waiting; end it so the pool can stop.
  asio::post(pool.executor(), asio::use_future([timer] { timer->cancel(); })).get();
  EXPECT_EQ(pool.run(limited_quick()).value_or(0), 8);
  EXPECT_EQ(pool.run(limited_failing()), "refused");
}

}  // namespace
