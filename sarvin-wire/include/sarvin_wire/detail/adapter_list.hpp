// How the Windows build finds the machine's IPv4 addresses for the mDNS responder, kept free
// of Windows so that it is tested everywhere: the adapter list is read again while it grows
// between calls, and only the IPv4 addresses of adapters that are up count, each under the
// adapter's friendly name. src/win/mdns_interfaces.cpp supplies the system call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "sarvin_wire/discovery.hpp"

namespace sarvin_wire::discovery::detail {

// GetAdaptersAddresses' results told apart here (winerror.h).
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;
inline constexpr std::uint32_t kErrorNoData = 232;

// The list grows between calls now and then; a few rounds settle it.
inline constexpr int kListAttempts = 4;
inline constexpr std::uint32_t kFirstGuess = 16 * 1024;

struct UnicastAddress {
  bool ipv4 = false;
  Ipv4 address{};
  std::uint8_t prefix_length = 0;
};

struct Adapter {
  bool up = false;
  // The name shown to people, when the adapter has one; else the adapter's own name counts.
  std::optional<std::u16string> friendly_name;
  std::string adapter_name;
  std::vector<UnicastAddress> unicast;
};

class AdapterPorts {
 public:
  virtual ~AdapterPorts() = default;

  // One listing of the IPv4 adapters with room for `size` bytes: kNoError with `adapters`
  // filled, kErrorBufferOverflow with `size` raised to what the list needs now, kErrorNoData
  // when there is none, or another error.
  [[nodiscard]] virtual std::uint32_t list(std::uint32_t& size, std::vector<Adapter>& adapters) = 0;
};

// The mask of an on-link prefix length; lengths above 32 count as 32.
[[nodiscard]] Ipv4 netmask_of(std::uint8_t prefix_length);

// Every IPv4 address of every adapter that is up; an error text when the list cannot be read.
[[nodiscard]] std::expected<std::vector<InterfaceAddress>, std::string> interfaces_of(
    AdapterPorts& ports);

}  // namespace sarvin_wire::discovery::detail
