/*
 * Runs coroutines on real thread pools and stops them at awkward moments to fix how a Stoppable
 * ends. The usual path is start(), then finish(), then take(), which hands over the value, nothing
 * after a stop, or the exception the body threw. Cancelling finish() stops the operation but still
 * waits for its end, so what the body borrowed by reference stays valid; cancelling async_join()
 * only gives up the wait. Shared atomics tell the tests how far a body has got.
 */
#include "support/stoppable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "support/oneshot.hpp"
#include "support/timeout.hpp"

namespace stoppable_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Stoppable;

// Runs `body` on a new strand of `pool` and waits for it.
template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> body) {
  // get() blocks the calling thread and rethrows what the body throws. Call it from outside the
  // pool: a pool thread waiting here could be the one the body needs.
  return asio::co_spawn(asio::make_strand(pool), std::move(body), asio::use_future).get();
}

// Ends only when its wait is cancelled.
asio::awaitable<int> wait_forever(std::shared_ptr<std::atomic<int>> reached) {
  // 1 means that the body has started, 2 that its wait returned normally, which no test should
  // see.
  reached->store(1);
  // A timer set to the latest possible time never fires by itself. Cancelling it makes the
  // co_await throw, so the lines after the wait are skipped.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
  reached->store(2);
  co_return 0;
}

asio::awaitable<int> after_a_turn(int value) {
  // The post forces one suspension, which gives a stop from another thread a moment to land in.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return value;
}

// Both references stay valid because the callers block in run_on until this coroutine is done.
asio::awaitable<int> finish_and_take(Stoppable<int>& operation, bool& stopped) {
  co_await operation.finish();
  EXPECT_TRUE(operation.ended());
  auto value = operation.take();
  stopped = !value.has_value();
  // -1 stands for no value; the values used with this helper are 0 or more, so it cannot be
  // mistaken for one.
  co_return value.value_or(-1);
}

// A stop that lands before the operation has had a turn, while it waits, or in the instant it
// ends: the operation ends, its waiter wakes, and nothing escapes the spawned coroutine.
TEST(Stoppable, StopBeforeTheStartWhileSuspendedAndAsItEnds) {
  asio::thread_pool pool(4);
  {
    SCOPED_TRACE("before it starts");
    asio::thread_pool one(1);
    std::promise<void> release;
    // This task occupies the pool's only thread until the gate opens, so the operation is queued
    // but cannot begin.
    asio::post(one, [gate = release.get_future().share()] { gate.wait(); });
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto operation =
        Stoppable<int>::start(one.get_executor(), "stopped early", wait_forever(reached));
    operation.stop();
    EXPECT_EQ(reached->load(), 0) << "the pool's only thread is held";
    // Must come before the wait for the end: with the thread still held, finish() would never
    // return.
    release.set_value();
    bool stopped = false;
    EXPECT_EQ(run_on(pool, finish_and_take(operation, stopped)), -1);
    EXPECT_TRUE(stopped);
    // Either 0 or 1 will do: the body may be dropped before it runs or be cancelled at its wait.
    EXPECT_NE(reached->load(), 2);
  }
  {
    SCOPED_TRACE("while suspended, from another thread");
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto operation = Stoppable<int>::start(pool.get_executor(), "waiting", wait_forever(reached));
    // Waits until the body is running, so that this stop does not repeat the case above.
    while (reached->load() == 0) {
      std::this_thread::yield();
    }
    std::thread([&] { operation.stop(); }).join();
    bool stopped = false;
    EXPECT_EQ(run_on(pool, finish_and_take(operation, stopped)), -1);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(reached->load(), 1);
  }
  {
    SCOPED_TRACE("as it ends");
    // Another thread stops each operation the moment it is handed over.
    std::mutex mutex;
    std::condition_variable changed;
    // A slot for one handle, guarded by `mutex` like `over`. If the stopper is late, the next
    // round overwrites the handle, which does no harm as that operation has ended by then.
    std::optional<support::AbortHandle> handed;
    bool over = false;
    std::thread stopper([&] {
      std::unique_lock lock(mutex);
      while (true) {
        // The predicate is checked before sleeping, so a notification sent while the stopper was
        // busy is not lost.
        changed.wait(lock, [&] { return handed || over; });
        if (!handed) {
          return;
        }
        // Emptying the slot first keeps the loop from aborting the same operation again on its
        // next pass.
        std::exchange(handed, std::nullopt)->abort();
      }
    });
    // Many rounds, because the winner of the race differs from one to the next.
    for (int round = 0; round < 1000; ++round) {
      auto operation = Stoppable<int>::start(pool.get_executor(), "racing", after_a_turn(round));
      {
        std::lock_guard lock(mutex);
        handed = operation.stop_handle();
      }
      changed.notify_one();
      bool stopped = false;
      const int value = run_on(pool, finish_and_take(operation, stopped));
      operation.stop();  // after the end: nothing
      // Both outcomes are right: in round 5 the operation is either stopped or yields 5. Only a
      // wrong value without a stop is a failure.
      if (!stopped && value != round) {
        ADD_FAILURE() << "round " << round << " ended with " << value;
        break;
      }
    }
    {
      std::lock_guard lock(mutex);
      // Set under the lock, so the stopper cannot miss it between its check and its sleep. A
      // handle still in the slot is dealt with first.
      over = true;
    }
    changed.notify_one();
    stopper.join();
  }
}

