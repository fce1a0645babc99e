// Helpers shared by the transport and session tests: the test runtime, connected loopback TCP
// pairs, and session keys for two ends that agree with each other.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <utility>

#include "sarvin_wire/noise.hpp"
#include "secure_testing.hpp"
#include "testing/runtime.hpp"

namespace sarvin_wire::transport_testing {

using Pool = ::testing::Runtime;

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
