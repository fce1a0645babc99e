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
#include "sarvin_wire/detail/adapter_list.hpp"
#include "sarvin_wire/discovery.hpp"

namespace sarvin_wire::discovery {
namespace {

// The code behind AdapterPorts compares results with its own constants, so the build stops if they
// ever differ from the Windows values.
static_assert(detail::kNoError == NO_ERROR &&
              detail::kErrorBufferOverflow == ERROR_BUFFER_OVERFLOW &&
              detail::kErrorNoData == ERROR_NO_DATA);

class SystemAdapters final : public detail::AdapterPorts {
 public:
  // On entry size is the room offered, on return what Windows reported. Unless the call succeeds,
  // adapters is left untouched.
  std::uint32_t list(std::uint32_t& size, std::vector<detail::Adapter>& adapters) override {
    constexpr ULONG kFlags =
        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    buffer_.resize(size);
    ULONG room = size;
    const ULONG result = GetAdaptersAddresses(
        AF_INET, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer_.data()), &room);
    // Written back on failure too: after ERROR_BUFFER_OVERFLOW it holds the bytes needed, which
    // the caller can offer next time.
    size = room;
    if (result != NO_ERROR) {
      return result;
    }
    // The entries form a linked list whose names and addresses also lie in buffer_. The next call
    // may overwrite or move them, so read copies what it needs.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer_.data());
         adapter != nullptr; adapter = adapter->Next) {
      adapters.push_back(read(*adapter));
    }
    return NO_ERROR;
  }

 private:
  static detail::Adapter read(const IP_ADAPTER_ADDRESSES& adapter) {
    detail::Adapter out;
    out.up = adapter.OperStatus == IfOperStatusUp;
    if (adapter.FriendlyName != nullptr) {
      // wchar_t is 16 bits wide on Windows, so the name can be read as UTF-16 units. A null name
      // leaves the optional empty.
      out.friendly_name.emplace(reinterpret_cast<const char16_t*>(adapter.FriendlyName));
    }
    out.adapter_name = adapter.AdapterName != nullptr ? adapter.AdapterName : "";
    for (auto* unicast = adapter.FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const SOCKADDR* addr = unicast->Address.lpSockaddr;
      detail::UnicastAddress entry;
      // Entries of other families are kept but marked, with no address bytes copied.
      entry.ipv4 = addr != nullptr && addr->sa_family == AF_INET;
      if (entry.ipv4) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        std::memcpy(entry.address.data(), &in->sin_addr, entry.address.size());
      }
      entry.prefix_length = unicast->OnLinkPrefixLength;
      out.unicast.push_back(entry);
    }
    return out;
  }

  std::vector<unsigned char> buffer_;
};

}  // namespace

std::expected<std::vector<InterfaceAddress>, std::string> machine_interfaces() {
  SystemAdapters adapters;
  return detail::interfaces_of(adapters);
}

namespace os {

void share_port(boost::asio::ip::udp::socket&, boost::system::error_code& ec) {
  // On Windows SO_REUSEADDR alone lets every socket that sets it share the port, which the
  // caller has already done; SO_REUSEPORT does not exist there.
  ec = {};
}

}  // namespace os
}  // namespace sarvin_wire::discovery
