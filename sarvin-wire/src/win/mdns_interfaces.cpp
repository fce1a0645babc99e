// clang-format off
// <winsock2.h> before <windows.h>, and both before the IP helper headers, which use their types.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstring>
#include <string>
#include <vector>

#include "../discovery_os.hpp"
#include "sarvin_wire/discovery.hpp"
#include "support/utf8.hpp"

namespace sarvin_wire::discovery {
namespace {

// The adapter list grows between calls now and then; a few rounds settle it.
constexpr int kListAttempts = 4;
constexpr ULONG kFirstGuess = 16 * 1024;

Ipv4 netmask_of(std::uint8_t prefix) {
  const std::uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - (prefix > 32 ? 32 : prefix));
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

std::string adapter_name(const IP_ADAPTER_ADDRESSES& adapter) {
  if (adapter.FriendlyName != nullptr) {
    std::u16string wide(reinterpret_cast<const char16_t*>(adapter.FriendlyName));
    if (auto text = support::utf8::from_utf16(wide)) {
      return *text;
    }
  }
  return adapter.AdapterName != nullptr ? adapter.AdapterName : "";
}

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> machine_interfaces() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = kFirstGuess;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < kListAttempts && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<InterfaceAddress> out;
  if (result == ERROR_NO_DATA) {
    return out;
  }
  if (result != NO_ERROR) {
    return std::unexpected("GetAdaptersAddresses failed with error " + std::to_string(result));
  }
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) {
      continue;
    }
    const std::string name = adapter_name(*adapter);
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const SOCKADDR* addr = unicast->Address.lpSockaddr;
      if (addr == nullptr || addr->sa_family != AF_INET) {
        continue;
      }
      InterfaceAddress entry{name, {}, netmask_of(unicast->OnLinkPrefixLength)};
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      std::memcpy(entry.address.data(), &in->sin_addr, entry.address.size());
      out.push_back(std::move(entry));
    }
  }
  return out;
}

namespace os {

void share_port(boost::asio::ip::udp::socket&, boost::system::error_code& ec) {
  // On Windows SO_REUSEADDR alone lets every socket that sets it share the port, which the
  // caller has already done; SO_REUSEPORT does not exist there.
  ec = {};
}

}  // namespace os
}  // namespace sarvin_wire::discovery
