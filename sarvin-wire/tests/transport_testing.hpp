// Helpers shared by the transport and session tests: an io_context run by a few threads with a
// way to run one coroutine to its end, connected loopback TCP pairs, and session keys for two
// ends that agree with each other.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sarvin_wire/noise.hpp"
#include "secure_testing.hpp"

namespace sarvin_wire::transport_testing {

class Pool {
 public:
  explicit Pool(int threads = 3) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  ~Pool() {
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `body` on a new strand and waits for it; an escaping exception is rethrown.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body), boost::asio::use_future)
          .get();
    } else {
      return std::move(*boost::asio::co_spawn(boost::asio::make_strand(io_),
                                              as_optional(std::move(body)), boost::asio::use_future)
                            .get());
    }
  }

  // co_spawn hands results over through a default-constructed value.
  template <typename T>
  static boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> body) {
    co_return co_await std::move(body);
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Two connected sockets on 127.0.0.1: the accepted one first.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_pair(
    const boost::asio::any_io_executor& executor) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  return {std::move(accepted), std::move(client)};
}

// Keys for the two ends of one session: what `a` sends, `b` receives, and the other way round.
inline std::pair<noise::SessionKeys, noise::SessionKeys> matching_keys() {
  noise::SessionKeys a{.send_key = secure_testing::counting_key(1),
                       .receive_key = secure_testing::counting_key(101),
                       .remote_static_hash = identity::PeerId::of(identity::PublicKey{}),
                       .send_nonce_prefix = {1, 2, 3, 4},
                       .receive_nonce_prefix = {5, 6, 7, 8}};
  noise::SessionKeys b{.send_key = secure_testing::counting_key(101),
                       .receive_key = secure_testing::counting_key(1),
                       .remote_static_hash = identity::PeerId::of(identity::PublicKey{}),
                       .send_nonce_prefix = {5, 6, 7, 8},
                       .receive_nonce_prefix = {1, 2, 3, 4}};
  return {std::move(a), std::move(b)};
}

}  // namespace sarvin_wire::transport_testing
