/*
 * Turns the adapters a port reports into one entry per IPv4 address of each adapter that is up,
 * with the adapter's name and a netmask computed from the prefix length.
 */
#include "sarvin_wire/detail/adapter_list.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace sarvin_wire::discovery::detail {
namespace {

std::string name_of(const Adapter& adapter) {
  if (adapter.friendly_name) {
    if (auto text = support::utf8::from_utf16(*adapter.friendly_name)) {
      return std::move(*text);
    }
  }
  return adapter.adapter_name;
}

}  // namespace

Ipv4 netmask_of(std::uint8_t prefix_length) {
  const unsigned prefix = std::min<unsigned>(prefix_length, 32);
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart; prefix 24 shifts by
  // 8 and gives 255.255.255.0.
  const std::uint32_t bits = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
  return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

std::expected<std::vector<InterfaceAddress>, std::string> interfaces_of(AdapterPorts& ports) {
  std::uint32_t size = kFirstGuess;
  std::vector<Adapter> adapters;
  // Starting from the overflow code lets the loop begin; if the attempts run out, that code is
  // reported as the error below.
  std::uint32_t result = kErrorBufferOverflow;
  for (int attempt = 0; attempt < kListAttempts && result == kErrorBufferOverflow; ++attempt) {
    adapters.clear();
    result = ports.list(size, adapters);
  }
  std::vector<InterfaceAddress> out;
  // Having no addresses is an empty list, not a failure.
  if (result == kErrorNoData) {
    return out;
  }
  if (result != kNoError) {
    return std::unexpected("GetAdaptersAddresses failed with error " + std::to_string(result));
  }
  for (const Adapter& adapter : adapters) {
    if (!adapter.up) {
      continue;
    }
    const std::string name = name_of(adapter);
    for (const UnicastAddress& unicast : adapter.unicast) {
      if (unicast.ipv4) {
        out.push_back(InterfaceAddress{name, unicast.address, netmask_of(unicast.prefix_length)});
      }
    }
  }
  return out;
}

}  // namespace sarvin_wire::discovery::detail
