// The operating-system parts of the mDNS responder's socket; one implementation per OS in
// posix/ and win/.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace sarvin_wire::discovery::os {

// Lets other mDNS responders and browsers on this machine bind port 5353 next to ours; called
// after SO_REUSEADDR and before bind.
void share_port(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

}  // namespace sarvin_wire::discovery::os
