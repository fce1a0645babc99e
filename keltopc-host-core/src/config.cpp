/*
 * Supplies the host's default configuration, its built-in relay endpoints, the mDNS advertiser and
 * the capability bits derived from what the platform offers.
 */
#include "keltopc_host_core/config.hpp"

#include <utility>

#include "keltopc_host_core/platform.hpp"

namespace keltopc_host_core::config {

namespace {

constexpr std::string_view kAppVersion = "0.1.0";

// Ties the advertiser's lifetime to the Advertisement pointer the host holds: resetting that
// pointer destroys the advertiser.
class MdnsAdvertisement final : public Advertisement {
 public:
  explicit MdnsAdvertisement(sarvin_wire::discovery::Advertiser advertiser)
      : advertiser_(std::move(advertiser)) {}

 private:
  sarvin_wire::discovery::Advertiser advertiser_;
};

}  // namespace

std::expected<std::unique_ptr<Advertisement>, std::string> mdns_advertiser(
    std::string_view name, std::uint16_t port, const sarvin_wire::discovery::TxtPairs& txt) {
  auto advertiser = sarvin_wire::discovery::Advertiser::start(name, port, txt);
  if (!advertiser) {
    return std::unexpected(std::move(advertiser.error()));
  }
  return std::make_unique<MdnsAdvertisement>(std::move(*advertiser));
}

RelayEndpoints RelayEndpoints::built_in() {
  return {
      .default_ = "wss://relay.brackwel.com/ws",
      .fallback = "wss://relay2.brackwel.com/ws",
      .retired = "wss://relay.sarvinmac.com/ws",
  };
}

// An exact comparison, without trimming or case folding. The retired endpoint counts too, so a
// saved copy of it is not mistaken for a relay the user chose.
bool RelayEndpoints::contains(std::string_view endpoint) const {
  return endpoint == default_ || endpoint == fallback || endpoint == retired;
}

HostConfig HostConfig::new_(std::filesystem::path data_dir, std::string host_name,
                            std::uint8_t os_kind) {
  HostConfig config;
  config.data_dir = std::move(data_dir);
  config.host_name = std::move(host_name);
  config.app_version = std::string(kAppVersion);
  config.os_kind = os_kind;
  return config;
}

// Starts from the base bits, takes away what is missing and adds what is present. Without apps but
// with a clipboard the result is the base without the app switcher bits, plus the clipboard bit. A
// platform without host info counts as having no secure desktop.
std::uint32_t host_capabilities(const platform::Platform& platform) {
  std::uint32_t bits = kBaseCapabilities;
  if (!platform.apps) {
    bits &= ~kAppSwitcherCapabilities;
  }
  if (platform.clipboard) {
    bits |= kClipboardCapability;
  }
  if (platform.host_info && platform.host_info->secure_desktop()) {
    bits |= kSecureDesktopCapability;
  }
  return bits;
}

}  // namespace keltopc_host_core::config
