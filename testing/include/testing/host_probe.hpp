// A read-only look inside a running host for tests: what the host's public handle and its
// reports do not show (its responder key, the relay responders running, the sessions in the
// map with their serials, a device's stored record, the pairing window). It changes nothing; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keltopc_host_core/host.hpp"
#include "keltopc_host_core/pairing.hpp"
#include "keltopc_host_core/peers.hpp"
#include "sarvin_wire/identity.hpp"

namespace testing {

class HostProbe {
 public:
  explicit HostProbe(const keltopc_host_core::host::Host& host);

  // The public half of the host's long-term key, as phones pin it.
  [[nodiscard]] sarvin_wire::identity::PublicKey public_key() const;
  // The capability bits the host's greeting announces.
  [[nodiscard]] std::uint32_t caps() const;
  // The keys of the relay responders running now, in order.
  [[nodiscard]] std::vector<std::string> responder_keys() const;
  [[nodiscard]] bool has_responder(std::string_view key) const;
  // The serial of the device's session in the map; none when it has no session.
  [[nodiscard]] std::optional<std::uint64_t> serial_of(
      const sarvin_wire::identity::PeerId& peer) const;
  [[nodiscard]] bool is_connected(const sarvin_wire::identity::PeerId& peer) const {
    return serial_of(peer).has_value();
  }
  [[nodiscard]] std::size_t session_count() const;
  // The device's record in the store, revoked or not.
  [[nodiscard]] std::optional<keltopc_host_core::peers::PeerRecord> record(
      const sarvin_wire::identity::PeerId& peer) const;
  // The open pairing window, if any.
  [[nodiscard]] std::optional<keltopc_host_core::pairing::Window> current_window() const;

 private:
  std::shared_ptr<keltopc_host_core::host::Inner> inner_;
};

}  // namespace testing