TEST(Stoppable, TakeHandsOverTheValueOrTheExceptionWithItsType) {
  asio::thread_pool pool(2);
  auto answer = Stoppable<int>::start(pool.get_executor(), "answer", after_a_turn(42));
  // Starts as true so that the check below proves the helper really cleared it.
  bool stopped = true;
  EXPECT_EQ(run_on(pool, finish_and_take(answer, stopped)), 42);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(answer.take(), std::nullopt) << "handed over once";

  // `what` is taken by value because the coroutine outlives the full expression that starts it; a
  // reference to the temporary string would dangle after the first suspension.
  auto thrower = [](std::string what) -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::out_of_range(what);
  };
  auto failing = Stoppable<int>::start(pool.get_executor(), "thrower", thrower("no such row"));
  // finish() only reports the end and does not throw; the exception waits for take(), which
  // rethrows it with its own type.
  run_on(pool, failing.finish());
  EXPECT_THROW((void)failing.take(), std::out_of_range);
}

// Catches the stop, then keeps writing to what it borrowed for a few more turns.
asio::awaitable<int> slow_to_stop(int& borrowed, std::shared_ptr<std::atomic<bool>> waiting) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  waiting->store(true);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
  // Clears the cancellation already recorded for this coroutine; without this the next co_await
  // would throw and the writes below would not happen.
  co_await asio::this_coro::reset_cancellation_state();
  // Five more turns after the stop leave a wide gap in which a finish() that returned too early
  // would be caught.
  for (int i = 0; i < 5; ++i) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++borrowed;
  }
  co_return borrowed;
}

asio::awaitable<int> finish_within(asio::any_io_executor pool) {
  // Lives in this coroutine's frame while the operation writes to it, so the frame must not end
  // before the operation does.
  int borrowed = 0;
  auto waiting = std::make_shared<std::atomic<bool>>(false);
  auto operation = Stoppable<int>::start(pool, "borrower", slow_to_stop(borrowed, waiting));
  // Posting instead of spinning gives the pool's threads back between checks.
  while (!waiting->load()) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // The limit cancels the finish: the operation is stopped and waited for.
  auto finished = co_await support::with_timeout(1ms, operation.finish());
  EXPECT_TRUE(finished.has_value()) << "a finish ends with the operation, not at its cancel";
  EXPECT_TRUE(operation.ended());
  // The body does return 5 in the end, but only after the stop, so that value is dropped.
  EXPECT_EQ(operation.take(), std::nullopt) << "stopped before it produced its value";
  co_return borrowed;
}

TEST(Stoppable, ACancelledFinishStopsTheOperationAndWaitsForItsEnd) {
  asio::thread_pool pool(4);
  // All five increments are there, which shows that finish() waited for the last one.
  EXPECT_EQ(run_on(pool, finish_within(pool.get_executor())), 5);
}

// Waits for its value whatever cancellation says.
asio::awaitable<int> deaf(support::OneshotReceiver<int> receiver) {
  // The filter turns each cancellation into none, so a stop never reaches the receive below.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  auto value = co_await receiver.receive();
  co_return value.value_or(-1);
}

asio::awaitable<bool> join_within(Stoppable<int>& operation) {
  const auto executor = co_await asio::this_coro::executor;
  auto joined =
      co_await support::with_timeout(1ms, operation.async_join(executor, asio::use_awaitable));
  // False means that the limit came first and the join was given up.
  co_return joined.has_value();
}

