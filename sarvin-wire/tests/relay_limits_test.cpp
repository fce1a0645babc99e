// The relay connection's own time limits, against servers that stop answering: one that takes
// the TCP connection but never answers the upgrade, and one that opens the room but never
// answers the closing handshake. Both are in-process loopback servers.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "sarvin_wire/relay.hpp"
#include "support/channel.hpp"
#include "support/task.hpp"
#include "support/timeout.hpp"
#include "transport_testing.hpp"

namespace sarvin_wire {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using transport_testing::Pool;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Far below the built-in limits, far above what loopback needs. Where a test needs the opening
// to succeed, its limit is generous: a busy machine may take a while to answer an upgrade.
constexpr relay::Limits kShort{.open = 200ms, .close = 200ms};
constexpr relay::Limits kShortClose{.open = 60s, .close = 200ms};
// What the test allows before calling a limit broken: less than either built-in limit.
constexpr auto kBound = 3s;

// A server that answers nothing: it accepts one connection and holds it until the test ends.
asio::awaitable<void> mute_server(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<support::Channel<int>> done) {
  auto [error, socket] = co_await acceptor->async_accept(kTuple);
  (void)error;
  (void)co_await done->receive();
}

// A relay that opens the room, takes the room's name and then reads nothing more, so a close
// frame is never answered.
asio::awaitable<void> unclosing_relay(std::shared_ptr<tcp::acceptor> acceptor,
                                      std::shared_ptr<support::Channel<int>> done) {
  auto [error, socket] = co_await acceptor->async_accept(kTuple);
  if (error) {
    co_return;
  }
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [accept_error] = co_await ws.async_accept(kTuple);
  if (accept_error) {
    co_return;
  }
  beast::flat_buffer hello;
  (void)co_await ws.async_read(hello, kTuple);
  (void)co_await done->receive();
}

class RelayLimits : public ::testing::Test {
 protected:
  RelayLimits()
      : acceptor_(std::make_shared<tcp::acceptor>(
            pool_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {}
  ~RelayLimits() override {
    done_->close();
    (void)server_.wait();
  }

  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_->local_endpoint().port()) + "/room";
  }

  Pool pool_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<support::Channel<int>> done_ = std::make_shared<support::Channel<int>>(1);
  support::Task<void> server_;
};

TEST_F(RelayLimits, AnUnansweredUpgradeFailsAtTheOpeningLimit) {
  server_ = support::spawn(pool_.executor(), "mute server", mute_server(acceptor_, done_));
  auto connected = pool_.run(support::with_timeout(
      kBound, relay::connect(url(), support::Bytes{1, 2}, kShort)));
  ASSERT_TRUE(connected.has_value()) << "the opening limit did not hold";
  ASSERT_FALSE(connected->has_value());
  EXPECT_TRUE(std::holds_alternative<TransportError::Io>(connected->error().kind));
}

TEST_F(RelayLimits, AnUnansweredCloseEndsAtTheClosingLimit) {
  server_ = support::spawn(pool_.executor(), "unclosing relay", unclosing_relay(acceptor_, done_));
  auto connected = pool_.run(relay::connect(url(), support::Bytes{1, 2}, kShortClose));
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  auto halves = std::move(*connected);
  auto closed = pool_.run(support::with_timeout(kBound, halves.sink->close()));
  EXPECT_TRUE(closed.has_value()) << "the closing limit did not hold";
  // The connection is gone: the stream ends.
  auto received = pool_.run(support::with_timeout(kBound, halves.stream->recv()));
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
}

}  // namespace
}  // namespace sarvin_wire
