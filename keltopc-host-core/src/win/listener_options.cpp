#include <winsock2.h>

#include <boost/asio/detail/socket_option.hpp>

#include "../listener_options.hpp"

namespace keltopc_host_core::host::detail {

void claim_port(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& error) {
  // SO_REUSEADDR here would let another program bind the same port and take connections meant
  // for the host; exclusive use refuses any other bind to it.
  using ExclusiveAddressUse =
      boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  listener.set_option(ExclusiveAddressUse(true), error);
}

}  // namespace keltopc_host_core::host::detail
