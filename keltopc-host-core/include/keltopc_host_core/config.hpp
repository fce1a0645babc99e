// What the host core needs to know before it starts: its data folder, its name and version,
// the relay endpoints and overrides, its time limits and feature switches, and the capability
// bits it announces. The host keeps its configuration unchanged for its whole life; every time
// limit and endpoint is a member so that tests can shorten them and point them at loopback.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sarvin_wire/discovery.hpp"

namespace keltopc_host_core::platform {
struct Platform;
}  // namespace keltopc_host_core::platform

namespace keltopc_host_core::config {

// Keeps the LAN listener advertised for as long as it lives; dropping it withdraws the
// advertisement.
class Advertisement {
 public:
  virtual ~Advertisement() = default;
};

// Starts advertising the LAN listener of host `name` on `port` with `txt`; the error is a
// display text.
using AdvertiserFactory = std::function<std::expected<std::unique_ptr<Advertisement>, std::string>(
    std::string_view name, std::uint16_t port, const sarvin_wire::discovery::TxtPairs& txt)>;

// The host's own advertiser: the multicast DNS responder.
[[nodiscard]] std::expected<std::unique_ptr<Advertisement>, std::string> mdns_advertiser(
    std::string_view name, std::uint16_t port, const sarvin_wire::discovery::TxtPairs& txt);

// The relay servers built into the host. Each is a "wss://" address whose path is "/ws".
struct RelayEndpoints {
  std::string default_;  // probed at start and chosen when it answers
  std::string fallback;  // chosen when the default does not answer
  std::string retired;   // no longer chosen, still recognised as built in

  [[nodiscard]] static RelayEndpoints built_in();
  // Whether `endpoint` is exactly one of the three.
  [[nodiscard]] bool contains(std::string_view endpoint) const;

  bool operator==(const RelayEndpoints&) const = default;
};

struct HostConfig {
  std::filesystem::path data_dir;
  std::string host_name;
  std::string app_version;
  std::vector<std::array<std::uint8_t, 32>> keys;
  // The command-line relay, then the saved one; each wins over the built-in choice.
  std::optional<std::string> relay_override;
  std::optional<std::string> saved_relay;
  // Announced instead of the computed capability bits when present.
  std::optional<std::uint32_t> caps_override;
  // Limits each responder handshake and each relay connect.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // A session ends after this long without a received frame.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(8)};
  // A relay responder's pause between attempts.
  std::chrono::milliseconds relay_retry{std::chrono::seconds(2)};
  std::uint16_t lan_port = 0;  // 0: the system chooses
  bool lan_enabled = true;
  bool mdns_enabled = true;
  // What advertises the LAN listener when mDNS is enabled.
  AdvertiserFactory advertiser = mdns_advertiser;
  bool auto_pair = false;
  bool clipboard_sharing = true;
  // The Hello numbering: 0 unknown, 1 macOS, 2 windows, 3 linux, 4 iOS, 5 iPadOS, 6 android,
  // 7 browser.
  std::uint8_t os_kind = 0;

  // Built-in facts that tests replace.
  RelayEndpoints relay_endpoints = RelayEndpoints::built_in();
  // Limit of the start-up probe of the default relay endpoint.
  std::chrono::milliseconds relay_probe_timeout{std::chrono::seconds(3)};
  // Interval of the host state refresh.
  std::chrono::milliseconds refresh_interval{std::chrono::seconds(2)};
  // How long a pairing window stays open.
  std::chrono::milliseconds pairing_lifetime{std::chrono::seconds(120)};
  // The admission limit on handshakes, shared by LAN and relay: a burst of this many, refilled
  // at this rate.
  double handshake_burst = 10.0;
  double handshake_refill_per_second = 2.0;
  // Each session's pacing of pointer input.
  double input_burst = 600.0;
  double input_refill_per_second = 600.0;

  [[nodiscard]] static HostConfig new_(std::filesystem::path data_dir, std::string host_name,
                                       std::uint8_t os_kind);
};

// Capability bits announced by every host.
inline constexpr std::uint32_t kBaseCapabilities = 0x200CFF;
// Cleared on a platform without an app switcher.
inline constexpr std::uint32_t kAppSwitcherCapabilities = (1U << 5) | (1U << 6);
// Set with a clipboard.
inline constexpr std::uint32_t kClipboardCapability = 1U << 8;
// Set when the host can stream the secure desktop.
inline constexpr std::uint32_t kSecureDesktopCapability = 1U << 18;

// The bits the host announces when the configuration does not fix them. Asks the platform's
// `HostInfo::secure_desktop` once.
[[nodiscard]] std::uint32_t host_capabilities(const platform::Platform& platform);

}  // namespace keltopc_host_core::config
