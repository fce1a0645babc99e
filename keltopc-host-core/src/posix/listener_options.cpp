#include "../listener_options.hpp"

namespace keltopc_host_core::host::detail {

void claim_port(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& error) {
  // Here reusing the address only lets a restarted host bind past connections still in
  // TIME_WAIT; another program's bind to the same port is still refused.
  listener.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
}

}  // namespace keltopc_host_core::host::detail
