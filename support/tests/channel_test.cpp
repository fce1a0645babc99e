/*
 * Exercises Channel through plain calls and coroutines: order, capacity, closing, and that an
 * abandoned send or receive neither loses nor adds a value. Helper coroutines take the channel by
 * reference and run on a Pool or a hand-driven io_context. Numbers pass from producers through a
 * small buffer into vectors, which the tests compare with what was sent. Receiving loops without a
 * count end only when the channel is closed, so the close has to follow the last send.
 */
#include "support/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "async_test_pool.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Channel;
using support::ChannelError;
using support::TryReceiveError;
using support::TrySendError;
using support_test::Pool;

// Receives until the channel reports closed.
asio::awaitable<std::vector<int>> drain(Channel<int>& channel) {
  std::vector<int> values;
  for (;;) {
    auto value = co_await channel.receive();
    if (!value) {
      EXPECT_EQ(value.error(), ChannelError::closed);
      co_return values;
    }
    values.push_back(*value);
  }
}

// Sends first to first + count - 1, one at a time, so a value enters the channel only after the
// one before it was accepted. It finishes when the last value is accepted, which may be before
// anyone has received it.
asio::awaitable<void> send_range(Channel<int>& channel, int first, int count) {
  for (int i = first; i < first + count; ++i) {
    auto sent = co_await channel.send(i);
    EXPECT_TRUE(sent.has_value());
  }
}

TEST(Channel, BufferedValuesOutliveClose) {
  Pool pool;
  Channel<int> channel(3);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(channel.try_send(i).has_value());
  }
  // A named variable, so that the value can still be inspected after the refused call was given an
  // rvalue.
  int refused = 4;
  EXPECT_EQ(channel.try_send(std::move(refused)).error(), TrySendError::full);
  EXPECT_EQ(refused, 4) << "a refused value stays with the caller";
  channel.close();
  channel.close();
  EXPECT_TRUE(channel.is_closed());
  // The buffer still holds three values here, so this also shows that closed takes precedence over
  // full.
  EXPECT_EQ(channel.try_send(5).error(), TrySendError::closed);

  EXPECT_EQ(channel.try_receive().value_or(-1), 1);
  EXPECT_EQ(pool.run(drain(channel)), (std::vector<int>{2, 3}));
  EXPECT_EQ(channel.try_receive().error(), TryReceiveError::closed);
}

// Nobody closes the channel here, so the loop counts values instead of waiting for closed as drain
// does.
asio::awaitable<std::vector<int>> produce_then_drain(Channel<int>& channel, int count) {
  auto producer =
      support::spawn(co_await asio::this_coro::executor, "producer", send_range(channel, 0, count));
  std::vector<int> values;
  while (values.size() < static_cast<std::size_t>(count)) {
    auto value = co_await channel.receive();
    // An error is stored as -1, which the producer does not send: the loop still ends after count
    // rounds and the caller's comparison shows the failure.
    values.push_back(value.value_or(-1));
  }
  // The last value can arrive before the producer has finished, so join it before the caller goes
  // on to let the channel go.
  EXPECT_TRUE((co_await producer.join()).has_value());
  co_return values;
}

TEST(Channel, SendWaitsForRoomAndKeepsOrder) {
  Pool pool;
  Channel<int> channel(2);
  auto values = pool.run(produce_then_drain(channel, 500));
  ASSERT_EQ(values.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(values[i], i);
  }
  EXPECT_EQ(channel.try_receive().error(), TryReceiveError::empty);
}

TEST(Channel, ManyProducersManyConsumers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  Pool pool;
  Channel<int> channel(8);
  std::vector<support::Task<std::vector<int>>> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.push_back(support::spawn(pool.executor(), "consumer", drain(channel)));
  }
  std::vector<support::Task<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Producer p owns the block starting at p * 2000, so a value names its sender: 4321 / 2000 is
    // 2, the third producer.
    producers.push_back(support::spawn(pool.executor(), "producer",
                                       send_range(channel, p * kPerProducer, kPerProducer)));
  }
  // Close only after the producers are done; an earlier close would make their remaining sends
  // fail. The close then lets each drain return.
  for (auto& p : producers) {
    ASSERT_TRUE(p.wait().has_value());
  }
  channel.close();

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (auto& c : consumers) {
    auto values = c.wait();
    ASSERT_TRUE(values.has_value());
    std::map<int, int> last_per_producer;
    for (int v : *values) {
      ++seen[v];
      // One consumer sees each producer's values in the order they were sent.
      auto [it, fresh] = last_per_producer.try_emplace(v / kPerProducer, v);
      // The first value from a producer only fills the map. After 4000, a later 4003 must be
      // larger and replaces it as the new bound. Order between different consumers is not
      // compared, since they run in parallel.
      if (!fresh) {
        EXPECT_LT(it->second, v);
        it->second = v;
      }
    }
  }
  for (int v = 0; v < kProducers * kPerProducer; ++v) {
    ASSERT_EQ(seen[v], 1) << "value " << v;
  }
}

// Receives until closed, each receive under a limit short enough to expire often.
asio::awaitable<std::vector<int>> receive_impatiently(Channel<int>& channel, int& timeouts) {
  std::vector<int> values;
  for (;;) {
    // The outer result tells whether the limit expired, the inner one whether the channel was
    // closed.
    auto value = co_await support::with_timeout(1us, channel.receive());
    if (!value) {
      ++timeouts;
    } else if (!*value) {
      co_return values;
    } else {
      values.push_back(**value);
    }
  }
}

