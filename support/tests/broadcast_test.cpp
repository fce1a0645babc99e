#include "support/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <vector>

#include "async_test_pool.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::BroadcastError;
using support::BroadcastReceiver;
using support::BroadcastSender;
using support_test::Pool;

using Kind = BroadcastError::Kind;

// What one receive gave: a value, or the error's kind and skip count.
struct Got {
  std::optional<int> value;
  Kind kind = Kind::closed;
  std::uint64_t skipped = 0;

  bool operator==(const Got&) const = default;
};

Got value(int v) {
  return Got{v};
}
Got lagged(std::uint64_t n) {
  return Got{std::nullopt, Kind::lagged, n};
}
Got closed() {
  return Got{};
}

asio::awaitable<std::vector<Got>> receive_n(BroadcastReceiver<int>& receiver, int n) {
  std::vector<Got> got;
  for (int i = 0; i < n; ++i) {
    auto r = co_await receiver.receive();
    got.push_back(r ? value(*r) : Got{std::nullopt, r.error().kind, r.error().skipped});
  }
  co_return got;
}

TEST(Broadcast, EachReceiverGetsWhatWasSentAfterItSubscribed) {
  Pool pool;
  BroadcastSender<int> sender(8);
  EXPECT_EQ(sender.send(1), 0u) << "nobody listens yet";
  auto first = sender.subscribe();
  EXPECT_EQ(sender.send(2), 1u);
  auto second = sender.subscribe();
  EXPECT_EQ(sender.send(3), 2u);
  { auto third = sender.subscribe(); }
  EXPECT_EQ(sender.send(4), 2u) << "a dropped receiver no longer counts";

  EXPECT_EQ(pool.run(receive_n(first, 3)), (std::vector<Got>{value(2), value(3), value(4)}));
  EXPECT_EQ(pool.run(receive_n(second, 2)), (std::vector<Got>{value(3), value(4)}));
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestKeptValue) {
  Pool pool;
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  for (int i = 0; i < 10; ++i) {
    sender.send(i);
  }
  EXPECT_EQ(pool.run(receive_n(receiver, 5)),
            (std::vector<Got>{lagged(6), value(6), value(7), value(8), value(9)}));
  sender.send(10);
  EXPECT_EQ(pool.run(receive_n(receiver, 1)), (std::vector<Got>{value(10)}));
}

TEST(Broadcast, ClosesWhenTheLastSenderGoesAndTheBufferIsDrained) {
  Pool pool;
  std::optional<BroadcastSender<int>> sender(std::in_place, 4);
  std::optional<BroadcastSender<int>> copy(*sender);
  auto receiver = sender->subscribe();
  sender->send(1);
  sender.reset();
  copy->send(2);
  EXPECT_EQ(pool.run(receive_n(receiver, 2)), (std::vector<Got>{value(1), value(2)}));
  copy->send(3);
  copy.reset();
  EXPECT_EQ(pool.run(receive_n(receiver, 3)), (std::vector<Got>{value(3), closed(), closed()}));
}

TEST(Broadcast, LastSenderGoingWakesAWaitingReceiver) {
  asio::io_context io;
  std::optional<BroadcastSender<int>> sender(std::in_place, 4);
  auto receiver = sender->subscribe();
  auto task = support::spawn(io.get_executor(), "receiver", receive_n(receiver, 2));
  io.poll();
  ASSERT_FALSE(task.is_finished());
  sender->send(5);
  sender.reset();
  io.run();
  EXPECT_EQ(task.wait().value_or(std::vector<Got>{}), (std::vector<Got>{value(5), closed()}));
}

// Reads until Closed and checks what a receiver may see under any scheduling: values in
// increasing order, and every value either received or counted as skipped.
asio::awaitable<void> check_stream(BroadcastReceiver<int> receiver, int total) {
  int expected_next = 0;
  std::uint64_t received = 0;
  std::uint64_t skipped = 0;
  for (;;) {
    auto r = co_await receiver.receive();
    if (r) {
      EXPECT_EQ(*r, expected_next);
      expected_next = *r + 1;
      ++received;
    } else if (r.error().kind == Kind::lagged) {
      skipped += r.error().skipped;
      expected_next += static_cast<int>(r.error().skipped);
    } else {
      break;
    }
  }
  EXPECT_EQ(received + skipped, static_cast<std::uint64_t>(total));
  EXPECT_GT(received, 0u);
}

TEST(Broadcast, ConcurrentReceiversEachAccountForEveryValue) {
  constexpr int kTotal = 20000;
  Pool pool;
  std::optional<BroadcastSender<int>> sender(std::in_place, 16);
  std::vector<support::Task<void>> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.push_back(
        support::spawn(pool.executor(), "receiver", check_stream(sender->subscribe(), kTotal)));
  }
  for (int i = 0; i < kTotal; ++i) {
    sender->send(i);
  }
  sender.reset();
  for (auto& r : receivers) {
    EXPECT_TRUE(r.wait().has_value());
  }
}

asio::awaitable<bool> receive_times_out(BroadcastReceiver<int>& receiver) {
  auto r = co_await support::with_timeout(1ms, receiver.receive());
  co_return !r.has_value();
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  Pool pool;
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  EXPECT_TRUE(pool.run(receive_times_out(receiver)));
  sender.send(5);
  EXPECT_EQ(pool.run(receive_n(receiver, 1)), (std::vector<Got>{value(5)}));
}

TEST(Broadcast, ReceiverCountFollowsReceiversAsTheyComeAndGo) {
  BroadcastSender<int> sender(4);
  BroadcastSender<int> copy = sender;
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.send(1), 0u);

  auto first = sender.subscribe();
  std::optional<BroadcastReceiver<int>> second(copy.subscribe());
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(copy.receiver_count(), 2u);

  // Moving a receiver neither adds one nor loses one.
  auto moved = std::move(first);
  EXPECT_EQ(sender.receiver_count(), 2u);
  // Assigning over a receiver ends the one it held.
  moved = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(sender.send(2), 2u);

  second.reset();
  EXPECT_EQ(sender.receiver_count(), 1u);
  EXPECT_EQ(sender.send(3), 1u);
  {
    auto third = sender.subscribe();
    EXPECT_EQ(copy.receiver_count(), 2u);
  }
  EXPECT_EQ(sender.receiver_count(), 1u);
}

TEST(Broadcast, ReceiverCountDropsWhenAWaitingReceiverGoes) {
  Pool pool;
  BroadcastSender<int> sender(4);
  {
    auto receiver = sender.subscribe();
    EXPECT_TRUE(pool.run(receive_times_out(receiver)));
    EXPECT_EQ(sender.receiver_count(), 1u);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
}

}  // namespace
