/*
 * Spawns small coroutines as tasks and checks how each one ends: with a value, with an escaped
 * exception, by abort, or because its context is destroyed. The helpers return at once, throw, or
 * wait until cancelled, so a test knows which ending to expect. wait() blocks the calling thread
 * while join() is awaited in a coroutine, and both take the same result, which can be taken once;
 * afterwards they report no_result.
 */
#include "support/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_test_pool.hpp"
#include "support/channel.hpp"
#include "support/oneshot.hpp"
#include "support/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Task;
using support::TaskErrc;
using support_test::Pool;

asio::awaitable<int> answer() {
  co_return 42;
}

asio::awaitable<void> nothing() {
  co_return;
}

// The string is taken by value so that the coroutine owns it after the spawning expression has
// ended.
asio::awaitable<int> throws(std::string what) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(what);
}

// Ends only when cancelled.
asio::awaitable<int> wait_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(asio::steady_timer::time_point::max());
  // The deadline is out of reach, so this wait ends by cancellation, which use_awaitable turns
  // into an exception; the co_return is not reached.
  co_await timer.async_wait(asio::use_awaitable);
  co_return 0;
}

asio::awaitable<int> receive_one(support::Channel<int>& channel) {
  auto value = co_await channel.receive();
  co_return value.value_or(-1);
}

template <typename T>
asio::awaitable<support::TaskResult<T>> join(Task<T>& task) {
  co_return co_await task.join();
}

TEST(Task, HandsOverTheResultOnce) {
  Pool pool;
  auto task = support::spawn(pool.executor(), "answer", answer());
  auto result = pool.run(join(task));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_TRUE(task.is_finished());

  auto again = pool.run(join(task));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, TaskErrc::no_result);

  auto void_task = support::spawn(pool.executor(), "nothing", nothing());
  EXPECT_TRUE(void_task.wait().has_value());
  EXPECT_EQ(void_task.wait().error().code, TaskErrc::no_result);

  // A handle without a task counts as finished, accepts abort() and answers wait() at once.
  Task<int> empty;
  EXPECT_TRUE(empty.is_finished());
  empty.abort();
  EXPECT_EQ(empty.wait().error().code, TaskErrc::no_result);
}

TEST(Task, EscapedExceptionIsReportedAndHandedOver) {
  Pool pool;
  // Capture starts before the task can run and is read after wait(), so the check also needs the
  // failure to be logged before the result is handed over.
  testing::internal::CaptureStderr();
  auto task = support::spawn(pool.executor(), "thrower", throws("boom"));
  auto result = task.wait();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, TaskErrc::failed);
  EXPECT_EQ(result.error().message, "boom");
  EXPECT_THAT(log, testing::HasSubstr("task \"thrower\" failed: boom"));
}

TEST(Task, AbortCancelsTheWaitAndTakesNothing) {
  Pool pool;
  support::Channel<int> channel(4);
  testing::internal::CaptureStderr();
  auto waiting = support::spawn(pool.executor(), "receiver", receive_one(channel));
  auto sleeping = support::spawn(pool.executor(), "sleeper", wait_forever());
  // The aborts may arrive before the coroutines have started or once they are suspended; both
  // cases must end as aborted.
  waiting.abort();
  sleeping.abort();
  auto waited = waiting.wait();
  auto slept = sleeping.wait();
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, TaskErrc::aborted);
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(slept.error().code, TaskErrc::aborted);
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_EQ(log, "") << "an abort is not a failure";

  // The aborted receive did not swallow a later value.
  ASSERT_TRUE(channel.try_send(7).has_value());
  EXPECT_EQ(channel.try_receive().value_or(-1), 7);
}

TEST(Task, AbortFromManyThreadsAtOnce) {
  Pool pool;
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(support::spawn(pool.executor(), "sleeper", wait_forever()));
  }
  std::vector<std::thread> aborters;
  for (int t = 0; t < 4; ++t) {
    // Each thread aborts the whole list, so one task can get up to four overlapping aborts. The
    // vector itself is not changed meanwhile.
    aborters.emplace_back([&tasks] {
      for (auto& task : tasks) {
        task.abort();
      }
    });
  }
  for (auto& t : aborters) {
    t.join();
  }
  for (auto& task : tasks) {
    auto result = task.wait();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, TaskErrc::aborted);
  }
}

TEST(Task, AbortAfterTheEndChangesNothing) {
  Pool pool;
  auto task = support::spawn(pool.executor(), "answer", answer());
  // Polls instead of calling wait(), which would take the result that the last check still needs.
  while (!task.is_finished()) {
    std::this_thread::yield();
  }
  task.abort();
  task.abort();
  EXPECT_EQ(task.wait().value_or(-1), 42);
}

asio::awaitable<void> forward_one(support::Channel<int>& in, support::OneshotSender<int> out) {
  auto value = co_await in.receive();
  (void)std::move(out).send(value.value_or(-1));
}

asio::awaitable<int> receive_oneshot(support::OneshotReceiver<int>& receiver) {
  auto value = co_await receiver.receive();
  co_return value.value_or(-1);
}

TEST(Task, DroppingTheHandleDetaches) {
  Pool pool;
  support::Channel<int> in(1);
  auto [sender, receiver] = support::make_oneshot<int>();
  { auto task = support::spawn(pool.executor(), "forwarder", forward_one(in, std::move(sender))); }
  // The handle is already gone when the value is sent. Had dropping it cancelled the task, its
  // sender would have died and the receive would give -1, not 5.
  ASSERT_TRUE(in.try_send(5).has_value());
  EXPECT_EQ(pool.run(receive_oneshot(receiver)), 5);
}

TEST(Task, CancelledJoinLeavesTheTaskRunning) {
  Pool pool;
  auto task = support::spawn(pool.executor(), "sleeper", wait_forever());
  auto timed = pool.run(support::with_timeout(1ms, task.join()));
  EXPECT_FALSE(timed.has_value());
  EXPECT_FALSE(task.is_finished());
  task.abort();
  // The timed-out join gave up its wait without taking the result, so a second join still gets it.
  auto result = pool.run(join(task));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, TaskErrc::aborted);
}

asio::awaitable<int> limited(asio::awaitable<int> inner) {
  // If an abort were mistaken for an expired limit, the task would end with the value -1 instead
  // of as aborted.
  auto result = co_await support::with_timeout(1h, std::move(inner));
  co_return result.value_or(-1);
}

TEST(Task, AbortReachesAnOperationUnderATimeLimit) {
  Pool pool;
  auto task = support::spawn(pool.executor(), "limited", limited(wait_forever()));
  task.abort();
  auto result = task.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, TaskErrc::aborted);
}

TEST(Task, TaskWhoseContextIsDestroyedEndsAborted) {
  Task<int> task;
  {
    // The context is not run, so destroying it is what ends the task; wait() then has to answer
    // without any thread to serve it.
    asio::io_context io;
    task = support::spawn(io.get_executor(), "orphan", wait_forever());
  }
  EXPECT_TRUE(task.is_finished());
  auto result = task.wait();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, TaskErrc::aborted);
}

}  // namespace
