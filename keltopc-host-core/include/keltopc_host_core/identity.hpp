// The host's long-term identity: one X25519 secret, created on the first start and kept in the
// platform secret store under a fixed name, so that devices paired earlier recognise the host
// after every restart. A stored value that is not a secret is reported and left in place, never
// replaced. Every copy of the secret made here is wiped.
#pragma once

#include <expected>
#include <string_view>

#include "keltopc_host_core/host_error.hpp"
#include "sarvin_wire/identity.hpp"

namespace keltopc_host_core::platform {
class SecretStore;
}  // namespace keltopc_host_core::platform

namespace keltopc_host_core::identity {

// The secret store's name for the identity secret.
inline constexpr std::string_view kSecretName = "com.brackwel.sarvinmac.identity";
inline constexpr std::string_view kDamagedText =
    "the stored identity is damaged; delete it to start over";

// The stored identity, or a new one that has been stored; errors of the secret store come back
// unchanged.
[[nodiscard]] std::expected<sarvin_wire::identity::Identity, HostError> load_or_create(
    platform::SecretStore& secrets);

}  // namespace keltopc_host_core::identity
