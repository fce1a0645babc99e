// A secret store that holds nothing: every name is missing, writes and deletes succeed and are
// forgotten, and protection is the identity. For the agent host's tests and fuzz target, which
// need a store but never a secret; header-only, so they need not link the harness.
#pragma once

#include <optional>
#include <string_view>

#include "keltopc_host_core/platform.hpp"
#include "support/bytes.hpp"
#include "support/secret.hpp"

namespace testing {

class NoSecrets final : public keltopc_host_core::platform::SecretStore {
 public:
  keltopc_host_core::platform::Result<std::optional<support::SecretBytes>> get(
      std::string_view) override {
    return std::optional<support::SecretBytes>();
  }
  keltopc_host_core::platform::Result<void> put(std::string_view, support::ByteView) override {
    return {};
  }
  keltopc_host_core::platform::Result<void> delete_(std::string_view) override { return {}; }
  keltopc_host_core::platform::Result<support::Bytes> protect(support::ByteView data) override {
    return support::Bytes(data.begin(), data.end());
  }
  keltopc_host_core::platform::Result<support::SecretBytes> unprotect(
      support::ByteView data) override {
    return support::SecretBytes(data);
  }
};

}  // namespace testing