TEST(Stoppable, ACancelledJoinEndsAtOnceAndLeavesTheOperation) {
  asio::thread_pool pool(4);
  // The test keeps the sender, so it alone decides when the operation can end.
  auto [sender, receiver] = support::make_oneshot<int>();
  auto operation = Stoppable<int>::start(pool.get_executor(), "deaf", deaf(std::move(receiver)));
  EXPECT_FALSE(run_on(pool, join_within(operation)));
  operation.stop();
  EXPECT_FALSE(operation.ended()) << "this operation ignores the stop";
  // Lets the operation end; without this the finish() below would wait for ever.
  ASSERT_TRUE(std::move(sender).send(7).has_value());
  run_on(pool, operation.finish());
  EXPECT_EQ(operation.take(), std::nullopt) << "a value produced after the stop is dropped";
}

// An operation started from a coroutine on a strand takes turns on that strand: one turn of it
// lets an operation with nothing to wait for end.
TEST(Stoppable, StartsOnTheStrandItIsGiven) {
  asio::thread_pool pool(4);
  auto on_strand = []() -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    // `check` refers to this local, so the operation has to be finished before the coroutine
    // returns.
    std::atomic<bool> seen_on_strand = false;
    auto check = [&]() -> asio::awaitable<int> {
      const auto own = co_await asio::this_coro::executor;
      seen_on_strand = own == executor;
      co_return 1;
    };
    auto operation = Stoppable<int>::start(executor, "same strand", check());
    // A strand runs its work in order, so this post queues behind the operation's start and
    // resumes after it. On another executor, ended() could still be false here.
    co_await asio::post(executor, asio::use_awaitable);
    const bool ended = operation.ended();
    co_await operation.finish();
    co_return ended&& seen_on_strand;
  };
  EXPECT_TRUE(run_on(pool, on_strand()));
}

// Counts its runs.
asio::awaitable<int> counted(std::shared_ptr<std::atomic<int>> runs) {
  runs->fetch_add(1);
  co_return 7;
}

// Waits until its caller stops it (when `stopped_first`), then starts `counted` as a caller that
// lends the operation something: the operation's value, or -1 when the start threw
// operation_aborted.
asio::awaitable<int> start_counted(bool stopped_first, std::shared_ptr<std::atomic<int>> waiting,
                                   std::shared_ptr<std::atomic<int>> runs) {
  // Without this, the first co_await after the stop would throw by itself, and the refusal of
  // start_unless_cancelled would never be reached.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  if (stopped_first) {
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    waiting->store(1);
    // as_tuple returns the error as a value, so the cancelled wait does not throw past the code
    // under test.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(error, asio::error::operation_aborted);
  }
  try {
    // Calling counted(runs) only creates a suspended coroutine; its body adds to `runs` once it is
    // started, so a count of 0 proves that nothing ran.
    auto operation =
        co_await Stoppable<int>::start_unless_cancelled(executor, "counted", counted(runs));
    co_await operation.finish();
    // -2 would mean started but without a value, which keeps it apart from the -1 of a refused
    // start.
    co_return operation.take().value_or(-2);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::operation_aborted);
    co_return -1;
  }
}

// A caller stopped already would not wait for the operation: nothing starts, and the start
// throws. A caller that was not stopped gets its operation started.
TEST(Stoppable, ACallerStoppedAlreadyStartsNothing) {
  asio::thread_pool pool(2);
  for (const bool stopped_first : {false, true}) {
    SCOPED_TRACE(stopped_first);
    auto waiting = std::make_shared<std::atomic<int>>(0);
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto strand = asio::make_strand(pool);
    asio::cancellation_signal stop;
    auto answer = asio::co_spawn(strand, start_counted(stopped_first, waiting, runs),
                                 asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    if (stopped_first) {
      // The signal must not be sent before the caller has begun, or the test would not reach the
      // wait it means to cancel.
      while (waiting->load() == 0) {
        std::this_thread::yield();
      }
      // Emitted on the caller's own strand, because a cancellation signal must not be used at the
      // same time as the coroutine that listens to it.
      asio::post(strand, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    }
    // get() also keeps `stop` alive until the coroutine bound to its slot has ended.
    EXPECT_EQ(answer.get(), stopped_first ? -1 : 7);
    EXPECT_EQ(runs->load(), stopped_first ? 0 : 1);
  }
}

}  // namespace
}  // namespace stoppable_test
