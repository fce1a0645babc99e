// A loopback TCP port that refuses connections for as long as the object lives. A socket is bound
// to it and never listens: the kernel refuses every connection, and no other program can take the
// port meanwhile. (A port that was only picked and freed again can be taken by a server of a test
// running beside, which then answers the connection that was meant to be refused.)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace testing {

class RefusedPort {
 public:
  RefusedPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    socket_.bind({boost::asio::ip::address_v4::loopback(), 0});
  }

  [[nodiscard]] std::uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace testing
