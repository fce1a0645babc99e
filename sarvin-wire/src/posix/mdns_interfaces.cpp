/*
 * Lists the IPv4 addresses of interfaces that are up, through getifaddrs, and lets a UDP socket
 * share its port with other sockets on the machine.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../discovery_os.hpp"
#include "sarvin_wire/discovery.hpp"

namespace sarvin_wire::discovery {
namespace {

Ipv4 to_ipv4(const sockaddr* addr) {
  // Starts as zeros, so a null or non-IPv4 address yields 0.0.0.0. That covers the netmask, which
  // getifaddrs may leave null.
  Ipv4 out{};
  if (addr != nullptr && addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(out.data(), &in->sin_addr, out.size());
  }
  return out;
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> machine_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return std::unexpected(std::string("getifaddrs: ") + std::strerror(errno));
  }
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The list has one entry per address, so an interface with two IPv4 addresses appears twice in
    // the result.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET ||
        (it->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    out.push_back(InterfaceAddress{it->ifa_name, to_ipv4(it->ifa_addr), to_ipv4(it->ifa_netmask)});
  }
  freeifaddrs(list);
  return out;
}

namespace os {

void share_port(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
  // Linux hands multicast datagrams to every socket bound with SO_REUSEPORT, so browsers and
  // other responders on this machine keep working beside ours.
  const int one = 1;
  // ec is written only on failure; on success it keeps what the caller had in it.
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
}

}  // namespace os
}  // namespace sarvin_wire::discovery
