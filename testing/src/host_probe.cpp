/*
 * Copies selected parts of a host's inner state out for tests. The constructor keeps what
 * host.inner() returns, and each accessor reads through it at the moment of the call. The
 * responder and session maps are reached through lock(), and results come back by value, so
 * nothing returned refers into a locked map.
 */
#include "testing/host_probe.hpp"

#include "inner.hpp"

namespace testing {

HostProbe::HostProbe(const keltopc_host_core::host::Host& host) : inner_(host.inner()) {}

sarvin_wire::identity::PublicKey HostProbe::public_key() const {
  return inner_->identity.public_key();
}

std::uint32_t HostProbe::caps() const { return inner_->hello.caps; }

std::vector<std::string> HostProbe::responder_keys() const {
  std::vector<std::string> keys;
  auto responders = inner_->responders.lock();
  for (const auto& [key, handle] : *responders) {
    keys.push_back(key);
  }
  return keys;
}

bool HostProbe::has_responder(std::string_view key) const {
  return inner_->responders.lock()->contains(key);
}

std::optional<std::uint64_t> HostProbe::serial_of(const sarvin_wire::identity::PeerId& peer) const {
  // The guard is held in a local so that the iterator stays usable until the serial has been
  // copied.
  auto sessions = inner_->sessions.lock();
  if (auto it = sessions->find(peer); it != sessions->end()) {
    return it->second.serial;
  }
  return std::nullopt;
}

std::size_t HostProbe::session_count() const { return inner_->sessions.lock()->size(); }

std::optional<keltopc_host_core::peers::PeerRecord> HostProbe::record(
    const sarvin_wire::identity::PeerId& peer) const {
  return inner_->peers.get(peer);
}

std::optional<keltopc_host_core::pairing::Window> HostProbe::current_window() const {
  return inner_->pairing.current();
}

}  // namespace testing
