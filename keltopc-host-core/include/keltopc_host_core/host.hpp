// The host core: `Host::start` turns a configuration and the platform bundle into a running
// host that listens on the LAN and through relay responders, admits paired or pairing devices
// through the responder handshake, runs one session per device, keeps the computer awake while
// it is used and reports its state. A `Host` is a shared handle on state that stays private to
// the core; every member is safe from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keltopc_host_core/config.hpp"
#include "keltopc_host_core/host_error.hpp"
#include "keltopc_host_core/peers.hpp"
#include "keltopc_host_core/platform.hpp"
#include "sarvin_wire/discovery.hpp"
#include "sarvin_wire/identity.hpp"

namespace keltopc_host_core::host {

using platform::HostState;
using platform::PairingView;
using sarvin_wire::identity::PeerId;

// The state every host task shares; defined inside the core.
class Inner;

// The host's public handle: shared, cheap to copy.
class Host {
 public:
  // Starts the host on `runtime` (a multi-threaded io_context's executor): loads the identity
  // and the paired devices, chooses the relay, binds and advertises the LAN listener, starts
  // the responders and the refresh ticker. A failed start leaves nothing running.
  [[nodiscard]] static boost::asio::awaitable<std::expected<Host, HostError>> start(
      boost::asio::any_io_executor runtime, config::HostConfig config,
      platform::Platform platform);

  [[nodiscard]] PairingView start_pairing() const;
  void stop_pairing() const;
  [[nodiscard]] std::optional<std::string> pairing_url() const;
  [[nodiscard]] std::vector<peers::PeerRecord> peers() const;
  [[nodiscard]] HostState state() const;
  void set_agent_paused(bool paused) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, HostError>> revoke(PeerId peer) const;
  [[nodiscard]] boost::asio::awaitable<void> shutdown() const;

  // The shared state, opaque outside the core: a test's read-only probe looks through it, and
  // a weak reference to it tells when every task of the host has let go.
  [[nodiscard]] const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  explicit Host(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The relay endpoint a host with `config` uses: an override when one applies, else the default
// endpoint when a TCP connect to it succeeds within the probe limit, else the fallback.
[[nodiscard]] boost::asio::awaitable<std::string> choose_relay(const config::HostConfig& config);

// The TXT pairs of the mDNS advertisement for an operating-system kind.
[[nodiscard]] sarvin_wire::discovery::TxtPairs txt_record(std::uint8_t os_kind);

}  // namespace keltopc_host_core::host
