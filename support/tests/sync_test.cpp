/*
 * Checks the synchronization primitives from both sides: what a waiting coroutine receives, and
 * what state a cancelled, dropped or failed user leaves behind. Small coroutine helpers wrap the
 * awaitable operations so that a test can drive them in one of two ways. With a Pool, run() blocks
 * until the coroutine has its result. With a local io_context, poll() runs coroutines up to their
 * suspension, so the test fixes who waits first before it sends, notifies or unlocks. The blocking
 * locks at the end need no executor and are tested with plain threads and death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_test_pool.hpp"
#include "support/async_mutex.hpp"
#include "support/channel.hpp"
#include "support/named_lock.hpp"
#include "support/notify.hpp"
#include "support/oneshot.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::OneshotError;
using support_test::Pool;

template <typename T>
asio::awaitable<std::expected<T, OneshotError>> receive(support::OneshotReceiver<T>& receiver) {
  co_return co_await receiver.receive();
}

// ---- Oneshot -------------------------------------------------------------------------------

TEST(Oneshot, DeliversTheValueWhetherSentBeforeOrDuringTheWait) {
  Pool pool;
  {
    auto [sender, receiver] = support::make_oneshot<std::string>();
    ASSERT_TRUE(std::move(sender).send("early").has_value());
    EXPECT_EQ(pool.run(receive(receiver)).value_or(""), "early");
    EXPECT_EQ(pool.run(receive(receiver)).error(), OneshotError::sender_dropped)
        << "the value is handed over once";
  }
  {
    asio::io_context io;
    auto [sender, receiver] = support::make_oneshot<std::string>();
    auto task = support::spawn(io.get_executor(), "receiver", receive(receiver));
    io.poll();
    ASSERT_FALSE(task.is_finished());
    std::thread([s = std::move(sender)]() mutable {
      EXPECT_TRUE(std::move(s).send("late").has_value());
    }).join();
    // No restart() is needed after poll(): the suspended receive has to count as outstanding work,
    // otherwise poll() would have stopped the context and run() would return at once without
    // resuming it.
    io.run();
    auto result = task.wait();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->value_or(""), "late");
  }
}

TEST(Oneshot, EitherSideGoingAwayIsReported) {
  Pool pool;
  {
    auto [sender, receiver] = support::make_oneshot<int>();
    { auto dropped = std::move(sender); }
    EXPECT_EQ(pool.run(receive(receiver)).error(), OneshotError::sender_dropped);
  }
  {
    auto [sender, receiver] = support::make_oneshot<int>();
    { auto dropped = std::move(receiver); }
    EXPECT_EQ(std::move(sender).send(1).error(), OneshotError::receiver_dropped);
  }
  {
    // A waiting receiver learns about the drop too.
    asio::io_context io;
    auto [sender, receiver] = support::make_oneshot<int>();
    auto task = support::spawn(io.get_executor(), "receiver", receive(receiver));
    io.poll();
    { auto dropped = std::move(sender); }
    io.run();
    EXPECT_EQ(task.wait().value_or(1).error(), OneshotError::sender_dropped);
  }
}

asio::awaitable<bool> oneshot_times_out(support::OneshotReceiver<int>& receiver) {
  auto r = co_await support::with_timeout(1ms, receiver.receive());
  co_return !r.has_value();
}

TEST(Oneshot, CancelledReceiveKeepsTheValueForTheNextOne) {
  Pool pool;
  // Nothing is sent until the first receive has timed out. If that receive stayed registered, the
  // 8 could go to it and the second receive would miss it.
  auto [sender, receiver] = support::make_oneshot<int>();
  EXPECT_TRUE(pool.run(oneshot_times_out(receiver)));
  ASSERT_TRUE(std::move(sender).send(8).has_value());
  EXPECT_EQ(pool.run(receive(receiver)).value_or(-1), 8);
}

// ---- Notify --------------------------------------------------------------------------------

asio::awaitable<void> notified(support::Notify& notify) {
  co_await notify.notified();
}

// The limit is picked by the expected answer: 1h where a notification must be there, so a slow
// machine does not fail the test, and 1ms where none may come, so the test ends quickly.
asio::awaitable<bool> notified_within(support::Notify& notify, std::chrono::microseconds limit) {
  auto r = co_await support::with_timeout(limit, notify.notified());
  co_return r.has_value();
}

TEST(Notify, NotifyOneKeepsASinglePermit) {
  Pool pool;
  support::Notify notify;
  // Nobody is waiting during either call, so the first stores a permit and the second finds one
  // already stored. The 1h wait uses it up and the 1ms wait then expires.
  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(pool.run(notified_within(notify, 1h)));
  EXPECT_FALSE(pool.run(notified_within(notify, 1ms))) << "two notifications, one permit";
}

TEST(Notify, NotifyAllWakesCurrentWaitersAndKeepsNothing) {
  asio::io_context io;
  support::Notify notify;
  std::vector<support::Task<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(support::spawn(io.get_executor(), "waiter", notified(notify)));
  }
  // All three coroutines must be suspended in notified() before notify_all(), since it leaves
  // nothing for a later arrival; a waiter that came afterwards would keep run() from returning.
  io.poll();
  notify.notify_all();
  io.run();
  for (auto& w : waiters) {
    EXPECT_TRUE(w.wait().has_value());
  }
  // run() stopped the context when its work ran out; without restart() the next run() would return
  // at once and the late waiter would not start.
  io.restart();
  auto late = support::spawn(io.get_executor(), "late", notified_within(notify, 1ms));
  io.run();
  EXPECT_FALSE(late.wait().value_or(true)) << "notify_all leaves no permit behind";
}

TEST(Notify, NotifyOneWakesWaitersOldestFirst) {
  asio::io_context io;
  support::Notify notify;
  std::vector<int> woken;
  auto waiter = [&](int id) -> support::Task<void> {
    // Everything the coroutine uses is passed as a parameter, because parameters are copied or
    // bound into its frame. Captures would live in the temporary lambda object, which is gone by
    // the time the coroutine resumes.
    return support::spawn(
        io.get_executor(), "waiter",
        [](support::Notify& n, std::vector<int>& out, int me) -> asio::awaitable<void> {
          co_await n.notified();
          out.push_back(me);
        }(notify, woken, id));
  };
  std::vector<support::Task<void>> tasks;
  for (int id = 0; id < 3; ++id) {
    tasks.push_back(waiter(id));
    // Suspends this waiter before the next one is spawned, so the queue order is the id order.
    io.poll();
  }
  for (int i = 0; i < 3; ++i) {
    notify.notify_one();
    // Lets the woken waiter record its id before the next notification, so the vector shows the
    // order in which notify_one() chose them.
    io.poll();
  }
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
}

TEST(Notify, CancelledWaiterDoesNotSwallowTheNotification) {
  Pool pool;
  support::Notify notify;
  EXPECT_FALSE(pool.run(notified_within(notify, 1ms)));
  notify.notify_one();
  EXPECT_TRUE(pool.run(notified_within(notify, 1h)));
}

// ---- Completions from other threads -------------------------------------------------------

// Holds the first thread that hands a function to an io_context inside its post, until
// released: the moment after post has woken the context and before it has returned.
class PostHold {
 public:
  // Only the first caller is held. Later callers see posted_ set and return, even while the first
  // is still waiting.
  void hold_after_post() {
    std::unique_lock lock(mutex_);
    if (posted_) {
      return;
    }
    posted_ = true;
    changed_.notify_all();
    // The predicate covers a release() that came first as well as spurious wakeups; the wait gives
    // up the mutex, so the other two methods can get in.
    changed_.wait(lock, [this] { return released_; });
  }
  void wait_until_posted() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return posted_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are guarded by mutex_ and change from false to true once, so one object serves for
  // a single hold.
  bool posted_ = false;
  bool released_ = false;
};

// An io_context's executor whose first execute() hands the function over and then holds the
// calling thread in `hold`.
template <typename Inner>
class HeldExecutor {
 public:
  // The hold is not owned and must outlive each copy of the executor, including copies kept inside
  // handlers.
  HeldExecutor(Inner inner, PostHold* hold) : inner_(std::move(inner)), hold_(hold) {}

  // The property is about not waiting for the submitted function to run, so it stays true although
  // execute() may pause in the hold.
  static constexpr auto query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  HeldExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  auto query(asio::execution::outstanding_work_t) const noexcept {
    return asio::query(inner_, asio::execution::outstanding_work);
  }
  // Tracking work can change the inner executor's type, so the result is wrapped again as a
  // HeldExecutor of that new type. Returning the bare inner executor would lose the hold.
  template <typename Work>
    requires std::same_as<Work, asio::execution::outstanding_work_t::tracked_t> ||
             std::same_as<Work, asio::execution::outstanding_work_t::untracked_t>
  auto prefer(Work work) const {
    auto inner = asio::prefer(inner_, work);
    return HeldExecutor<decltype(inner)>(std::move(inner), hold_);
  }

  template <typename F>
  void execute(F&& f) const {
    // The function is queued before the pause, and blocking.never keeps the inner executor from
    // running it inside this call even on a thread of the context.
    asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
    hold_->hold_after_post();
  }

  friend bool operator==(const HeldExecutor& a, const HeldExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.hold_ == b.hold_;
  }

 private:
  Inner inner_;
  PostHold* hold_;
};

// A waiter completed from another thread may let its owner end the context as soon as its work
// has ended: that must not happen before the completing thread is out of post, and the work
// ends on the context's side, not by a stop from the completing thread.
TEST(Parked, ACompletionFromAnotherThreadCountsAsWorkUntilItsPostReturns) {
  asio::io_context io;
  PostHold hold;
  bool ran = false;
  support::detail::Parked<> parked(asio::bind_executor(
      HeldExecutor(io.get_executor(), &hold), [&](boost::system::error_code) { ran = true; }));
  std::thread completer([&] { parked.complete({}); });
  hold.wait_until_posted();
  EXPECT_EQ(io.run_one(), 1u);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(io.stopped()) << "the context ran out of work while a thread was still inside post";
  hold.release();
  completer.join();
  // After the join the completing thread has done everything it will do, yet the context must
  // still have work, which run() below finishes. If a unit of work were left over, run() would not
  // return.
  EXPECT_FALSE(io.stopped()) << "the completing thread ended the context's work itself";
  io.run();
  EXPECT_TRUE(io.stopped());
}

// ---- AsyncMutex ----------------------------------------------------------------------------

struct Shared {
  // Plain fields, not atomics: the mutex under test is the only thing that orders access to them
  // while the tasks run.
  bool inside = false;
  int overlaps = 0;
  int count = 0;
};

asio::awaitable<void> increment(support::AsyncMutex& mutex, Shared& shared, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await mutex.lock();
    if (shared.inside) {
      ++shared.overlaps;
    }
    shared.inside = true;
    // Suspend while holding the lock; another thread may resume us.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++shared.count;
    shared.inside = false;
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndSuspensions) {
  Pool pool;
  support::AsyncMutex mutex;
  Shared shared;
  std::vector<support::Task<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(support::spawn(pool.executor(), "incrementer", increment(mutex, shared, 200)));
  }
  for (auto& t : tasks) {
    ASSERT_TRUE(t.wait().has_value());
  }
  EXPECT_EQ(shared.overlaps, 0);
  // 8 tasks with 200 increments each make 1600; a lost update would give less.
  EXPECT_EQ(shared.count, 1600);
}

asio::awaitable<support::AsyncMutexGuard> take(support::AsyncMutex& mutex) {
  co_return co_await mutex.lock();
}

asio::awaitable<void> take_and_record(support::AsyncMutex& mutex, std::vector<int>& order, int me) {
  auto guard = co_await mutex.lock();
  order.push_back(me);
}

TEST(AsyncMutex, HandsTheLockOverInArrivalOrder) {
  asio::io_context io;
  support::AsyncMutex mutex;
  auto holder = support::spawn(io.get_executor(), "holder", take(mutex));
  io.poll();
  auto guard = holder.wait();
  ASSERT_TRUE(guard.has_value());
  io.restart();  // poll() ran out of work and stopped the context
  ASSERT_TRUE(guard->owns_lock());

  std::vector<int> order;
  std::vector<support::Task<void>> waiters;
  for (int id = 0; id < 4; ++id) {
    waiters.push_back(
        support::spawn(io.get_executor(), "waiter", take_and_record(mutex, order, id)));
    io.poll();
  }
  EXPECT_TRUE(order.empty());
  // One unlock is enough for four waiters, because each gives the lock on when it returns: 0 to 1,
  // 1 to 2, 2 to 3.
  guard->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

asio::awaitable<bool> lock_within(support::AsyncMutex& mutex, std::chrono::microseconds limit) {
  auto guard = co_await support::with_timeout(limit, mutex.lock());
  co_return guard.has_value() && guard->owns_lock();
}

TEST(AsyncMutex, CancelledLockTakesNothing) {
  Pool pool;
  support::AsyncMutex mutex;
  auto guard = pool.run(take(mutex));
  // The lock is held here, so the attempt must expire. If the lock were later handed to this
  // cancelled attempt, the attempt after unlock() could not get it.
  EXPECT_FALSE(pool.run(lock_within(mutex, 1ms)));
  guard.unlock();
  EXPECT_TRUE(pool.run(lock_within(mutex, 1h))) << "the cancelled waiter left no claim behind";
}

// ---- with_timeout --------------------------------------------------------------------------

asio::awaitable<int> quick() {
  co_return 3;
}
asio::awaitable<void> quick_void() {
  co_return;
}
asio::awaitable<int> failing() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("inner failure");
}

asio::awaitable<int> receive_value(support::Channel<int>& channel) {
  auto value = co_await channel.receive();
  co_return value.value_or(-1);
}

TEST(WithTimeout, ResultBeforeTheLimit) {
  Pool pool;
  auto value = pool.run(support::with_timeout(1h, quick()));
  EXPECT_EQ(value.value_or(-1), 3);
  EXPECT_TRUE(pool.run(support::with_timeout(1h, quick_void())).has_value());
}

TEST(WithTimeout, ExpiryCancelsTheOperation) {
  Pool pool;
  support::Channel<int> channel(1);
  auto value = pool.run(support::with_timeout(1ms, receive_value(channel)));
  EXPECT_FALSE(value.has_value());
  // The cancelled receive is gone: a value sent now stays in the channel.
  ASSERT_TRUE(channel.try_send(4).has_value());
  EXPECT_EQ(channel.try_receive().value_or(-1), 4);
}

TEST(WithTimeout, OperationExceptionPropagates) {
  Pool pool;
  EXPECT_THROW(pool.run(support::with_timeout(1h, failing())), std::runtime_error);
}

// ---- NamedMutex / NamedRwLock --------------------------------------------------------------

TEST(NamedLock, GuardsGiveAccessToTheValue) {
  support::NamedMutex<std::vector<int>> numbers("numbers");
  // The temporary guard lives to the end of the statement: the lock is held during push_back() and
  // is free again for the lock() that follows.
  numbers.lock()->push_back(1);
  {
    auto guard = numbers.lock();
    guard->push_back(2);
    EXPECT_EQ(*guard, (std::vector<int>{1, 2}));
  }
  EXPECT_EQ(numbers.name(), "numbers");

  support::NamedRwLock<std::string> text("text", "a");
  *text.write() += "b";
  {
    auto first = text.read();
    auto second = text.read();  // readers share
    EXPECT_EQ(*first, "ab");
    EXPECT_EQ(second->size(), 2u);
  }
}

TEST(NamedLock, ExclusiveAcrossThreads) {
  support::NamedMutex<int> counter("counter", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 1000; ++i) {
        // The temporary guard covers the whole read, add and write, so no increment is lost: 4
        // threads of 1000 make 4000.
        ++*counter.lock();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(*counter.lock(), 4000);
}

TEST(NamedLock, ThrowingWhileReadingDoesNotPoison) {
  support::NamedRwLock<int> value("value", 1);
  try {
    // Unwinding destroys this guard during an exception. For a read guard that must leave the lock
    // usable, unlike the write guard in the death test below.
    auto guard = value.read();
    throw std::runtime_error("reader gave up");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(*value.write(), 1);
}

TEST(NamedLockDeathTest, BrokenInvariantStopsTheNextLocker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string poisoned = "lock \"sessions\" poisoned";
  EXPECT_DEATH(
      {
        support::NamedMutex<int> sessions("sessions", 0);
        try {
          // Destroying the guard while the exception unwinds is what poisons the lock. The
          // exception is caught, so the process ends at the next lock(), not here.
          auto guard = sessions.lock();
          throw std::runtime_error("half-updated");
        } catch (const std::runtime_error&) {
        }
        (void)sessions.lock();
      },
      poisoned);
  EXPECT_DEATH(
      {
        support::NamedMutex<int> sessions("sessions", 0);
        sessions.lock().poison();
        (void)sessions.lock();
      },
      poisoned);
  EXPECT_DEATH(
      {
        support::NamedRwLock<int> sessions("sessions", 0);
        try {
          auto guard = sessions.write();
          throw std::runtime_error("half-updated");
        } catch (const std::runtime_error&) {
        }
        (void)sessions.read();
      },
      poisoned);
  EXPECT_DEATH(
      {
        support::NamedRwLock<int> sessions("sessions", 0);
        sessions.write().poison();
        (void)sessions.write();
      },
      poisoned);
}

TEST(NamedLockDeathTest, GuardReleasedOnAnotherThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The closure is handed to the new thread and destroyed there, so the guard is released by a
  // thread that did not lock the mutex.
  EXPECT_DEATH(
      {
        support::NamedMutex<int> peers("peers", 0);
        auto guard = peers.lock();
        std::thread([g = std::move(guard)] {}).join();
      },
      "lock \"peers\" released on a thread that did not take it");
}

}  // namespace