// As receive_impatiently, racing async_receive against a timer in a parallel group, which is
// how a loop that also waits on its own timers reads a channel.
asio::awaitable<std::vector<int>> receive_against_timer(Channel<int>& channel, int& timeouts) {
  std::vector<int> values;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The group completes only when both operations have, so no earlier wait or receive is pending
    // when the timer is set again.
    timer.expires_after(1us);
    auto [order, error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(channel.async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)timer_error;
    // The receive's own error decides, not which operation finished first. Both may complete in
    // one round, and a value delivered just as the timer expired must be kept.
    if (error) {
      EXPECT_EQ(error, asio::error::operation_aborted);
      ++timeouts;
    } else if (!value) {
      co_return values;
    } else {
      values.push_back(*value);
    }
  }
}

asio::awaitable<void> send_slowly(Channel<int>& channel, int count) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < count; ++i) {
    // Pausing before values 0, 8, 16 and so on lets the receiver run dry, so that its limit
    // expires while it waits.
    if (i % 8 == 0) {
      timer.expires_after(20us);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE((co_await channel.send(i)).has_value());
  }
  channel.close();
}

class CancelledReceive : public ::testing::TestWithParam<bool> {};

TEST_P(CancelledReceive, LosesNoValue) {
  constexpr int kCount = 3000;
  Pool pool;
  Channel<int> channel(4);
  // The consumer alone changes this, and it is read after consumer.wait(), so a plain int is
  // enough.
  int timeouts = 0;
  auto consumer = support::spawn(pool.executor(), "consumer",
                                 GetParam() ? receive_against_timer(channel, timeouts)
                                            : receive_impatiently(channel, timeouts));
  auto producer = support::spawn(pool.executor(), "producer", send_slowly(channel, kCount));
  ASSERT_TRUE(producer.wait().has_value());
  auto values = consumer.wait();
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), static_cast<std::size_t>(kCount));
  // With one consumer the exact sequence is known: if an expired receive had swallowed 5,
  // values[5] would be 6.
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ((*values)[i], i);
  }
  // Not an assertion on timing: without any expiry the test would not test anything.
  RecordProperty("timeouts", timeouts);
}

INSTANTIATE_TEST_SUITE_P(Channel, CancelledReceive, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "InParallelGroup" : "WithTimeout";
                         });

asio::awaitable<std::expected<std::expected<void, ChannelError>, support::TimedOut>> send_limited(
    Channel<int>& channel, int value) {
  co_return co_await support::with_timeout(1ms, channel.send(value));
}

TEST(Channel, CancelledSendBuffersNothing) {
  Pool pool;
  Channel<int> channel(1);
  ASSERT_TRUE(channel.try_send(1).has_value());
  auto sent = pool.run(send_limited(channel, 2));
  EXPECT_FALSE(sent.has_value());
  // Taking 1 makes room. A send still queued after its timeout could now deliver 2, and the next
  // receive would not find the channel empty.
  EXPECT_EQ(channel.try_receive().value_or(-1), 1);
  EXPECT_EQ(channel.try_receive().error(), TryReceiveError::empty);
}

asio::awaitable<std::expected<int, ChannelError>> receive(Channel<int>& channel) {
  co_return co_await channel.receive();
}

asio::awaitable<std::expected<void, ChannelError>> send(Channel<int>& channel, int value) {
  co_return co_await channel.send(value);
}

// These use one thread and poll() so that the waiters are known to be parked before the close.
TEST(Channel, CloseFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  // One channel cannot be empty and full at once, so the receiver and the sender each wait on
  // their own.
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(1).has_value());
  auto receiver = support::spawn(io.get_executor(), "receiver", receive(empty));
  auto sender = support::spawn(io.get_executor(), "sender", send(full, 2));
  io.poll();
  ASSERT_FALSE(receiver.is_finished());
  ASSERT_FALSE(sender.is_finished());
  // The join completes both closes while no thread runs the io_context; run() then resumes the two
  // coroutines.
  std::thread([&] {
    empty.close();
    full.close();
  }).join();
  io.run();

  auto received = receiver.wait();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->error(), ChannelError::closed);
  auto sent = sender.wait();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->error(), ChannelError::closed);
  EXPECT_EQ(full.try_receive().value_or(-1), 1) << "the value buffered before close";
  EXPECT_EQ(full.try_receive().error(), TryReceiveError::closed);
}

TEST(Channel, DestroyingTheChannelClosesIt) {
  asio::io_context io;
  auto channel = std::make_unique<Channel<int>>(1);
  auto receiver = support::spawn(io.get_executor(), "receiver", receive(*channel));
  io.poll();
  ASSERT_FALSE(receiver.is_finished());
  // The receiver resumes only in run() below, when the channel is already gone, so its pending
  // receive has to finish without the object.
  channel.reset();
  io.run();
  auto received = receiver.wait();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->error(), ChannelError::closed);
}

TEST(Channel, CarriesMoveOnlyValues) {
  Pool pool;
  Channel<std::unique_ptr<int>> channel(1);
  ASSERT_TRUE(channel.try_send(std::make_unique<int>(9)).has_value());
  auto value = channel.try_receive();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 9);
}

}  // namespace
