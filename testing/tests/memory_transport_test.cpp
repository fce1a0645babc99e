/*
 * Checks the in-memory transport from both ends: record order and boundaries, the size limit, and
 * what closing or dropping an end does to its peer. Each test builds a connection, runs one
 * coroutine to completion through run(), and compares the stored results afterwards. Sends come
 * before the matching receives in the same coroutine, so the tests lean on the lanes to buffer
 * records.
 */
#include "testing/memory_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <optional>
#include <vector>

namespace {

using sarvin_wire::TransportError;
using support::Bytes;
using SendResult = std::expected<void, TransportError>;
using RecvResult = std::expected<Bytes, TransportError>;

const TransportError kClosed{TransportError::Closed{}};

// Runs `body` on its own io_context until it has finished. Values are built and checked
// outside the coroutines: the compiler mishandles brace-initialised temporaries inside them.
void run(std::function<boost::asio::awaitable<void>()> body) {
  boost::asio::io_context io;
  // body is a parameter of run and so outlives the coroutine, which reads its captures; the future
  // carries an exception from the coroutine to get() below.
  auto done = boost::asio::co_spawn(io, body(), boost::asio::use_future);
  io.run();
  done.get();
}

TEST(MemoryTransport, RecordsArriveWholeInOrderInBothDirections) {
  auto c = testing::memory_connection();
  // The empty record in the middle shows that zero length is a record like any other and not an
  // end mark.
  const std::vector<Bytes> records = {Bytes{1}, Bytes{}, Bytes{2, 3}};
  const Bytes answer = {9};
  std::vector<RecvResult> received;
  std::optional<RecvResult> reply;
  run([&]() -> boost::asio::awaitable<void> {
    for (const Bytes& r : records) {
      const SendResult sent = co_await c.phone.sink->send(r);
      // EXPECT is used because a failing ASSERT leaves through a plain return statement, which a
      // coroutine does not allow.
      EXPECT_TRUE(sent);
    }
    const SendResult back = co_await c.host.sink->send(answer);
    EXPECT_TRUE(back);
    for (std::size_t i = 0; i < records.size(); ++i) {
      received.push_back(co_await c.host.stream->recv());
    }
    reply = co_await c.phone.stream->recv();
  });
  ASSERT_EQ(received.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(received[i], records[i]);
  }
  EXPECT_EQ(reply, answer);
}

TEST(MemoryTransport, RefusesRecordsAboveTheLimit) {
  auto c = testing::memory_connection();
  const Bytes largest(65536);
  const Bytes over(65537);
  std::optional<SendResult> sent_largest;
  std::optional<SendResult> sent_over;
  std::optional<RecvResult> received;
  run([&]() -> boost::asio::awaitable<void> {
    sent_largest = co_await c.phone.sink->send(largest);
    sent_over = co_await c.phone.sink->send(over);
    // Getting the largest record here shows that the refused send did not disturb the lane.
    received = co_await c.host.stream->recv();
  });
  EXPECT_TRUE(sent_largest && *sent_largest);
  EXPECT_EQ(sent_over,
            SendResult(std::unexpect, TransportError{TransportError::TooLarge{65537, 65536}}));
  EXPECT_EQ(received, largest);
}

TEST(MemoryTransport, CloseEndsThePeerStreamAfterWhatWasSent) {
  auto c = testing::memory_connection();
  const Bytes record = {5};
  std::optional<RecvResult> buffered;
  std::optional<RecvResult> end;
  std::optional<SendResult> after;
  run([&]() -> boost::asio::awaitable<void> {
    const SendResult sent = co_await c.phone.sink->send(record);
    EXPECT_TRUE(sent);
    co_await c.phone.sink->close();
    // The record sent before close() still arrives; the end shows only on the next receive.
    buffered = co_await c.host.stream->recv();
    end = co_await c.host.stream->recv();
    after = co_await c.phone.sink->send(record);
  });
  EXPECT_EQ(buffered, record);
  EXPECT_EQ(end, RecvResult(std::unexpect, kClosed));
  EXPECT_EQ(after, SendResult(std::unexpect, kClosed));
}

TEST(MemoryTransport, DroppingEitherEndClosesTheLane) {
  auto c = testing::memory_connection();
  // Dropping the stream closes the lane the phone sends on, and dropping the sink closes the one
  // it receives on, so both phone calls fail.
  c.host.stream.reset();
  c.host.sink.reset();
  const Bytes record = {1};
  std::optional<SendResult> sent;
  std::optional<RecvResult> received;
  run([&]() -> boost::asio::awaitable<void> {
    sent = co_await c.phone.sink->send(record);
    received = co_await c.phone.stream->recv();
  });
  EXPECT_EQ(sent, SendResult(std::unexpect, kClosed));
  EXPECT_EQ(received, RecvResult(std::unexpect, kClosed));
}

}  // namespace
