/*
 * Loads the host's identity from the secret store, or generates one and stores it when the store
 * holds none.
 */
#include "keltopc_host_core/identity.hpp"

#include <utility>

#include "keltopc_host_core/platform.hpp"

namespace keltopc_host_core::identity {

using sarvin_wire::identity::Identity;

std::expected<Identity, HostError> load_or_create(platform::SecretStore& secrets) {
  auto stored = secrets.get(kSecretName);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (*stored) {
    // The bytes read wipe themselves when `stored` goes; from_bytes takes its own copy.
    auto identity = Identity::from_bytes((*stored)->span());
    // Stored bytes that do not parse end in an error, not in a new identity, which would have a
    // different key.
    if (!identity) {
      return std::unexpected(HostError::failed(std::string(kDamagedText)));
    }
    return std::move(*identity);
  }
  auto created = Identity::generate();
  if (!created) {
    return std::unexpected(HostError::failed(std::move(created.error())));
  }
  // A new identity is returned only after `put` succeeds, so the caller never runs with one that
  // was not stored.
  if (auto put = secrets.put(kSecretName, created->secret().span()); !put) {
    return std::unexpected(std::move(put.error()));
  }
  return std::move(*created);
}

}  // namespace keltopc_host_core::identity
