// How the LAN listener claims its port, which differs by platform: where a second program could
// bind the same port beside the host and take its connections, the host asks for the port
// alone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace keltopc_host_core::host::detail {

// Sets the address options on an opened, not yet bound listener.
void claim_port(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& error);

}  // namespace keltopc_host_core::host::detail
